// The record file on Linux: O_APPEND writes, cut back with ftruncate when one fails.
#include "record_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace station {
namespace record_file_os {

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

} // namespace

void* Open(const std::string& path, std::string& reason) {
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kRecordMode);
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    return Handle(fd);
}

void Close(void* handle) {
    close(Fd(handle));
}

bool SameFile(void* handle, const std::string& path) {
    struct stat open {};
    struct stat named {};
    return fstat(Fd(handle), &open) == 0 && stat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino && open.st_nlink > 0;
}

bool EndsInFragment(void* handle) {
    const int fd = Fd(handle);
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        return false;
    }
    char last = '\n';
    return pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

bool Size(void* handle, std::int64_t& size) {
    struct stat st {};
    if (fstat(Fd(handle), &st) != 0) {
        return false;
    }
    size = static_cast<std::int64_t>(st.st_size);
    return true;
}

std::string Append(void* handle, const char* data, std::size_t size, std::int64_t& written) {
    const int fd = Fd(handle);
    // O_APPEND places the one write at the end as a whole.
    ssize_t n = 0;
    do {
        n = write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    written = n > 0 ? static_cast<std::int64_t>(n) : 0;
    const int writeError = n < 0 ? errno : (n == static_cast<ssize_t>(size) ? 0 : ENOSPC);
    const int syncError = writeError == 0 && fsync(fd) != 0 ? errno : 0;
    if (writeError == 0 && syncError == 0) {
        return std::string();
    }
    return std::strerror(writeError != 0 ? writeError : syncError);
}

void CutBack(void* handle, std::int64_t size) {
    const int fd = Fd(handle);
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
        fsync(fd);
    }
}

} // namespace record_file_os
} // namespace station
