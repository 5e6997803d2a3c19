// The record file on Windows: appending writes, cut back with SetEndOfFile when one fails.
#include "record_file.h"

#include <windows.h>

namespace station {
namespace record_file_os {

namespace {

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

} // namespace

void* Open(const std::string& path, std::string& reason) {
    // FILE_APPEND_DATA: every write goes to the end of the file as a whole, as O_APPEND does;
    // others may append at the same time. FILE_WRITE_DATA as well, only to cut a failed write
    // back (SetEndOfFile); writes still go through the appending offset below.
    HANDLE h = CreateFileA(path.c_str(),
                           FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_DATA |
                               FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = SystemText(GetLastError());
        return nullptr;
    }
    return h;
}

void Close(void* handle) {
    CloseHandle(handle);
}

bool SameFile(void* handle, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION open{};
    BY_HANDLE_FILE_INFORMATION named{};
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool same = GetFileInformationByHandle(handle, &open) != 0 &&
                      GetFileInformationByHandle(h, &named) != 0 &&
                      open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                      open.nFileIndexHigh == named.nFileIndexHigh &&
                      open.nFileIndexLow == named.nFileIndexLow;
    CloseHandle(h);
    return same;
}

bool EndsInFragment(void* handle) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size) || size.QuadPart <= 0) {
        return false;
    }
    OVERLAPPED at{};
    const ULONGLONG last = static_cast<ULONGLONG>(size.QuadPart - 1);
    at.Offset = static_cast<DWORD>(last & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    char byte = '\n';
    DWORD got = 0;
    return ReadFile(handle, &byte, 1, &got, &at) && got == 1 && byte != '\n';
}

bool Size(void* handle, std::int64_t& size) {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle, &value)) {
        return false;
    }
    size = static_cast<std::int64_t>(value.QuadPart);
    return true;
}

std::string Append(void* handle, const char* data, std::size_t size, std::int64_t& written) {
    // Offset 0xFFFFFFFF:0xFFFFFFFF writes at the end of the file, whoever else appends.
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFFu;
    atEnd.OffsetHigh = 0xFFFFFFFFu;
    DWORD done = 0;
    DWORD error = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(size), &done, &atEnd)) {
        error = GetLastError();
    } else if (done != size) {
        error = ERROR_DISK_FULL;
    } else if (!FlushFileBuffers(handle)) {
        error = GetLastError();
    }
    written = static_cast<std::int64_t>(done);
    return error == 0 ? std::string() : SystemText(error);
}

void CutBack(void* handle, std::int64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end);
}

} // namespace record_file_os
} // namespace station
