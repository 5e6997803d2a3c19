// CString: the framework's text type, a byte string in the system's code page.
#pragma once

#include "afxtypes.h"

#include <string>

#if defined(__GNUC__) || defined(__clang__)
// Wraps a std::string so that it passes for a C string: it is built implicitly from a pointer,
// with null read as empty, and converts back to one without a call. Lengths and indexes are ints
// that count bytes. The macro lets GCC and Clang check Format's arguments against its format
// string; the object itself counts as argument 1 of a member function, hence the 2 and 3 there.
#define AFX_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define AFX_PRINTF_FORMAT(fmt, args)
#endif

class CString {
public:
    CString() = default;
    CString(LPCTSTR psz) : m_str(psz != nullptr ? psz : "") {}
    CString(const std::string& str) : m_str(str) {}
    // Takes nLength bytes without looking for a terminator; a zero or negative length gives an
    // empty string.
    CString(LPCTSTR pch, int nLength)
        : m_str(pch, nLength > 0 ? static_cast<size_t>(nLength) : 0) {}

    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    // Throws std::out_of_range unless nIndex is from 0 to GetLength() - 1; a negative index
    // becomes a huge one and fails the same test.
    char GetAt(int nIndex) const { return m_str.at(static_cast<size_t>(nIndex)); }

    // The pointer holds only until the string is changed or destroyed.
    operator LPCTSTR() const { return m_str.c_str(); }
    const std::string& Str() const { return m_str; }

    // printf-style formatting into this string (the first argument is the format, as usual).
    void Format(LPCTSTR pszFormat, ...) AFX_PRINTF_FORMAT(2, 3);

    CString Left(int nCount) const;
    CString Mid(int nFirst) const;
    CString Mid(int nFirst, int nCount) const;
    int Find(char ch, int nStart = 0) const;
    int ReverseFind(char ch) const;

    CString& operator=(LPCTSTR psz) {
        m_str = psz != nullptr ? psz : "";
        return *this;
    }
    CString& operator+=(const CString& str) {
        m_str += str.m_str;
        return *this;
    }
    CString& operator+=(LPCTSTR psz) {
        m_str += psz != nullptr ? psz : "";
        return *this;
    }
    CString& operator+=(char ch) {
        m_str += ch;
        return *this;
    }

    friend CString operator+(const CString& a, const CString& b) {
        return CString(a.m_str + b.m_str);
    }
    friend CString operator+(const CString& a, LPCTSTR b) { return a + CString(b); }
    friend CString operator+(LPCTSTR a, const CString& b) { return CString(a) + b; }
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    // Without this overload, comparing with a literal would be ambiguous, as each side could
    // convert to the other's type. Null equals an empty string.
    friend bool operator==(const CString& a, LPCTSTR b) {
        return a.m_str == (b != nullptr ? b : "");
    }
    friend bool operator==(LPCTSTR a, const CString& b) { return b == a; }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, LPCTSTR b) { return !(a == b); }

private:
    std::string m_str;
};
