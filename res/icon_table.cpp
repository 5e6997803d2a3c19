// The icon table, for the backends that have no resource compiler (the .rc names the same file).
#include "afxres.h"
#include "resource.h"

const AFX_ICON_ENTRY afxIconTable[] = {
    {IDR_MAINFRAME, "stb_update.ico"},
    {0, nullptr},
};
