// CFile on Linux. There are no share modes: an exclusive open is approximated with a
// non-blocking advisory lock, shared when only reading, so a file that another program holds
// locked for writing is refused and a writer that locks waits for us. Only regular files are
// taken (a FIFO or device named by mistake must not hang or feed endless data).
#include "afxfd.h"
#include "afxfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
int Fd(HANDLE h) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}
HANDLE Handle(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

CFileException::Cause CauseOf(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return CFileException::fileNotFound;
    case EACCES:
    case EPERM:
        return CFileException::accessDenied;
    case EWOULDBLOCK:
        return CFileException::sharingViolation;
    default:
        return CFileException::genericException;
    }
}

BOOL Fail(CFileException* pError, CFileException::Cause cause, int error) {
    if (pError != nullptr) {
        pError->m_cause = cause;
        pError->m_lOsError = error;
    }
    return FALSE;
}

} // namespace

BOOL CFile::Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException* pError) {
    Close();
    const int fd = ::open(lpszFileName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        return Fail(pError, CauseOf(error), error);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return Fail(pError, CauseOf(error), error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(
            pError,
            S_ISDIR(st.st_mode) ? CFileException::isDirectory : CFileException::notRegularFile, 0);
    }
    const int lockMode = (nOpenFlags & shareExclusive) != 0 ? LOCK_SH : 0;
    if (lockMode != 0 && flock(fd, lockMode | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return Fail(pError, CauseOf(error), error);
    }
    m_hFile = Handle(fd);
    return TRUE;
}

std::uint64_t CFile::GetLength() const {
    struct stat st {};
    if (!IsOpen() || fstat(Fd(m_hFile), &st) != 0 || st.st_size < 0) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

BOOL CFile::Read(void* lpBuf, DWORD nCount, DWORD* pnRead) {
    DWORD done = 0;
    BOOL ok = IsOpen() ? TRUE : FALSE;
    while (ok && done < nCount) {
        const ssize_t n = ::read(Fd(m_hFile), static_cast<char*>(lpBuf) + done, nCount - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = FALSE;
        }
    }
    *pnRead = done;
    return ok;
}

void CFile::Close() {
    if (IsOpen()) {
        ::close(Fd(m_hFile)); // closing also drops the advisory lock
        m_hFile = INVALID_HANDLE_VALUE;
    }
}

bool AfxWriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool AfxReplaceFile(const std::string& path, const std::string& data, std::string& reason) {
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // O_EXCL under a random name of our own: nothing planted in the folder is written through.
    std::string temp = dir + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = ::fchmod(fd, 0600) == 0 && AfxWriteAll(fd, data) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    ::close(fd);
    // rename replaces a link at `path` itself, never what it points to.
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        reason = path + ": " + std::strerror(written ? errno : writeErrno);
        ::unlink(temp.c_str());
        return false;
    }
    // The new name is only on the disk once the folder is.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || ::fsync(dirFd) != 0) {
        reason = dir + ": " + std::strerror(errno);
        if (dirFd >= 0) {
            ::close(dirFd);
        }
        return false;
    }
    ::close(dirFd);
    return true;
}
