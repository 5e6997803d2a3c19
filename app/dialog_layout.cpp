// The dialog templates as data, for the backends that have no resource compiler; the .rc holds
// the same templates for Windows.
#include "afxres.h"
#include "resource.h"

namespace {

// Holds two dialogs as constant tables. Each row of afxDialogTable gives a dialog's id, caption,
// styles, size and font, and points to an array of control rows together with its length. The
// arrays and the font name stay private to this file and are reached through that table alone. A
// row of zeros and nulls closes the table, which carries no count of its own.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// The icon row leaves its text empty and names its picture by resource id; the text rows do the
// reverse.
const AFX_DLGITEM kAboutItems[] = {
    {"STATIC", IDC_STATIC, "", IDR_MAINFRAME, kChild | SS_ICON, 0, 11, 17, 20, 20},
    {"STATIC", IDC_STATIC, "NEPRA Update Version1.1", 0, kChild | SS_LEFT | SS_NOPREFIX | WS_GROUP,
     0, 40, 10, 119, 8},
    {"STATIC", IDC_STATIC, "Firmware update over RS-232", 0, kChild | SS_LEFT | WS_GROUP, 0, 40, 25,
     119, 8},
    {"BUTTON", IDOK, "OK", 0, kChild | BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, 0, 178, 7, 50, 14},
};

// Positions are in dialog units. The "Status" box spans x 7 to 273 and y 24 to 68, so it encloses
// the status text (y 34 to 43) and the progress bar (y 48 to 58). The combo box's height of 91
// includes its dropped list.
const AFX_DLGITEM kUpdateItems[] = {
    {"BUTTON", IDC_UPDATE, "Update", 0, kChild | BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 37, 71, 50, 14},
    {"BUTTON", IDCANCEL, "Exit", 0, kChild | BS_PUSHBUTTON | WS_TABSTOP, 0, 180, 71, 50, 14},
    {"STATIC", IDC_STATIC, "COM", 0, kChild | SS_LEFT | WS_GROUP, 0, 10, 10, 13, 8},
    {"COMBOBOX", IDC_PORT, "", 0, kChild | CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 0, 26,
     7, 46, 91},
    {"STATIC", IDC_STATIC, "File", 0, kChild | SS_LEFT | WS_GROUP, 0, 77, 10, 17, 8},
    {"EDIT", IDC_FILE, "", 0, kChild | ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 97, 8,
     129, 13},
    {"BUTTON", IDC_SELECT, "Select", 0, kChild | BS_PUSHBUTTON | WS_TABSTOP, 0, 229, 8, 38, 12},
    {"BUTTON", IDC_STATIC, "Status", 0, kChild | BS_GROUPBOX, 0, 7, 24, 266, 44},
    {"STATIC", IDC_STATUS, "All OK", 0, kChild | SS_LEFT | WS_GROUP, 0, 15, 34, 250, 9},
    {"msctls_progress32", IDC_PROGRESS, "Progress1", 0, kChild | WS_BORDER, 0, 13, 48, 254, 10},
};

constexpr char kFace[] = "\xE5\xAE\x8B\xE4\xBD\x93"; // the 9-point "SimSun" in UTF-8

} // namespace

// The lengths are computed here, where the arrays' sizes are still known, so a new control row
// needs no other edit.
const AFX_DLGTEMPLATE afxDialogTable[] = {
    {IDD_ABOUTBOX, FALSE, "About NEPRA Update",
     WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0, 0, 0, 235, 55, 9, 0, FALSE,
     0, kFace, kAboutItems, static_cast<int>(sizeof(kAboutItems) / sizeof(kAboutItems[0]))},
    {IDD_UPDATE_DIALOG, TRUE, "TELVA Update1.0",
     WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_SETFONT,
     WS_EX_APPWINDOW, 0, 0, 280, 91, 9, FW_NORMAL, FALSE, DEFAULT_CHARSET, kFace, kUpdateItems,
     static_cast<int>(sizeof(kUpdateItems) / sizeof(kUpdateItems[0]))},
    {0, FALSE, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, FALSE, 0, nullptr, nullptr, 0},
};
