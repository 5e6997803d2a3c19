// CFile on Linux. There are no share modes: an exclusive open is approximated with a
// non-blocking advisory lock, shared when only reading, so a file that another program holds
// locked for writing is refused and a writer that locks waits for us. Only regular files are
// taken (a FIFO or device named by mistake must not hang or feed endless data).
#include "afxfile.h"

#include <cerrno>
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
} // namespace

BOOL CFile::Open(LPCTSTR lpszFileName, UINT nOpenFlags) {
    Close();
    const int fd = ::open(lpszFileName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return FALSE;
    }
    struct stat st {};
    const int lockMode = (nOpenFlags & shareExclusive) != 0 ? LOCK_SH : 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (lockMode != 0 && flock(fd, lockMode | LOCK_NB) != 0)) {
        ::close(fd);
        return FALSE;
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
