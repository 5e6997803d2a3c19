// What the service needs of the OS: private files, the state folder, atomic replacement, a
// listening socket of its own.
#pragma once
#include <cstdint>
#include <string>

namespace service {

// False with the reason when users other than the file's owner may read it.
bool IsPrivateFile(const std::string& path, std::string& reason);
// The user's own folder for program state ("~/.local/state/stb-update", "%LOCALAPPDATA%\...");
// empty when the user has none (no home).
std::string UserStateDir();
// Makes the state folder (only its user may enter it) or checks an existing one: it must
// belong to this user and be writable by nobody else; false with the reason.
bool PrepareStateDir(const std::string& dir, std::string& reason);
// Whether dir/name is a plain file of this user's that nobody else may change (not a link);
// false with the reason (also when it is missing).
bool IsOwnFile(const std::string& dir, const std::string& name, std::string& reason);
// Removes dir/name when it is there; false with the reason when it cannot.
bool RemoveStateFile(const std::string& dir, const std::string& name, std::string& reason);
// Writes `data` to dir/name so that the name holds either the old or the whole new contents,
// never a part: through a new file under a random name, never through a link; false with the
// reason.
bool ReplaceFileAtomically(const std::string& dir, const std::string& name, const std::string& data,
                           std::string& reason);
// Writes `data` (whole and on disk) to dir/name, private to this user, only when no file or link
// of that name is there yet: *exists says so when one is (then nothing is written).
bool CreateFileOnce(const std::string& dir, const std::string& name, const std::string& data,
                    bool* exists, std::string& reason);

// A socket about to listen: no other socket may bind its address while it does.
bool PrepareListener(std::uintptr_t socket, std::string& reason);
// The program that listens on TCP `port` ("NAME (pid N)"), where the OS tells; else empty.
std::string WhoListensOn(int port);

} // namespace service
