// The service's OS needs on Windows: the local application data folder and a write-through
// replace. A token file's privacy is the folder's ACL's matter there.
#include "service_os.h"

#include <windows.h>

#include <cstdlib>

namespace service {

namespace {

std::string LastErrorText() {
    return "Windows error " + std::to_string(::GetLastError());
}

bool MakeFolders(const std::string& path, std::string& reason) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (part.size() == 2 && part[1] == ':') {
                continue;
            }
            if (!::CreateDirectoryA(part.c_str(), nullptr) &&
                ::GetLastError() != ERROR_ALREADY_EXISTS) {
                reason = part + ": " + LastErrorText();
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool IsPrivateFile(const std::string& path, std::string& reason) {
    if (::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        reason = path + ": " + LastErrorText();
        return false;
    }
    return true;
}

std::string UserStateDir() {
    const char* local = std::getenv("LOCALAPPDATA");
    return std::string(local != nullptr ? local : ".") + "\\stb-update";
}

bool ReplaceFileAtomically(const std::string& dir, const std::string& name, const std::string& data,
                           std::string& reason) {
    if (!MakeFolders(dir, reason)) {
        return false;
    }
    const std::string path = dir + "\\" + name;
    const std::string temp = path + ".new";
    HANDLE file = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = temp + ": " + LastErrorText();
        return false;
    }
    DWORD written = 0;
    const bool ok =
        ::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
        written == data.size() && ::FlushFileBuffers(file);
    ::CloseHandle(file);
    if (!ok || !::MoveFileExA(temp.c_str(), path.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        reason = path + ": " + LastErrorText();
        ::DeleteFileA(temp.c_str());
        return false;
    }
    return true;
}

} // namespace service
