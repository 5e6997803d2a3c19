// CString's out-of-line operations; the same on every backend.
#include "afxstr.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

// Formats, cuts and searches the string by byte position. The cutting methods return new strings
// and leave this one alone; a search that finds nothing gives -1. Counts and positions out of
// range are clamped or give an empty result, not an error.
void CString::Format(LPCTSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    // The measuring pass uses up its argument list, so the second pass needs one of its own.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    if (n < 0) {
        m_str.clear();
    } else {
        // The text is built apart from m_str, so an argument may point into this very string.
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), pszFormat, args);
        m_str.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(args);
}

CString CString::Left(int nCount) const {
    if (nCount <= 0) {
        return CString();
    }
    return CString(m_str.substr(0, static_cast<size_t>(nCount)));
}

CString CString::Mid(int nFirst) const {
    return Mid(nFirst, GetLength());
}

CString CString::Mid(int nFirst, int nCount) const {
    // Only the start moves, the count stays: Mid(-2, 3) of "abcdef" gives "abc".
    if (nFirst < 0) {
        nFirst = 0;
    }
    if (nFirst >= GetLength() || nCount <= 0) {
        return CString();
    }
    return CString(m_str.substr(static_cast<size_t>(nFirst), static_cast<size_t>(nCount)));
}

int CString::Find(char ch, int nStart) const {
    if (nStart < 0 || nStart >= GetLength()) {
        return -1;
    }
    const size_t pos = m_str.find(ch, static_cast<size_t>(nStart));
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CString::ReverseFind(char ch) const {
    const size_t pos = m_str.rfind(ch);
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
}
