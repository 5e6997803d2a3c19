// Helpers of the Windows layer that its tests reach directly.
#pragma once

#include "afxstr.h"
#include "afxtypes.h"

// The folder part of a Windows path: everything up to and including its last backslash, empty
// when there is none. The search walks the text in the given multibyte code page, so the trail
// byte of a double-byte character that happens to equal a backslash is not taken for one.
CString AfxFolderOfPath(const CString& strPath, UINT nCodePage);
