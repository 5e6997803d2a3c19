// Resource tables for the backends that have no resource compiler (qt, console): the
// application defines them once, beside its .rc, and the backend looks things up here.
#pragma once

#include "afxtypes.h"

struct AFX_STRING_ENTRY {
    UINT nID;
    const char* lpszText;
};

// The application's string table, ended by an entry whose text is null.
extern const AFX_STRING_ENTRY afxStringTable[];

// One control of a dialog template, in template order (which is also the tab order).
struct AFX_DLGITEM {
    const char* lpszClass; // window class: "BUTTON", "STATIC", "EDIT", "COMBOBOX", ...
    int nID;
    const char* lpszText; // empty when the control has none
    UINT nIconID;         // the icon resource of an SS_ICON static, else 0
    DWORD dwStyle;        // WS_CHILD | WS_VISIBLE | the control's own styles
    DWORD dwExStyle;
    short x, y, cx, cy; // dialog units
};

// A dialog template: the window, its font and its controls. Positions in dialog units; the
// backend converts them with the base units of the template's font.
struct AFX_DLGTEMPLATE {
    UINT nID;
    BOOL bExtended; // an extended template (DIALOGEX) with its own font weight, italic, charset
    const char* lpszCaption;
    DWORD dwStyle;
    DWORD dwExStyle;
    short x, y, cx, cy; // cx, cy: the client area
    WORD wPointSize;
    WORD wWeight;             // extended templates only, else 0
    BOOL bItalic;             // extended templates only, else FALSE
    BYTE nCharSet;            // extended templates only, else 0
    const char* lpszFaceName; // UTF-8
    const AFX_DLGITEM* pItems;
    int nItems;
};

// The application's dialog templates, ended by an entry whose id is 0.
extern const AFX_DLGTEMPLATE afxDialogTable[];

// Icon resources: the file that holds each icon, as the .rc names it (relative to res/).
struct AFX_ICON_ENTRY {
    UINT nID;
    const char* lpszFile;
};

// The application's icons, ended by an entry whose file is null.
extern const AFX_ICON_ENTRY afxIconTable[];
