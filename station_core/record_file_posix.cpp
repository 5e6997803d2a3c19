// The record file on Linux: O_APPEND writes, cut back with ftruncate when one fails.
#include "record_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace station {

namespace {

int Fd(void* handle) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)) - 1;
}
void* Handle(int fd) {
    // Offset by one, so that descriptor 0 is not a null handle.
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1);
}

// Records hold serials and operators' names: the station's user and group read them, nobody else.
constexpr mode_t kRecordMode = 0640;

int OpenForAppend(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kRecordMode);
}

// Whether the file's last byte is something other than a line feed (a fragment to close).
bool EndsInFragment(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        return false;
    }
    char last = '\n';
    return pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

} // namespace

CRecordFile::~CRecordFile() {
    Close();
}

void CRecordFile::Close() {
    if (m_handle != nullptr) {
        close(Fd(m_handle));
        m_handle = nullptr;
    }
}

bool CRecordFile::Open(const std::string& path, std::string& reason) {
    Close();
    const int fd = OpenForAppend(path);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    m_path = path;
    m_handle = Handle(fd);
    return true;
}

bool CRecordFile::IsOpen() const {
    return m_handle != nullptr;
}

bool CRecordFile::StillThePath() const {
    struct stat open {};
    struct stat named {};
    return fstat(Fd(m_handle), &open) == 0 && stat(m_path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino && open.st_nlink > 0;
}

CAppendResult CRecordFile::AppendLine(const std::string& line) {
    CAppendResult result;
    if (m_path.empty()) {
        result.reason = "no record file";
        return result;
    }
    if (m_handle == nullptr || !StillThePath()) {
        const bool wasOpen = m_handle != nullptr;
        Close();
        const int fd = OpenForAppend(m_path);
        if (fd < 0) {
            result.reason = std::strerror(errno);
            return result;
        }
        m_handle = Handle(fd);
        if (wasOpen) {
            result.warning = "the record file was deleted or replaced; " + m_path +
                             " is written again from here on";
        }
    }
    const int fd = Fd(m_handle);
    std::string whole = line + "\n";
    if (EndsInFragment(fd)) {
        whole.insert(whole.begin(), '\n');
    }
    struct stat before {};
    const bool sized = fstat(fd, &before) == 0;
    // O_APPEND places the one write at the end as a whole; a regular file only takes part of it
    // when the disk is full.
    ssize_t n = 0;
    do {
        n = write(fd, whole.data(), whole.size());
    } while (n < 0 && errno == EINTR);
    const int writeError = n < 0 ? errno : (n == static_cast<ssize_t>(whole.size()) ? 0 : ENOSPC);
    const int syncError = writeError == 0 && fsync(fd) != 0 ? errno : 0;
    if (writeError == 0 && syncError == 0) {
        result.ok = true;
        return result;
    }
    result.reason = std::strerror(writeError != 0 ? writeError : syncError);
    // Undo what went in, but only when it is the file's end: another station may have appended
    // a whole line of its own since. What cannot be undone is closed off by the next append.
    struct stat after {};
    const std::int64_t taken = n > 0 ? static_cast<std::int64_t>(n) : 0;
    if (sized && fstat(fd, &after) == 0 && after.st_size == before.st_size + taken) {
        if (ftruncate(fd, before.st_size) == 0) {
            fsync(fd);
        }
    }
    return result;
}

std::string CRecordFile::MendTornEnd() {
    if (m_handle == nullptr || !EndsInFragment(Fd(m_handle))) {
        return std::string();
    }
    const int fd = Fd(m_handle);
    ssize_t n = 0;
    do {
        n = write(fd, "\n", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || fsync(fd) != 0) {
        return m_path + " ends in a torn line (a write cut short) that could not be closed (" +
               std::strerror(errno) + "); the next record closes it";
    }
    return m_path + " ended in a torn line (a write cut short); it is closed by a line feed and " +
           "kept on a line of its own";
}

} // namespace station
