// CFile on Windows: CreateFileA for reading, with the share mode the caller asks for. Only disk
// files are taken: a device named by mistake (a COM port, the console) must not hang the reader.
#include "afxfile.h"

#include <random>
#include <string>

namespace {

BOOL Fail(CFileException* pError, CFileException::Cause cause, DWORD error) {
    if (pError != nullptr) {
        pError->m_cause = cause;
        pError->m_lOsError = static_cast<long>(error);
    }
    return FALSE;
}

// CreateFile refuses a folder with "access denied": its attributes tell the two apart.
CFileException::Cause CauseOf(DWORD error, LPCTSTR lpszFileName) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return CFileException::fileNotFound;
    case ERROR_ACCESS_DENIED: {
        const DWORD attributes = GetFileAttributesA(lpszFileName);
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                   ? CFileException::isDirectory
                   : CFileException::accessDenied;
    }
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return CFileException::sharingViolation;
    default:
        return CFileException::genericException;
    }
}

} // namespace

BOOL CFile::Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException* pError) {
    Close();
    // Exclusive: nobody else may have the file open, and nobody can open it while we hold it.
    const DWORD share = (nOpenFlags & shareExclusive) != 0 ? 0 : FILE_SHARE_READ;
    HANDLE hFile = CreateFileA(lpszFileName, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return Fail(pError, CauseOf(error, lpszFileName), error);
    }
    if (GetFileType(hFile) != FILE_TYPE_DISK) {
        CloseHandle(hFile);
        return Fail(pError, CFileException::notRegularFile, 0);
    }
    m_hFile = hFile;
    return TRUE;
}

std::uint64_t CFile::GetLength() const {
    LARGE_INTEGER size{};
    if (!IsOpen() || !GetFileSizeEx(m_hFile, &size) || size.QuadPart < 0) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

BOOL CFile::Read(void* lpBuf, DWORD nCount, DWORD* pnRead) {
    DWORD done = 0;
    BOOL ok = IsOpen() ? TRUE : FALSE;
    while (ok && done < nCount) {
        DWORD n = 0;
        if (!ReadFile(m_hFile, static_cast<char*>(lpBuf) + done, nCount - done, &n, nullptr)) {
            ok = FALSE;
        } else if (n == 0) {
            break; // end of the file
        } else {
            done += n;
        }
    }
    *pnRead = done;
    return ok;
}

void CFile::Close() {
    if (IsOpen()) {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
}

namespace {

std::string LastErrorText() {
    return "Windows error " + std::to_string(GetLastError());
}

} // namespace

bool AfxReplaceFile(const std::string& path, const std::string& data, std::string& reason) {
    // A new name of our own each time; CREATE_NEW fails on any file or link of that name, so
    // nothing planted there is written through.
    std::random_device random;
    const std::string temp = path + "." + std::to_string(random()) + ".new";
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = temp + ": " + LastErrorText();
        return false;
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
        written == data.size() && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok) {
        // Half a file is none: it goes.
        reason = temp + ": " + LastErrorText();
        DeleteFileA(temp.c_str());
        return false;
    }
    // MOVEFILE_WRITE_THROUGH: the move is on the disk when it returns.
    if (!MoveFileExA(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        reason = path + ": " + LastErrorText();
        DeleteFileA(temp.c_str());
        return false;
    }
    return true;
}
