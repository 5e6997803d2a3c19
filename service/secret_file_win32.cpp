// Secret files on Windows: who may read them is the folder's ACL's matter there, so a file is
// taken when it can be opened.
#include "secret_file.h"

#include <windows.h>

namespace service {

namespace {

// Owns one file handle, so each return path of the functions below closes it.
// INVALID_HANDLE_VALUE, which CreateFileA gives on failure, may be held and is not closed. Copying
// is deleted because two owners would close the same handle twice.
class CHandle {
public:
    explicit CHandle(HANDLE handle) : m_handle(handle) {}
    ~CHandle() {
        if (m_handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(m_handle);
        }
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

HANDLE OpenSecret(const std::string& path, std::string& reason) {
    // Sharing is for reading alone: the open fails while another process has the file open for
    // writing, and none can open it for writing or deletion until this handle closes.
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = path + ": Windows error " + std::to_string(::GetLastError());
    }
    return file;
}

} // namespace

// The access argument is left unnamed because it has no effect here. The handle closes on return,
// so a later read opens the path anew.
bool CheckSecretFile(const std::string& path, SecretAccess, std::string& reason) {
    const CHandle file(OpenSecret(path, reason));
    return file.Get() != INVALID_HANDLE_VALUE;
}

bool ReadSecretFile(const std::string& path, SecretAccess, std::size_t maxBytes,
                    std::string& contents, std::string& reason) {
    contents.clear();
    const CHandle file(OpenSecret(path, reason));
    if (file.Get() == INVALID_HANDLE_VALUE) {
        return false;
    }
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        // At the end of the file ReadFile succeeds with n at 0, so an empty file gives true and
        // empty contents.
        if (!::ReadFile(file.Get(), buffer, sizeof buffer, &n, nullptr)) {
            reason = path + ": Windows error " + std::to_string(::GetLastError());
            contents.clear();
            return false;
        }
        if (n == 0) {
            return true;
        }
        contents.append(buffer, n);
        // Checked after each append, so a file of exactly maxBytes passes. With maxBytes 4096, a
        // file of 4097 bytes passes the first round and fails on the second, at one byte more.
        if (contents.size() > maxBytes) {
            reason = path + " is longer than " + std::to_string(maxBytes) + " bytes";
            contents.clear();
            return false;
        }
    }
}

} // namespace service
