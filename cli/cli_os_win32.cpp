// The console front end's OS part on Windows.
#include "cli_os.h"

#include <windows.h>

namespace cli {

// Supplies the host name, UTC time, port help and record file through Win32 calls. A record file
// holds its HANDLE in m_handle from a successful Open until the destructor closes it, and
// AppendLine refuses to write while it is null.
std::tm UtcCalendar(std::time_t t) {
    std::tm utc{};
    gmtime_s(&utc, &t);
    return utc;
}

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // In: the buffer's capacity; out: the name's length without the terminator, which is why it
    // can size the string.
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

const char* PortHelp() {
    return "  --port PORT     the serial port: COM1, COM2, ... (com3 is COM3); COM10 and\n"
           "                  above are opened as \\\\.\\COM10, and any \\\\.\\ device name\n"
           "                  is taken as it is.\n";
}

CRecordFile::~CRecordFile() {
    if (m_handle != nullptr) {
        CloseHandle(m_handle);
    }
}

bool CRecordFile::Open(const std::string& path, std::string& reason) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file as a
    // whole, as O_APPEND does; others may append at the same time.
    HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileA reports failure with this value, not null, so it must not reach m_handle, where
    // any non-null value counts as open.
    if (h == INVALID_HANDLE_VALUE) {
        char text[256] = {};
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       GetLastError(), 0, text, sizeof text, nullptr);
        reason = text;
        // System messages end in a line break, which would split the caller's one-line report.
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
            reason.pop_back();
        }
        return false;
    }
    m_handle = h;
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
    DWORD written = 0;
    const BOOL ok =
        WriteFile(m_handle, whole.data(), static_cast<DWORD>(whole.size()), &written, nullptr);
    // The flush runs even after a failed write; success needs both calls and the full count, 4
    // bytes for "abc" and its line feed.
    return FlushFileBuffers(m_handle) && ok && written == whole.size();
}

} // namespace cli
