// CFile: a file opened by name for binary reading, with the sharing the loader asks for, and
// CFileException: why an open failed, so the caller can say it in its own words. AfxReplaceFile:
// a small file written whole in place of another, durably.
#pragma once

#include "afxstr.h"
#include "afxtypes.h"

#include <cstdint>
#include <string>

class CFileException {
public:
    enum Cause {
        none,
        genericException, // any other failure; m_lOsError holds the system's code
        fileNotFound,     // the name, or a folder on its path, does not exist
        accessDenied,     // the user may not read it
        isDirectory,
        notRegularFile,   // a FIFO, a device, a socket
        sharingViolation, // another program holds it (locked, or open for writing exclusively)
    };
    Cause m_cause = none;
    long m_lOsError = 0;
};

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

    // Opens an existing file for reading; never creates or writes it. On failure *pError (when
    // given) says why.
    BOOL Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException* pError = nullptr);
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

// Puts `data` in place of the file at `path` in one step: a reader sees the old file whole or the
// new one whole, and once it returns true both the file and its name in the folder are on the
// disk (written to a new file of the folder's under a name of its own, flushed, renamed over
// `path`, and the folder flushed). The new file is its owner's alone (POSIX: mode 0600; Windows:
// as its folder allows). A link at `path` is replaced, never written through. False with the
// reason ("PATH: the system's words"), and no new file left; `path` is as it was unless only
// the folder's flush failed.
bool AfxReplaceFile(const std::string& path, const std::string& data, std::string& reason);
