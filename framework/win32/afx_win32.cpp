// The window backend over plain Win32. Dialogs come from the program's resource templates and run
// with DialogBoxParamA; each dialog window is subclassed when it initialises so that every message
// goes through the dialog's message map first and then, unhandled, to the system's dialog
// procedure. Control calls are plain messages to the HWNDs: from a worker thread the system
// delivers them synchronously to the window's own thread.
#include "afxwin.h"

#include <commdlg.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr char kPropWnd[] = "stb.afx.wnd";         // the CWnd of a subclassed window
constexpr char kPropOldProc[] = "stb.afx.oldproc"; // the window procedure it had before
constexpr char kPropMinCx[] = "stb.afx.mincx";     // a sizing dialog's smallest width, pixels
constexpr char kPropMinCy[] = "stb.afx.mincy";     // and its smallest height
constexpr DWORD kFileNameBufferSize = 32768;       // characters: the longest path the system takes

HINSTANCE Instance() {
    return GetModuleHandleA(nullptr);
}

WNDPROC OldProc(HWND hWnd) {
    return reinterpret_cast<WNDPROC>(GetPropA(hWnd, kPropOldProc));
}

// A combo box's list is at least as wide as its longest row, so that rows longer than the closed
// box (a port with its adapter's name) can be read; the box itself keeps its size.
void FitDroppedWidth(HWND hCombo) {
    HDC hDC = GetDC(hCombo);
    if (hDC == nullptr) {
        return;
    }
    const HGDIOBJ oldFont =
        SelectObject(hDC, reinterpret_cast<HGDIOBJ>(SendMessageA(hCombo, WM_GETFONT, 0, 0)));
    LONG widest = 0;
    const LRESULT count = SendMessageA(hCombo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = SendMessageA(hCombo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        if (length <= 0) {
            continue;
        }
        std::string text(static_cast<size_t>(length) + 1, '\0');
        SendMessageA(hCombo, CB_GETLBTEXT, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(&text[0]));
        SIZE size{};
        if (GetTextExtentPoint32A(hDC, text.c_str(), static_cast<int>(length), &size) &&
            size.cx > widest) {
            widest = size.cx;
        }
    }
    SelectObject(hDC, oldFont);
    ReleaseDC(hCombo, hDC);
    // Room for the list's scroll bar and its margins.
    const LONG width =
        widest + GetSystemMetrics(SM_CXVSCROLL) + 2 * GetSystemMetrics(SM_CXEDGE) + 4;
    SendMessageA(hCombo, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(width), 0);
}

// The colours statics were given (CStatic::SetColors), with the brush of their background and
// the window that holds the static (the controls are not subclassed: their colours go when that
// window goes).
struct StaticColors {
    COLORREF crText;
    COLORREF crBack;
    HBRUSH hBrush;
    HWND hParent;
};
std::mutex g_colorsMutex;
std::map<HWND, StaticColors>& Colors() {
    static std::map<HWND, StaticColors> colors;
    return colors;
}

// Forgets the colours of the static hWnd, or of every static in the window hWnd, and releases
// their brushes.
void ForgetColors(HWND hWnd) {
    std::lock_guard<std::mutex> lock(g_colorsMutex);
    for (auto it = Colors().begin(); it != Colors().end();) {
        if (it->first == hWnd || it->second.hParent == hWnd) {
            if (it->second.hBrush != nullptr) {
                DeleteObject(it->second.hBrush);
            }
            it = Colors().erase(it);
        } else {
            ++it;
        }
    }
}

// A copy of a dialog template without WS_VISIBLE in its style, DWORD-aligned as the system wants
// it; empty when the program has no such template.
std::vector<DWORD> HiddenTemplate(UINT nIDTemplate) {
    HRSRC hResource = FindResourceA(Instance(), MAKEINTRESOURCEA(nIDTemplate), RT_DIALOG);
    HGLOBAL hLoaded = hResource != nullptr ? LoadResource(Instance(), hResource) : nullptr;
    const void* pTemplate = hLoaded != nullptr ? LockResource(hLoaded) : nullptr;
    const DWORD nSize = hResource != nullptr ? SizeofResource(Instance(), hResource) : 0;
    // An extended template starts with its version 1 and 0xFFFF, then the help id and the
    // extended style ahead of the style; a classic one starts with the style.
    constexpr std::size_t kExtendedStyleAt = 12;
    if (pTemplate == nullptr || nSize < kExtendedStyleAt + sizeof(DWORD)) {
        return {};
    }
    std::vector<DWORD> copy((nSize + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* bytes = reinterpret_cast<unsigned char*>(copy.data());
    std::memcpy(bytes, pTemplate, nSize);
    WORD head[2];
    std::memcpy(head, bytes, sizeof head);
    const std::size_t styleAt = head[0] == 1 && head[1] == 0xFFFF ? kExtendedStyleAt : 0;
    DWORD style = 0;
    std::memcpy(&style, bytes + styleAt, sizeof style);
    style &= ~static_cast<DWORD>(WS_VISIBLE);
    std::memcpy(bytes + styleAt, &style, sizeof style);
    return copy;
}

// A coloured static's WM_CTLCOLORSTATIC: its colours and brush; null when it has none.
HBRUSH StaticBrush(HDC hDC, HWND hControl) {
    std::lock_guard<std::mutex> lock(g_colorsMutex);
    const auto it = Colors().find(hControl);
    if (it == Colors().end()) {
        return nullptr;
    }
    if (it->second.crText != CLR_DEFAULT) {
        SetTextColor(hDC, it->second.crText);
    }
    if (it->second.hBrush == nullptr) {
        return nullptr;
    }
    SetBkColor(hDC, it->second.crBack);
    return it->second.hBrush;
}

// A dialog with a sizing frame is never made smaller than its template made it (as on Qt): its
// controls are placed for that size.
void RememberSmallestSize(HWND hWnd) {
    if ((::GetWindowLongPtrA(hWnd, GWL_STYLE) & WS_THICKFRAME) == 0) {
        return;
    }
    RECT rect{};
    ::GetWindowRect(hWnd, &rect);
    SetPropA(hWnd, kPropMinCx,
             reinterpret_cast<HANDLE>(static_cast<INT_PTR>(rect.right - rect.left)));
    SetPropA(hWnd, kPropMinCy,
             reinterpret_cast<HANDLE>(static_cast<INT_PTR>(rect.bottom - rect.top)));
}

void KeepSmallestSize(HWND hWnd, MINMAXINFO* pInfo) {
    const auto cx = static_cast<LONG>(reinterpret_cast<INT_PTR>(GetPropA(hWnd, kPropMinCx)));
    const auto cy = static_cast<LONG>(reinterpret_cast<INT_PTR>(GetPropA(hWnd, kPropMinCy)));
    if (cx > 0 && cy > 0) {
        pInfo->ptMinTrackSize.x = std::max(pInfo->ptMinTrackSize.x, cx);
        pInfo->ptMinTrackSize.y = std::max(pInfo->ptMinTrackSize.y, cy);
    }
}

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_GETMINMAXINFO && lParam != 0) {
        KeepSmallestSize(hWnd, reinterpret_cast<MINMAXINFO*>(lParam));
    }
    if (message == WM_CTLCOLORSTATIC) {
        if (HBRUSH hBrush =
                StaticBrush(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam))) {
            return reinterpret_cast<LRESULT>(hBrush);
        }
    }
    auto* pWnd = static_cast<CWnd*>(GetPropA(hWnd, kPropWnd));
    const WNDPROC oldProc = OldProc(hWnd);
    if (message == WM_NCDESTROY) {
        // The window is going: give it back its own procedure, forget the object and release
        // the brushes of its coloured statics.
        ForgetColors(hWnd);
        SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(oldProc));
        RemovePropA(hWnd, kPropWnd);
        RemovePropA(hWnd, kPropOldProc);
        RemovePropA(hWnd, kPropMinCx);
        RemovePropA(hWnd, kPropMinCy);
        if (pWnd != nullptr) {
            pWnd->m_hWnd = nullptr;
        }
        return CallWindowProcA(oldProc, hWnd, message, wParam, lParam);
    }
    LRESULT result = 0;
    const BOOL handled = pWnd != nullptr && pWnd->OnWndMsg(message, wParam, lParam, &result);
    // The list may have changed in the handler: it opens after this message.
    if (message == WM_COMMAND && HIWORD(wParam) == CBN_DROPDOWN && lParam != 0) {
        FitDroppedWidth(reinterpret_cast<HWND>(lParam));
    }
    if (handled) {
        return result;
    }
    return CallWindowProcA(oldProc, hWnd, message, wParam, lParam);
}

