// The service's OS needs on Windows: the local application data folder, a write-through
// replace, an exclusive listener and who else listens. A file's privacy is the folder's ACL's
// matter there.
#include "service_os.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include "afxfile.h"

#include <cstdlib>
#include <vector>

namespace service {

namespace {

// Backs the service's file and socket needs with Win32 calls, reporting failures as text in the
// caller's reason. Both writers, the atomic replace and the create-once, first pass through the
// folder preparation, so nothing is written into a folder that was refused. The file checks go by
// attributes and turn away links and folders. The listener half stands apart: one function claims
// a socket's address, another names the process that already holds a port. No state is kept
// between calls.
std::string LastErrorText() {
    return "Windows error " + std::to_string(::GetLastError());
}

// Creates the path one prefix at a time: "C:\a\b" yields "C:", "C:\a" and "C:\a\b". Starting at 1
// keeps a leading separator from giving an empty prefix.
bool MakeFolders(const std::string& path, std::string& reason) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            const std::string part = path.substr(0, i);
            // A bare drive such as "C:" is no folder to create, so it is passed over.
            if (part.size() == 2 && part[1] == ':') {
                continue;
            }
            // An existing name counts as made, even if it is a plain file; PrepareStateDir's
            // attribute check catches that case afterwards.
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

// An unset and an empty variable both give an empty path, which PrepareStateDir refuses with a
// hint at --state-dir.
std::string UserStateDir() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local == nullptr || local[0] == '\0') {
        return std::string();
    }
    return std::string(local) + "\\stb-update";
}

bool PrepareStateDir(const std::string& dir, std::string& reason) {
    if (dir.empty()) {
        reason = "there is no folder for the station's state (no LOCALAPPDATA): give --state-dir";
        return false;
    }
    if (!MakeFolders(dir, reason)) {
        return false;
    }
    // These are the attributes of the name itself, not of a link's target, so a junction or
    // symbolic link to a folder is refused too.
    const DWORD attributes = ::GetFileAttributesA(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        reason = dir + " is not a plain folder";
        return false;
    }
    return true;
}

bool IsOwnFile(const std::string& dir, const std::string& name, std::string& reason) {
    const std::string path = dir + "\\" + name;
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        reason = path + ": " + LastErrorText();
        return false;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        reason = path + " is not a plain file";
        return false;
    }
    return true;
}

bool RemoveStateFile(const std::string& dir, const std::string& name, std::string& reason) {
    const std::string path = dir + "\\" + name;
    // A file already gone is the wanted result, so DropKeptImage can remove names that were never
    // written. Other errors, a missing folder among them, still fail.
    if (!::DeleteFileA(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        reason = path + ": " + LastErrorText();
        return false;
    }
    return true;
}

bool PrepareListener(std::uintptr_t socket, std::string& reason) {
    // Without it another program could bind the same address and take part of the requests.
    BOOL on = TRUE;
    // Has to be set before the socket is bound; it has no use afterwards.
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        reason = "cannot set up the listening socket: Windows socket error " +
                 std::to_string(::WSAGetLastError());
        return false;
    }
    return true;
}

std::string WhoListensOn(int port) {
    // The first call only reports the size needed. If the table outgrows the buffer before the
    // second call, that call fails and the answer is empty.
    ULONG size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET,
                                           TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) {
        return std::string();
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        // The port sits in the low 16 bits in network byte order: 8080 (0x1F90) is stored as
        // 0x901F. The cast drops the upper bits, which may hold anything.
        if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port) {
            continue;
        }
        std::string name = "a program";
        // Opening may be denied for another user's process; the answer then reads "a program" with
        // the pid.
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.dwOwningPid);
        if (process != nullptr) {
            char path[MAX_PATH] = {};
            DWORD length = MAX_PATH;
            if (::QueryFullProcessImageNameA(process, 0, path, &length)) {
                const std::string full(path, length);
                // Keeps what follows the last separator; with none, npos + 1 wraps to 0 and the
                // whole text stays.
                name = full.substr(full.find_last_of("\\/") + 1);
            }
            ::CloseHandle(process);
        }
        return name + " (pid " + std::to_string(row.dwOwningPid) + ")";
    }
    return std::string();
}

namespace {

// The data in a new file (CREATE_NEW: fails on any file or link of that name, so nothing
// planted there is written through), flushed to disk; false with the reason, and no file.
bool WriteNewFile(const std::string& path, const std::string& data, bool* exists,
                  std::string& reason) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (exists != nullptr) {
            *exists = ::GetLastError() == ERROR_FILE_EXISTS;
        }
        reason = path + ": " + LastErrorText();
        return false;
    }
    DWORD written = 0;
    // The order matters: a short write counts as failure even without an error, and the flush runs
    // only once all bytes were taken.
    const bool ok =
        ::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
        written == data.size() && ::FlushFileBuffers(file);
    ::CloseHandle(file);
    if (!ok) {
        // Half a file is none: it goes.
        reason = path + ": " + LastErrorText();
        ::DeleteFileA(path.c_str());
    }
    return ok;
}

} // namespace

bool ReplaceFileAtomically(const std::string& dir, const std::string& name, const std::string& data,
                           std::string& reason) {
    return PrepareStateDir(dir, reason) && AfxReplaceFile(dir + "\\" + name, data, reason);
}

bool CreateFileOnce(const std::string& dir, const std::string& name, const std::string& data,
                    bool* exists, std::string& reason) {
    *exists = false;
    // *exists is already false here, so a refused folder is not mistaken for a name that is taken.
    if (!PrepareStateDir(dir, reason)) {
        return false;
    }
    // The folder's own rights keep it private; the next start makes a half-written one again.
    return WriteNewFile(dir + "\\" + name, data, exists, reason);
}

} // namespace service
