// Linux: the ways serial programs keep out of each other's ports besides the port's own locks:
// UUCP lock files (/run/lock/LCK..ttyUSB0 holding the holder's pid) and, for programs that take
// no lock at all, the descriptors that /proc shows.
#pragma once

#include <string>

namespace portclaim {

// The lock file of a device in lockDir: the path below /dev with '/' as '_'
// (/dev/ttyUSB0 -> LCK..ttyUSB0, /dev/pts/3 -> LCK..pts_3).
std::string LockFileName(const std::string& lockDir, const std::string& device);

// The pid in a lock file's text (ASCII, blanks around it), or 0 when it holds none.
int LockFilePid(const std::string& text);

enum class LockResult {
    Taken,   // *lockPath is ours until ReleaseLock
    Skipped, // no lock folder we may write: nobody's lock is in the way, none was taken
    Held     // a live process has it: *holderPid
};

// Takes the device's lock file, removing a stale one whose process is gone.
LockResult TakeLock(const std::string& device, std::string* lockPath, int* holderPid);
void ReleaseLock(const std::string& lockPath);

// Another process that has the device open, or 0. This process and, on a pseudo-terminal, the
// process holding its master side (the far end of the line) do not count. Processes of other
// users that /proc does not show are not found.
int FindHolder(const std::string& device);

// "minicom (pid 4242)", or "pid 4242" when the name cannot be read.
std::string ProcessLabel(int pid);

// The name of the group that owns the device, or empty.
std::string DeviceGroup(const std::string& device);

} // namespace portclaim
