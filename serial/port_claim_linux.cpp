// Lock files and holders of serial devices on Linux.
#include "port_claim.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kLockDirs[] = {"/run/lock", "/var/lock"}; // first one that exists
constexpr char kPtsPrefix[] = "/dev/pts/";
constexpr int kLockAttempts = 2; // a stale lock is removed once, then taken

std::string LockDir() {
    for (const char* dir : kLockDirs) {
        struct stat st {};
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
            return dir;
        }
    }
    return std::string();
}

bool ProcessAlive(int pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

bool AllDigits(const char* s) {
    return *s != '\0' && std::strspn(s, "0123456789") == std::strlen(s);
}

// The pseudo-terminal number of a /dev/pts/N path, or -1.
int PtsIndex(const std::string& device) {
    if (device.compare(0, std::strlen(kPtsPrefix), kPtsPrefix) != 0 ||
        !AllDigits(device.c_str() + std::strlen(kPtsPrefix))) {
        return -1;
    }
    return std::atoi(device.c_str() + std::strlen(kPtsPrefix));
}

// Whether the process's descriptor fd is the master side of pseudo-terminal index.
bool IsMasterOf(const std::string& procDir, const char* fd, int index) {
    std::istringstream info(ReadSmallFile(procDir + "/fdinfo/" + fd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.compare(0, 10, "tty-index:") == 0) {
            return std::atoi(line.c_str() + 10) == index;
        }
    }
    return false;
}

// Whether the process has the device open; *far is set when it also holds the master side of
// the pseudo-terminal ptsIndex.
bool Holds(const std::string& procDir, dev_t rdev, int ptsIndex, bool* far) {
    std::unique_ptr<DIR, DirCloser> fds(opendir((procDir + "/fd").c_str()));
    if (!fds) {
        return false;
    }
    bool holds = false;
    while (dirent* e = readdir(fds.get())) {
        if (!AllDigits(e->d_name)) {
            continue;
        }
        const std::string fdPath = procDir + "/fd/" + e->d_name;
        char target[256];
        const ssize_t n = readlink(fdPath.c_str(), target, sizeof target - 1);
        // Only device nodes are looked at closer: a stat of any other file could wait on a
        // network file system.
        if (n <= 0 || std::strncmp(target, "/dev/", 5) != 0) {
            continue;
        }
        target[n] = '\0';
        if (ptsIndex >= 0 && std::strstr(target, "ptmx") != nullptr &&
            IsMasterOf(procDir, e->d_name, ptsIndex)) {
            *far = true;
            continue;
        }
        struct stat st {};
        if (stat(fdPath.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
            holds = true;
        }
    }
    return holds;
}

} // namespace

namespace portclaim {

std::string LockFileName(const std::string& lockDir, const std::string& device) {
    std::string name = device.compare(0, 5, "/dev/") == 0 ? device.substr(5) : device;
    if (device.compare(0, 5, "/dev/") != 0) {
        const size_t slash = name.rfind('/');
        name = slash == std::string::npos ? name : name.substr(slash + 1);
    }
    for (char& c : name) {
        c = c == '/' ? '_' : c;
    }
    return lockDir + "/LCK.." + name;
}

int LockFilePid(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos || text[start] < '0' || text[start] > '9') {
        return 0;
    }
    const size_t end = text.find_first_not_of("0123456789", start);
    const std::string digits = text.substr(start, end == std::string::npos ? end : end - start);
    if (digits.size() > 9 ||
        (end != std::string::npos && text.find_first_not_of(" \t\r\n", end) != std::string::npos)) {
        return 0;
    }
    return std::atoi(digits.c_str());
}

LockResult TakeLock(const std::string& name, std::string* lockPath, int* holderPid) {
    // The lock names the device itself, whichever link led to it.
    char real[PATH_MAX];
    const std::string device = realpath(name.c_str(), real) != nullptr ? real : name;
    const std::string dir = LockDir();
    if (dir.empty() || access(dir.c_str(), W_OK) != 0) {
        // Nobody can take a lock here that we would not see; a lock already there still counts.
        const std::string path = dir.empty() ? std::string() : LockFileName(dir, device);
        const int pid = path.empty() ? 0 : LockFilePid(ReadSmallFile(path));
        if (ProcessAlive(pid)) {
            *holderPid = pid;
            return LockResult::Held;
        }
        return LockResult::Skipped;
    }
    const std::string path = LockFileName(dir, device);
    // The pid goes into a file of our own first and is then linked to the lock's name, so that
    // no one ever reads a lock file that is still empty.
    static std::atomic<unsigned> s_nTemp{0};
    const std::string temp =
        dir + "/LTMP." + std::to_string(getpid()) + "." + std::to_string(++s_nTemp);
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return LockResult::Skipped;
    }
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    const bool written = ::write(fd, text, static_cast<size_t>(len)) == len;
    ::close(fd);
    if (!written) {
        unlink(temp.c_str());
        return LockResult::Skipped;
    }
    LockResult result = LockResult::Skipped;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (link(temp.c_str(), path.c_str()) == 0) {
            *lockPath = path;
            result = LockResult::Taken;
            break;
        }
        if (errno != EEXIST) {
            break;
        }
        const int pid = LockFilePid(ReadSmallFile(path));
        if (ProcessAlive(pid)) {
            *holderPid = pid;
            result = LockResult::Held;
            break;
        }
        // Stale: its process is gone, or it never named one.
        unlink(path.c_str());
    }
    unlink(temp.c_str());
    return result;
}

void ReleaseLock(const std::string& lockPath) {
    if (!lockPath.empty()) {
        unlink(lockPath.c_str());
    }
}

int FindHolder(const std::string& device) {
    struct stat dev {};
    if (stat(device.c_str(), &dev) != 0 || !S_ISCHR(dev.st_mode)) {
        return 0;
    }
    char real[PATH_MAX];
    const int ptsIndex = realpath(device.c_str(), real) != nullptr ? PtsIndex(real) : -1;
    std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc) {
        return 0;
    }
    const int self = static_cast<int>(getpid());
    while (dirent* e = readdir(proc.get())) {
        if (!AllDigits(e->d_name) || std::atoi(e->d_name) == self) {
            continue;
        }
        bool far = false;
        if (Holds(std::string("/proc/") + e->d_name, dev.st_rdev, ptsIndex, &far) && !far) {
            return std::atoi(e->d_name);
        }
    }
    return 0;
}

std::string ProcessLabel(int pid) {
    std::string name = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) {
        name.pop_back();
    }
    const std::string id = "pid " + std::to_string(pid);
    return name.empty() ? id : name + " (" + id + ")";
}

std::string DeviceGroup(const std::string& device) {
    struct stat st {};
    if (stat(device.c_str(), &st) != 0) {
        return std::string();
    }
    std::vector<char> buf(16384);
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(st.st_gid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return std::string();
    }
    return found->gr_name;
}

} // namespace portclaim
