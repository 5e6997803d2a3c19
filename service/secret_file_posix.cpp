// Secret files on POSIX: opened once without following a link and judged by that opening's
// owner and mode, so the file that is read is the file that was checked.
#include "secret_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace service {

namespace {

class CFd {
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

bool Judge(int fd, const std::string& path, SecretAccess access, std::string& reason) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = path + " is not a regular file";
        return false;
    }
    // A file another user owns may be rewritten by that user at any time.
    const uid_t self = ::geteuid();
    if (st.st_uid != self && st.st_uid != 0) {
        reason = path + " belongs to UID " + std::to_string(st.st_uid) +
                 ", not to the user the station runs as (UID " + std::to_string(self) + ") or root";
        return false;
    }
    const mode_t groupMay = access == SecretAccess::OwnerAndGroup ? S_IRGRP : 0;
    const mode_t others = st.st_mode & (S_IRWXG | S_IRWXO) & ~groupMay;
    if ((others & (S_IRGRP | S_IROTH)) != 0) {
        reason = path + " may be read by other users (chmod 600 it)";
        return false;
    }
    if (others != 0) {
        reason = path + " may be changed by other users (chmod 600 it)";
        return false;
    }
    return true;
}

int OpenSecret(const std::string& path, std::string& reason) {
    // O_NONBLOCK: a FIFO put in the file's place does not hang the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A link (another user's, perhaps) could point the option at any file this user reads.
        reason = path + (errno == ELOOP ? std::string(" is a symbolic link (name the file itself)")
                                        : ": " + std::string(std::strerror(errno)));
    }
    return fd;
}

} // namespace

bool CheckSecretFile(const std::string& path, SecretAccess access, std::string& reason) {
    const CFd file(OpenSecret(path, reason));
    return file.Get() >= 0 && Judge(file.Get(), path, access, reason);
}

bool ReadSecretFile(const std::string& path, SecretAccess access, std::size_t maxBytes,
                    std::string& contents, std::string& reason) {
    contents.clear();
    const CFd file(OpenSecret(path, reason));
    if (file.Get() < 0 || !Judge(file.Get(), path, access, reason)) {
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            reason = path + ": " + std::strerror(errno);
            contents.clear();
            return false;
        }
        if (n == 0) {
            return true;
        }
        contents.append(buffer, static_cast<std::size_t>(n));
        if (contents.size() > maxBytes) {
            reason = path + " is longer than " + std::to_string(maxBytes) + " bytes";
            contents.clear();
            return false;
        }
    }
}

} // namespace service