void Attach(HWND hWnd, CWnd* pWnd) {
    pWnd->m_hWnd = hWnd;
    SetPropA(hWnd, kPropWnd, pWnd);
    const LONG_PTR oldProc =
        SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc));
    SetPropA(hWnd, kPropOldProc, reinterpret_cast<HANDLE>(oldProc));
}

// Every dialog opens centred: over its owner, or on the work area of the screen when it has no
// visible, restored owner. It never leaves the work area.
void CenterDialog(HWND hWnd) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!GetMonitorInfoA(MonitorFromWindow(hWnd, MONITOR_DEFAULTTONEAREST), &monitor)) {
        return;
    }
    const RECT work = monitor.rcWork;
    RECT area = work;
    HWND hOwner = GetWindow(hWnd, GW_OWNER);
    if (hOwner != nullptr && IsWindowVisible(hOwner) && !IsIconic(hOwner)) {
        GetWindowRect(hOwner, &area);
    }
    RECT rect{};
    GetWindowRect(hWnd, &rect);
    const LONG width = rect.right - rect.left;
    const LONG height = rect.bottom - rect.top;
    LONG x = area.left + (area.right - area.left - width) / 2;
    LONG y = area.top + (area.bottom - area.top - height) / 2;
    x = x + width > work.right ? work.right - width : x;
    y = y + height > work.bottom ? work.bottom - height : y;
    x = x < work.left ? work.left : x;
    y = y < work.top ? work.top : y;
    SetWindowPos(hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK AfxDlgProc(HWND hWnd, UINT message, WPARAM, LPARAM lParam) {
    if (message != WM_INITDIALOG) {
        return FALSE; // everything else went through the message map already
    }
    auto* pDlg = reinterpret_cast<CDialog*>(lParam);
    Attach(hWnd, pDlg);
    RememberSmallestSize(hWnd);
    const BOOL result = pDlg->OnInitDialog();
    CenterDialog(hWnd);
    return result;
}

// The system menu's wrapper objects, one per menu handle, alive as long as the program.
CMenu* MenuFor(HMENU hMenu) {
    static std::mutex mutex;
    static std::map<HMENU, std::unique_ptr<CMenu>> menus;
    std::lock_guard<std::mutex> lock(mutex);
    auto& menu = menus[hMenu];
    if (!menu) {
        menu = std::make_unique<CMenu>();
        menu->m_hMenu = hMenu;
    }
    return menu.get();
}

// "Name|pattern|Name|pattern||" as the system wants it: each part ended by a zero, the list by
// a second one.
std::string FilterList(const CString& filter) {
    std::string list = filter.Str();
    for (char& ch : list) {
        if (ch == '|') {
            ch = '\0';
        }
    }
    list.push_back('\0');
    return list;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// CWnd

void CWnd::SetWindowText(LPCTSTR lpszString) {
    ::SetWindowTextA(m_hWnd, lpszString);
}

void CWnd::GetWindowText(CString& rString) const {
    const int length = ::GetWindowTextLengthA(m_hWnd);
    if (length <= 0) {
        rString.Empty();
        return;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    const int got = ::GetWindowTextA(m_hWnd, &text[0], length + 1);
    rString = CString(text.data(), got);
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
    return ::EnableWindow(m_hWnd, bEnable);
}

BOOL CWnd::IsWindowEnabled() const {
    return ::IsWindowEnabled(m_hWnd);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
}

HWND CWnd::GetDlgItemHandle(int nID) const {
    return ::GetDlgItem(m_hWnd, nID);
}

BOOL CWnd::IsIconic() const {
    return ::IsIconic(m_hWnd);
}

void CWnd::GetClientRect(LPRECT lpRect) const {
    ::GetClientRect(m_hWnd, lpRect);
}

void CWnd::GetWindowRect(LPRECT lpRect) const {
    ::GetWindowRect(m_hWnd, lpRect);
}

void CWnd::SetFocus() {
    ::SetFocus(m_hWnd);
}

void CWnd::ScreenToClient(LPPOINT lpPoint) const {
    ::ScreenToClient(m_hWnd, lpPoint);
}

void CWnd::MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint) {
    ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
}

CMenu* CWnd::GetSystemMenu(BOOL bRevert) {
    HMENU hMenu = ::GetSystemMenu(m_hWnd, bRevert);
    return hMenu != nullptr ? MenuFor(hMenu) : nullptr;
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    return reinterpret_cast<HICON>(::SendMessageA(
        m_hWnd, WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

LRESULT CWnd::Default() {
    const WNDPROC oldProc = OldProc(m_hWnd);
    if (oldProc == nullptr) {
        return ::DefWindowProcA(m_hWnd, m_currentMsg.message, m_currentMsg.wParam,
                                m_currentMsg.lParam);
    }
    return ::CallWindowProcA(oldProc, m_hWnd, m_currentMsg.message, m_currentMsg.wParam,
                             m_currentMsg.lParam);
}

void CStatic::SetColors(COLORREF crText, COLORREF crBack) {
    ForgetColors(m_hWnd);
    if (crText != CLR_DEFAULT || crBack != CLR_DEFAULT) {
        std::lock_guard<std::mutex> lock(g_colorsMutex);
        Colors()[m_hWnd] =
            StaticColors{crText, crBack, crBack != CLR_DEFAULT ? CreateSolidBrush(crBack) : nullptr,
                         ::GetParent(m_hWnd)};
    }
    ::InvalidateRect(m_hWnd, nullptr, TRUE);
}

namespace {

// The tools that show a control's tip: the control itself and a combo box's edit field (the
// mouse over them tells them), and the control's rectangle in its dialog (a disabled control
// gets no mouse messages: its dialog does).
std::vector<TTTOOLINFOA> ToolsOf(HWND hControl, LPCTSTR lpszText) {
    std::vector<TTTOOLINFOA> tools;
    const auto add = [&tools, lpszText](HWND hOwner, UINT_PTR uId, UINT uFlags) {
        TTTOOLINFOA info{};
        info.cbSize = TTTOOLINFOA_V2_SIZE; // taken by every version of the common controls
        info.uFlags = uFlags | TTF_SUBCLASS;
        info.hwnd = hOwner;
        info.uId = uId;
        info.lpszText = const_cast<LPSTR>(lpszText);
        tools.push_back(info);
    };
    add(hControl, reinterpret_cast<UINT_PTR>(hControl), TTF_IDISHWND);
    if (HWND hEdit = ::FindWindowExA(hControl, nullptr, "Edit", nullptr)) {
        add(hControl, reinterpret_cast<UINT_PTR>(hEdit), TTF_IDISHWND);
    }
    const HWND hParent = ::GetParent(hControl);
    add(hParent, static_cast<UINT_PTR>(::GetDlgCtrlID(hControl)), 0);
    RECT& rect = tools.back().rect;
    ::GetWindowRect(hControl, &rect);
    ::MapWindowPoints(nullptr, hParent, reinterpret_cast<LPPOINT>(&rect), 2);
    return tools;
}

} // namespace

BOOL CToolTipCtrl::Create(CWnd* pParentWnd) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_BAR_CLASSES; // the tooltips' class among them
    InitCommonControlsEx(&controls);
    // Owned by the dialog: it goes when the dialog goes. No prefix: a '&' in a path stays.
    m_hWnd = ::CreateWindowExA(
        WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
        pParentWnd != nullptr ? pParentWnd->m_hWnd : nullptr, nullptr, Instance(), nullptr);
    return m_hWnd != nullptr ? TRUE : FALSE;
}

BOOL CToolTipCtrl::AddTool(CWnd* pWnd, LPCTSTR lpszText) {
    BOOL added = TRUE;
    for (TTTOOLINFOA& info : ToolsOf(pWnd->m_hWnd, lpszText)) {
        if (::SendMessageA(m_hWnd, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&info)) == 0) {
            added = FALSE;
        }
    }
    return added;
}

void CToolTipCtrl::UpdateTipText(LPCTSTR lpszText, CWnd* pWnd) {
    for (TTTOOLINFOA& info : ToolsOf(pWnd->m_hWnd, lpszText)) {
        ::SendMessageA(m_hWnd, TTM_UPDATETIPTEXTA, 0, reinterpret_cast<LPARAM>(&info));
    }
}

BOOL CMenu::AppendMenu(UINT nFlags, UINT nIDNewItem, LPCTSTR lpszNewItem) {
    return ::AppendMenuA(m_hMenu, nFlags, nIDNewItem, lpszNewItem);
}

CPaintDC::CPaintDC(CWnd* pWnd) : m_pWnd(pWnd) {
    auto* paint = new PAINTSTRUCT{};
    m_pState = paint;
    m_hDC = ::BeginPaint(pWnd->m_hWnd, paint);
}

CPaintDC::~CPaintDC() {
    auto* paint = static_cast<PAINTSTRUCT*>(m_pState);
    ::EndPaint(m_pWnd->m_hWnd, paint);
    delete paint;
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON hIcon) {
    return ::DrawIcon(m_hDC, x, y, hIcon);
}

// ---------------------------------------------------------------------------------------------
// Dialogs

intptr_t CDialog::DoModal() {
    // Owned by the given parent, else by the main window (unless this is the main window).
    HWND hOwner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    CWnd* pMain = AfxGetMainWnd();
    if (hOwner == nullptr && pMain != nullptr && pMain != this) {
        hOwner = pMain->m_hWnd;
    }
    const INT_PTR result = DialogBoxParamA(Instance(), MAKEINTRESOURCEA(m_nIDHelp), hOwner,
                                           &AfxDlgProc, reinterpret_cast<LPARAM>(this));
    m_hWnd = nullptr;
    return result;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
    m_nIDHelp = nIDTemplate;
    HWND hOwner = pParentWnd != nullptr ? pParentWnd->m_hWnd : nullptr;
    CWnd* pMain = AfxGetMainWnd();
    if (hOwner == nullptr && pMain != nullptr && pMain != this) {
        hOwner = pMain->m_hWnd;
    }
    // A window made this way works unseen (a station's channel): it is made from a copy of its
    // template without WS_VISIBLE, so that it never shows, not even for a moment.
    std::vector<DWORD> hidden = HiddenTemplate(nIDTemplate);
    if (hidden.empty()) {
        return FALSE;
    }
    HWND hWnd =
        CreateDialogIndirectParamA(Instance(), reinterpret_cast<LPCDLGTEMPLATEA>(hidden.data()),
                                   hOwner, &AfxDlgProc, reinterpret_cast<LPARAM>(this));
    return hWnd != nullptr ? TRUE : FALSE;
}

void CDialog::DestroyWindow() {
    if (m_hWnd != nullptr) {
        ::DestroyWindow(m_hWnd);
    }
    m_hWnd = nullptr;
}

void CDialog::EndDialog(int nResult) {
    ::EndDialog(m_hWnd, nResult);
}

void CDialog::SetDefID(UINT nID) {
    // The dialog's default id, and the buttons' look: the old default loses its frame.
    const LRESULT previous = ::SendMessageA(m_hWnd, DM_GETDEFID, 0, 0);
    if (HIWORD(previous) == DC_HASDEFID && LOWORD(previous) != nID) {
        ::SendDlgItemMessageA(m_hWnd, LOWORD(previous), BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    }
    ::SendMessageA(m_hWnd, DM_SETDEFID, nID, 0);
    ::SendDlgItemMessageA(m_hWnd, static_cast<int>(nID), BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

intptr_t CFileDialog::DoModal() {
    const std::string filter = FilterList(m_strFilter);
    std::vector<char> file(kFileNameBufferSize, '\0');
    m_strFileName.Str().copy(file.data(), file.size() - 1);

    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    ofn.hInstance = Instance();
    ofn.lpstrFilter = m_strFilter.IsEmpty() ? nullptr : filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = kFileNameBufferSize;
    ofn.lpstrDefExt = m_strDefExt.IsEmpty() ? nullptr : m_strDefExt.Str().c_str();
    ofn.Flags = OFN_EXPLORER | m_dwFlags;

    const BOOL ok = m_bOpenFileDialog ? GetOpenFileNameA(&ofn) : GetSaveFileNameA(&ofn);
    if (!ok) {
        return IDCANCEL;
    }
    m_strPathName = file.data();
    return IDOK;
}

// ---------------------------------------------------------------------------------------------
// Application services

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    return ::LoadIconA(Instance(), MAKEINTRESOURCEA(nIDResource));
}

namespace {

// The Yes/No questions that are open: the window each was asked over and the thread that asks.
struct OpenQuestion {
    HWND hOwner;
    DWORD dwThreadId;
};
std::mutex g_questionsMutex;
std::vector<OpenQuestion> g_questions;

constexpr DWORD kWithdrawLimit = 2000; // ms a withdrawal waits for the questions to go
constexpr DWORD kWithdrawRetry = 10;   // ms between two looks

std::vector<OpenQuestion> QuestionsOver(HWND hOwner) {
    std::lock_guard<std::mutex> lock(g_questionsMutex);
    std::vector<OpenQuestion> found;
    for (const OpenQuestion& q : g_questions) {
        if (q.hOwner == hOwner) {
            found.push_back(q);
        }
    }
    return found;
}

// The system's message box does not hand out its window: it is the dialog window of the asking
// thread that the owner owns (the question is modal, so the thread shows no other dialog).
struct BoxSearch {
    HWND hOwner;
    std::vector<HWND> boxes;
};

BOOL CALLBACK CollectBox(HWND hWnd, LPARAM lParam) {
    auto* search = reinterpret_cast<BoxSearch*>(lParam);
    char cls[16] = {};
    GetClassNameA(hWnd, cls, sizeof(cls));
    if (std::string(cls) == "#32770" && GetWindow(hWnd, GW_OWNER) == search->hOwner) {
        search->boxes.push_back(hWnd);
    }
    return TRUE;
}

} // namespace

namespace {

// The application's settings key: HKEY_CURRENT_USER\Software\stb-update\<title>\<section>.
std::string SettingsKey(LPCTSTR lpszSection) {
    return "Software\\stb-update\\" + AfxGetAppTitle().Str() + "\\" + CString(lpszSection).Str();
}

} // namespace

CString CWinApp::GetProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszDefault) {
    DWORD size = 0;
    const std::string key = SettingsKey(lpszSection);
    if (RegGetValueA(HKEY_CURRENT_USER, key.c_str(), lpszEntry, RRF_RT_REG_SZ, nullptr, nullptr,
                     &size) != ERROR_SUCCESS ||
        size == 0) {
        return CString(lpszDefault);
    }
    std::string value(size, '\0');
    if (RegGetValueA(HKEY_CURRENT_USER, key.c_str(), lpszEntry, RRF_RT_REG_SZ, nullptr, &value[0],
                     &size) != ERROR_SUCCESS) {
        return CString(lpszDefault);
    }
    return CString(value.c_str());
}

BOOL CWinApp::WriteProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszValue) {
    const std::string value = CString(lpszValue).Str();
    return RegSetKeyValueA(HKEY_CURRENT_USER, SettingsKey(lpszSection).c_str(), lpszEntry, REG_SZ,
                           value.c_str(), static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS
               ? TRUE
               : FALSE;
}

UINT CWinApp::GetProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nDefault) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueA(HKEY_CURRENT_USER, SettingsKey(lpszSection).c_str(), lpszEntry,
                     RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
        return static_cast<UINT>(nDefault);
    }
    return static_cast<UINT>(value);
}

BOOL CWinApp::WriteProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nValue) {
    const DWORD value = static_cast<DWORD>(nValue);
    return RegSetKeyValueA(HKEY_CURRENT_USER, SettingsKey(lpszSection).c_str(), lpszEntry,
                           REG_DWORD, &value, sizeof(value)) == ERROR_SUCCESS
               ? TRUE
               : FALSE;
}

void AfxShowCommandLineText(LPCTSTR lpszText) {
    const DWORD size = static_cast<DWORD>(std::strlen(lpszText));
    DWORD written = 0;
    // Output the caller redirected (a pipe, a file) is inherited even by a GUI program.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE &&
        WriteFile(out, lpszText, size, &written, nullptr)) {
        return;
    }
    // A GUI program has no console of its own; the one of the shell it was started from takes
    // the text, as a console program's output would go there.
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        const HANDLE console = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr);
        const bool shown = console != INVALID_HANDLE_VALUE &&
                           WriteFile(console, lpszText, size, &written, nullptr);
        if (console != INVALID_HANDLE_VALUE) {
            CloseHandle(console);
        }
        FreeConsole();
        if (shown) {
            return;
        }
    }
    // Started from Explorer: no console to write to.
    ::MessageBoxA(nullptr, lpszText, AfxGetAppTitle(), MB_OK | MB_ICONINFORMATION);
}

