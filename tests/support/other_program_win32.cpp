// Another program on Windows: an open without sharing.
#include "other_program.h"

#include <windows.h>

namespace {
HANDLE OpenExclusive(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
} // namespace

OtherProgramHold::OtherProgramHold(const std::string& path) {
    HANDLE h = OpenExclusive(path);
    m_held = h != INVALID_HANDLE_VALUE;
    m_handle = m_held ? h : nullptr;
}

OtherProgramHold::~OtherProgramHold() {
    if (m_handle != nullptr) {
        CloseHandle(m_handle);
    }
}

bool OtherProgramCanTake(const std::string& path) {
    HANDLE h = OpenExclusive(path);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(h);
    return true;
}

std::string MakeNonRegularFile(const std::string&) {
    return "NUL"; // the null device: opens, reads nothing, is no file
}
