// The Windows base types, handles and message numbers the system's code is written with.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>

#else

#include <cstdint>

// Stands in for the Windows headers on other systems, where the types, macros and constants below
// are declared by hand; on Windows the real headers supply them. A message travels as a number
// with two pointer-wide parameters, which the LOWORD and MAKEWPARAM families split and pack in
// 16-bit halves. Styles and message box types are bit sets, but some of their bits form small
// numbers that must be masked out before comparing.
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
// Fixed at 32 bits, because unsigned long is 64 bits wide on 64-bit Linux.
typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef long LONG;
typedef std::uintptr_t WPARAM;
// As wide as a pointer, since messages carry addresses in it: CComboBox::GetLBText passes its
// buffer this way.
typedef std::intptr_t LPARAM;
typedef std::intptr_t LRESULT;
typedef void* LPVOID;
typedef const char* LPCTSTR;
typedef const char* LPCSTR;
typedef char* LPTSTR;

// Handles are opaque pointers; each backend defines what stands behind them.
typedef void* HANDLE;
// Each handle points to a struct type of its own, so the compiler refuses an HICON where an HWND
// is due; HANDLE, a plain void*, has no such check.
typedef struct HWND__* HWND;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HDC__* HDC;
typedef struct HMENU__* HMENU;
typedef struct HINSTANCE__* HINSTANCE;

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;

struct POINT {
    LONG x;
    LONG y;
};
typedef POINT* LPPOINT;

#define TRUE 1
#define FALSE 0
// All bits set, not null: a test against nullptr does not detect it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

#define LOWORD(l) (static_cast<WORD>(static_cast<std::uintptr_t>(l) & 0xFFFF))
#define HIWORD(l) (static_cast<WORD>((static_cast<std::uintptr_t>(l) >> 16) & 0xFFFF))
// The low word comes first: MAKEWPARAM(102, 7) is 0x00070066, from which LOWORD gives back 102 and
// HIWORD 7.
#define MAKEWPARAM(l, h)                                                                           \
    (static_cast<WPARAM>((static_cast<DWORD>(l) & 0xFFFF) |                                        \
                         ((static_cast<DWORD>(h) & 0xFFFF) << 16)))
// The masks keep a negative half in its place: -1 as the low word becomes 0xFFFF and leaves the
// high word alone.
#define MAKELPARAM(l, h)                                                                           \
    (static_cast<LPARAM>((static_cast<DWORD>(l) & 0xFFFF) |                                        \
                         ((static_cast<DWORD>(h) & 0xFFFF) << 16)))

// Window messages (the Win32 numbers, so that one message map serves every backend).
#define WM_SIZE 0x0005
#define SIZE_RESTORED 0
#define WM_CLOSE 0x0010
#define WM_PAINT 0x000F
#define WM_ICONERASEBKGND 0x0027
#define WM_QUERYDRAGICON 0x0037
#define WM_SETICON 0x0080
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_USER 0x0400
#define WM_APP 0x8000

// Zero is also the code that ON_COMMAND entries carry, so a button click and a menu command with
// the same id match the same map entry.
#define BN_CLICKED 0
#define ICON_SMALL 0
#define ICON_BIG 1

#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

#define MB_OK 0x00000000u
#define MB_YESNO 0x00000004u
// The icons are values of one field, not separate flags: 0x30 contains the 0x20 of
// MB_ICONQUESTION, so testing that bit alone takes one for the other.
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONQUESTION 0x00000020u
#define MB_DEFBUTTON2 0x00000100u

#define MF_STRING 0x00000000u
#define MF_SEPARATOR 0x00000800u

#define SM_CXICON 11
#define SM_CYICON 12

#define THREAD_PRIORITY_NORMAL 0

#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_GETPOS (WM_USER + 8)
#define PBM_GETRANGE (WM_USER + 7)

#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_SETCURSEL 0x014E
#define CB_DELETESTRING 0x0144
#define CBN_DROPDOWN 7

#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BST_UNCHECKED 0
#define BST_CHECKED 1
#define CB_ERR (-1)

#define SC_MINIMIZE 0xF020
#define SC_CLOSE 0xF060
#define SC_RESTORE 0xF120

// Window, dialog and control styles, as dialog templates give them.
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
// Includes the WS_BORDER bit; a test for a caption has to compare both bits.
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_VSCROLL 0x00200000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
// WS_GROUP and WS_TABSTOP share their bits with WS_MINIMIZEBOX and WS_MAXIMIZEBOX; whether the
// style belongs to a control or to a top-level window decides which is meant.
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_EX_APPWINDOW 0x00040000u
#define DS_SETFONT 0x40u
#define DS_MODALFRAME 0x80u
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_AUTOCHECKBOX 0x3u
#define BS_GROUPBOX 0x7u
// The kind of button is a number in the low four bits: BS_GROUPBOX (7) contains the bits of
// BS_AUTOCHECKBOX (3), so mask first, then compare for equality.
#define BS_TYPEMASK 0xFu
#define SS_LEFT 0x0u
#define SS_ICON 0x3u
#define SS_TYPEMASK 0x1Fu
#define SS_NOPREFIX 0x80u
#define CBS_DROPDOWN 0x2u
#define CBS_SORT 0x100u
#define ES_LEFT 0x0u
#define ES_AUTOHSCROLL 0x80u
#define FW_NORMAL 400

typedef DWORD COLORREF;
// Red is the lowest byte: RGB(255, 128, 0) is 0x000080FF.
#define RGB(r, g, b)                                                                               \
    (static_cast<COLORREF>((r)&0xFF) | (static_cast<COLORREF>((g)&0xFF) << 8) |                    \
     (static_cast<COLORREF>((b)&0xFF) << 16))
#define GetRValue(c) static_cast<int>((c)&0xFF)
#define GetGValue(c) static_cast<int>(((c) >> 8) & 0xFF)
#define GetBValue(c) static_cast<int>(((c) >> 16) & 0xFF)
// RGB leaves the top byte zero, so no colour made with it can equal this value.
#define CLR_DEFAULT 0xFF000000u
#define DEFAULT_CHARSET 1

void Sleep(DWORD dwMilliseconds);

#endif
