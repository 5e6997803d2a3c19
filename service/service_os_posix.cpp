// The service's OS needs on POSIX: modes and owners, XDG's state folder, write + fsync + rename
// without following links, a listener of its own and who else listens.
#include "service_os.h"

#include "afxfd.h"
#include "afxfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace service {

namespace {

bool MakeFolders(const std::string& path, std::string& reason) {
    std::string part;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                reason = part + ": " + std::strerror(errno);
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool IsPrivateFile(const std::string& path, std::string& reason) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        reason = path + " may be read by other users (chmod 600 it)";
        return false;
    }
    return true;
}

std::string UserStateDir() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/stb-update";
    }
    // No home, no state folder: a shared place like /tmp would let others plant files there.
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        return std::string();
    }
    return std::string(home) + "/.local/state/stb-update";
}

bool PrepareStateDir(const std::string& dir, std::string& reason) {
    if (dir.empty()) {
        reason = "there is no folder for the station's state (no home folder): give --state-dir";
        return false;
    }
    struct stat link {};
    if (::lstat(dir.c_str(), &link) != 0) {
        if (errno != ENOENT) {
            reason = dir + ": " + std::strerror(errno);
            return false;
        }
        if (!MakeFolders(dir, reason)) {
            return false;
        }
        if (::lstat(dir.c_str(), &link) != 0) {
            reason = dir + ": " + std::strerror(errno);
            return false;
        }
    }
    const uid_t me = ::geteuid();
    // systemd gives a dynamic user's folder as a link it made itself (root's).
    if (S_ISLNK(link.st_mode) && link.st_uid != me && link.st_uid != 0) {
        reason = dir + " is a link of another user's";
        return false;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        reason = dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = dir + " is not a folder";
        return false;
    }
    if (st.st_uid != me) {
        reason = dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = dir + " may be changed by other users (chmod 700 it)";
        return false;
    }
    return true;
}

bool IsOwnFile(const std::string& dir, const std::string& name, std::string& reason) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = path + " is not a plain file";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        reason = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = path + " may be changed by other users";
        return false;
    }
    return true;
}

bool RemoveStateFile(const std::string& dir, const std::string& name, std::string& reason) {
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// The data in a new file of the folder under a random name of our own (O_EXCL: nothing planted
// in the folder is written through), private and on disk; false with the reason, and no file.
bool WriteNewTemp(const std::string& dir, const std::string& name, const std::string& data,
                  std::string& temp, std::string& reason) {
    if (!PrepareStateDir(dir, reason)) {
        return false;
    }
    temp = dir + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        reason = dir + "/" + name + ": " + std::strerror(errno);
        return false;
    }
    const bool written = ::fchmod(fd, 0600) == 0 && AfxWriteAll(fd, data) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        reason = dir + "/" + name + ": " + std::strerror(writeErrno);
        ::unlink(temp.c_str());
    }
    return written;
}

// A name made or replaced in the folder is on disk once the folder is.
void SyncFolder(const std::string& dir) {
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

} // namespace

bool ReplaceFileAtomically(const std::string& dir, const std::string& name, const std::string& data,
                           std::string& reason) {
    return PrepareStateDir(dir, reason) && AfxReplaceFile(dir + "/" + name, data, reason);
}

bool CreateFileOnce(const std::string& dir, const std::string& name, const std::string& data,
                    bool* exists, std::string& reason) {
    *exists = false;
    std::string temp;
    if (!WriteNewTemp(dir, name, data, temp, reason)) {
        return false;
    }
    const std::string path = dir + "/" + name;
    // link() never replaces: the whole file appears under its name, or nothing does.
    const bool linked = ::link(temp.c_str(), path.c_str()) == 0;
    const int linkErrno = errno;
    ::unlink(temp.c_str());
    if (!linked) {
        *exists = linkErrno == EEXIST;
        reason = path + ": " + std::strerror(linkErrno);
        return false;
    }
    SyncFolder(dir);
    return true;
}

bool PrepareListener(std::uintptr_t socket, std::string& reason) {
    // SO_REUSEADDR lets a restarted station bind while its old connections linger; on Linux it
    // never lets two sockets listen on one address (that is SO_REUSEPORT, which stays off).
    const int on = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        reason = std::string("cannot set up the listening socket: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::string WhoListensOn(int port) {
    // The listening socket's inode from the kernel's tables, then the process holding it (only
    // processes this user may look into).
    std::string inode;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (inode.empty() && std::getline(in, line)) {
            char local[128] = {};
            char remote[128] = {};
            unsigned state = 0;
            unsigned long ino = 0;
            if (std::sscanf(line.c_str(), "%*d: %127s %127s %x %*s %*s %*s %*d %*d %lu", local,
                            remote, &state, &ino) != 4 ||
                state != 0x0A) {
                continue;
            }
            const char* colon = std::strrchr(local, ':');
            if (colon != nullptr && std::strtol(colon + 1, nullptr, 16) == port && ino != 0) {
                inode = "socket:[" + std::to_string(ino) + "]";
            }
        }
    }
    if (inode.empty()) {
        return std::string();
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return std::string();
    }
    std::string who;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || !who.empty()) {
            continue;
        }
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) {
            continue;
        }
        while (const dirent* fd = ::readdir(fds)) {
            char target[64] = {};
            const std::string link = fdDir + "/" + fd->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && inode == std::string(target, static_cast<std::size_t>(n))) {
                std::ifstream comm("/proc/" + pid + "/comm");
                std::string name;
                std::getline(comm, name);
                who = (name.empty() ? std::string("a program") : name) + " (pid " + pid + ")";
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return who;
}

} // namespace service
