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
