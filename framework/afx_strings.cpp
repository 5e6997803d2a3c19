// String resources on the backends without a resource compiler: looked up in the application's
// table.
#include "afxres.h"
#include "afxwin.h"

BOOL AfxLoadString(UINT nID, CString& rString) {
    for (const AFX_STRING_ENTRY* e = afxStringTable; e->lpszText != nullptr; ++e) {
        if (e->nID == nID) {
            rString = e->lpszText;
            return TRUE;
        }
    }
    rString.Empty();
    return FALSE;
}
