// The record file on Windows: appending writes, cut back with SetEndOfFile when one fails.
#include "record_file.h"

#include <windows.h>

namespace station {

namespace {

// Turns a Windows error code into one line of text. System messages end in a line break, which the
// loop strips so the text can sit inside a longer message. A code without a message leaves the
// zeroed buffer empty, and the number is given instead, as in "system error 12345".
std::string SystemText(DWORD code) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string reason = text;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.pop_back();
    }
    return reason.empty() ? "system error " + std::to_string(code) : reason;
}

// OPEN_ALWAYS creates a missing file and keeps the contents of an existing one. Sharing delete
// access lets others rename or delete the file while it is open here, which is why AppendLine asks
// StillThePath first.
HANDLE OpenForAppend(const std::string& path) {
    // FILE_APPEND_DATA: every write goes to the end of the file as a whole, as O_APPEND does;
    // others may append at the same time. FILE_WRITE_DATA as well, only to cut a failed write
    // back (SetEndOfFile); writes still go through the appending offset below.
    return CreateFileA(path.c_str(),
                       FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES |
                           SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Compares volume serial and file index, not names, so a new file under the old name counts as
// different. If the path cannot be opened or either query fails, the answer is false and
// AppendLine reopens.
bool SameFile(HANDLE a, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION open{};
    BY_HANDLE_FILE_INFORMATION named{};
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool same =
        GetFileInformationByHandle(a, &open) != 0 && GetFileInformationByHandle(h, &named) != 0 &&
        open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
        open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
    CloseHandle(h);
    return same;
}

bool EndsInFragment(HANDLE h) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || size.QuadPart <= 0) {
        return false;
    }
    OVERLAPPED at{};
    // The offset of the last byte is split into two 32-bit halves: a size of 0x100000005 gives
    // Offset 4 and OffsetHigh 1.
    const ULONGLONG last = static_cast<ULONGLONG>(size.QuadPart - 1);
    at.Offset = static_cast<DWORD>(last & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    char byte = '\n';
    DWORD got = 0;
    return ReadFile(h, &byte, 1, &got, &at) && got == 1 && byte != '\n';
}

} // namespace

CRecordFile::~CRecordFile() {
    Close();
}

void CRecordFile::Close() {
    // Null is the one mark of a closed file, so closing twice does no harm. m_path stays, which
    // lets AppendLine reopen the file.
    if (m_handle != nullptr) {
        CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

bool CRecordFile::Open(const std::string& path, std::string& reason) {
    Close();
    HANDLE h = OpenForAppend(path);
    // CreateFileA reports failure with INVALID_HANDLE_VALUE, which is not null; stored in m_handle
    // it would pass for an open file.
    if (h == INVALID_HANDLE_VALUE) {
        reason = SystemText(GetLastError());
        return false;
    }
    m_path = path;
    m_handle = h;
    return true;
}

bool CRecordFile::IsOpen() const {
    return m_handle != nullptr;
}

bool CRecordFile::StillThePath() const {
    return SameFile(m_handle, m_path);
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
        HANDLE h = OpenForAppend(m_path);
        if (h == INVALID_HANDLE_VALUE) {
            result.reason = SystemText(GetLastError());
            return result;
        }
        m_handle = h;
        if (wasOpen) {
            result.warning = "the record file was deleted or replaced; " + m_path +
                             " is written again from here on";
        }
    }
    std::string whole = line + "\n";
    // The line feed that closes a fragment goes out in the same write as the record: after a torn
    // "abc", the line "def" is written as "\ndef\n".
    if (EndsInFragment(m_handle)) {
        whole.insert(whole.begin(), '\n');
    }
    LARGE_INTEGER before{};
    const bool sized = GetFileSizeEx(m_handle, &before) != 0;
    // Offset 0xFFFFFFFF:0xFFFFFFFF writes at the end of the file, whoever else appends.
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFFu;
    atEnd.OffsetHigh = 0xFFFFFFFFu;
    DWORD written = 0;
    DWORD error = 0;
    if (!WriteFile(m_handle, whole.data(), static_cast<DWORD>(whole.size()), &written, &atEnd)) {
        error = GetLastError();
    } else if (written != whole.size()) {
        // A short write that still reports success sets no error code, so one is supplied here.
        error = ERROR_DISK_FULL;
    } else if (!FlushFileBuffers(m_handle)) {
        error = GetLastError();
    }
    if (error == 0) {
        result.ok = true;
        return result;
    }
    result.reason = SystemText(error);
    LARGE_INTEGER after{};
    // With 1000 bytes before and 40 written, a size of 1040 is cut back to 1000. At 1100 someone
    // else has appended too, and cutting would destroy their line.
    if (sized && GetFileSizeEx(m_handle, &after) &&
        after.QuadPart == before.QuadPart + static_cast<LONGLONG>(written)) {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile = before;
        SetFileInformationByHandle(m_handle, FileEndOfFileInfo, &end, sizeof end);
    }
    return result;
}

// Empty means there was nothing to mend or no file is open. Otherwise a message comes back on
// success as well as on failure, so text alone does not signal an error.
std::string CRecordFile::MendTornEnd() {
    if (m_handle == nullptr || !EndsInFragment(m_handle)) {
        return std::string();
    }
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFFu;
    atEnd.OffsetHigh = 0xFFFFFFFFu;
    DWORD written = 0;
    if (!WriteFile(m_handle, "\n", 1, &written, &atEnd) || written != 1 ||
        !FlushFileBuffers(m_handle)) {
        return m_path + " ends in a torn line (a write cut short) that could not be closed (" +
               SystemText(GetLastError()) + "); the next record closes it";
    }
    return m_path + " ended in a torn line (a write cut short); it is closed by a line feed and " +
           "kept on a line of its own";
}

} // namespace station
