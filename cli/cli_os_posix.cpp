// The console front end's OS part on Linux.
#include "cli_os.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace cli {

namespace {

int Fd(void* handle) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)) - 1;
}
void* Handle(int fd) {
    // Offset by one, so that descriptor 0 is not a null handle.
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1);
}

} // namespace

std::tm UtcCalendar(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    return utc;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return std::string();
    }
    return name;
}

const char* PortHelp() {
    return "  --port PORT     the serial port: COM1 to COM8 (com3 is COM3), or any device\n"
           "                  path such as /dev/ttyUSB0. COMn is the device named by the\n"
           "                  environment variable STB_UPDATE_COMn when it is set, else\n"
           "                  /dev/ttyS<n-1> (the PC's own n-th port).\n";
}

CRecordFile::~CRecordFile() {
    if (m_handle != nullptr) {
        close(Fd(m_handle));
    }
}

bool CRecordFile::Open(const std::string& path, std::string& reason) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    m_handle = Handle(fd);
    return true;
}

bool CRecordFile::IsOpen() const {
    return m_handle != nullptr;
}

bool CRecordFile::AppendLine(const std::string& line) {
    if (m_handle == nullptr) {
        return false;
    }
    const std::string whole = line + "\n";
    // O_APPEND places the one write at the end as a whole; a short write of a regular file only
    // happens when the disk is full, and is reported.
    ssize_t n = 0;
    do {
        n = write(Fd(m_handle), whole.data(), whole.size());
    } while (n < 0 && errno == EINTR);
    const bool written = n == static_cast<ssize_t>(whole.size());
    return fsync(Fd(m_handle)) == 0 && written;
}

} // namespace cli
