// CFile: a file opened by name for binary reading, with the sharing the loader asks for.
#pragma once

#include "afxstr.h"
#include "afxtypes.h"

#include <cstdint>

class CFile {
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        shareExclusive = 0x0010,
        typeBinary = 0x8000,
    };

    CFile() = default;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    ~CFile() { Close(); }

    // Opens an existing file for reading; never creates or writes it.
    BOOL Open(LPCTSTR lpszFileName, UINT nOpenFlags);
    // The file's size in bytes, or UINT64_MAX when it cannot be read.
    std::uint64_t GetLength() const;
    // Reads until nCount bytes or the end of the file; *pnRead receives the count. FALSE when
    // the system reports an error.
    BOOL Read(void* lpBuf, DWORD nCount, DWORD* pnRead);
    void Close();
    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
};
