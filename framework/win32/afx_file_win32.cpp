// CFile on Windows: CreateFileA for reading, with the share mode the caller asks for. Only disk
// files are taken: a device named by mistake (a COM port, the console) must not hang the reader.
#include "afxfile.h"

BOOL CFile::Open(LPCTSTR lpszFileName, UINT nOpenFlags) {
    Close();
    // Exclusive: nobody else may have the file open, and nobody can open it while we hold it.
    const DWORD share = (nOpenFlags & shareExclusive) != 0 ? 0 : FILE_SHARE_READ;
    HANDLE hFile = CreateFileA(lpszFileName, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    if (GetFileType(hFile) != FILE_TYPE_DISK) {
        CloseHandle(hFile);
        return FALSE;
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
