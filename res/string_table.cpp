// The string table, for the backends that have no resource compiler (the .rc holds the same).
#include "afxres.h"
#include "resource.h"

const AFX_STRING_ENTRY afxStringTable[] = {
    {IDS_ABOUTBOX, "About NEPRA Update(&A)..."},
    {0, nullptr},
};