int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT) {
    int nAnswer = IDOK;
    if (AfxRouteMessageBox(lpszText, nType, nAnswer)) {
        return nAnswer;
    }
    if ((nType & MB_ICONMASK) == 0) {
        nType |= MB_ICONEXCLAMATION;
    }
    CWnd* pMain = AfxGetMainWnd();
    HWND hOwner = pMain != nullptr ? pMain->m_hWnd : nullptr;
    const CString caption = AfxGetAppTitle();
    if ((nType & MB_TYPEMASK) != MB_YESNO) {
        return ::MessageBoxA(hOwner, lpszText, caption, nType);
    }
    {
        std::lock_guard<std::mutex> lock(g_questionsMutex);
        g_questions.push_back({hOwner, GetCurrentThreadId()});
    }
    const int answer = ::MessageBoxA(hOwner, lpszText, caption, nType);
    {
        std::lock_guard<std::mutex> lock(g_questionsMutex);
        for (auto it = g_questions.begin(); it != g_questions.end(); ++it) {
            if (it->hOwner == hOwner && it->dwThreadId == GetCurrentThreadId()) {
                g_questions.erase(it);
                break;
            }
        }
    }
    return answer;
}

void AfxWithdrawQuestion(const CWnd* pOwner) {
    const HWND hOwner = pOwner != nullptr ? pOwner->m_hWnd : nullptr;
    const DWORD dwSelf = GetCurrentThreadId();
    std::vector<HWND> answered;
    // A box comes up a moment after its question is registered: look again until every box of
    // a question over the window was answered and has gone from the screen (a question asked on
    // this very thread cannot end before this returns, so it is only answered).
    for (DWORD waited = 0; waited < kWithdrawLimit; waited += kWithdrawRetry) {
        bool othersPending = false;
        for (const OpenQuestion& q : QuestionsOver(hOwner)) {
            BoxSearch search{hOwner, {}};
            EnumThreadWindows(q.dwThreadId, CollectBox, reinterpret_cast<LPARAM>(&search));
            bool shown = false;
            bool seen = false;
            // Posted, as a click is: the box's modal loop takes it and ends the box. (A sent
            // command would end the box without waking that loop.)
            for (HWND hBox : search.boxes) {
                if (std::find(answered.begin(), answered.end(), hBox) == answered.end()) {
                    ::PostMessageA(hBox, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
                    answered.push_back(hBox);
                }
                seen = true;
                shown |= IsWindowVisible(hBox) != 0;
            }
            // Not seen yet: the box is still coming up (or already gone, its call returning).
            othersPending |= q.dwThreadId != dwSelf && (shown || (!seen && answered.empty()));
        }
        if (!othersPending) {
            return;
        }
        ::Sleep(kWithdrawRetry);
    }
}
