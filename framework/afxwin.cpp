// The backend-independent part of the window layer: message-map dispatch, data exchange and the
// dialog's default command handling.
#include "afxwin.h"

#include <map>
#include <mutex>

namespace {
// Routes each message a window receives to a handler found in the message maps of its class and
// then of its base classes; commands left over go to OnCommand, where a dialog turns OK and Cancel
// into OnOK and OnCancel. Dialog data moves through DoDataExchange in both directions, with the
// flag in CDataExchange telling which. The application object registers itself here on
// construction, and a thread may put a main window of its own before the application's. That
// choice also decides which window's sink, if any, answers a message box.
CWinApp* g_pApp = nullptr;
// As a thread's own m_pMainWnd: set by threads that run for one window of several.
thread_local CWnd* t_pThreadMainWnd = nullptr;

const AFX_MSGMAP_ENTRY g_noEntries[] = {{0, 0, 0, nullptr, nullptr, nullptr, nullptr}};
// The null base pointer ends the walk that OnWndMsg makes through the maps.
const AFX_MSGMAP g_rootMap = {nullptr, &g_noEntries[0]};

bool Matches(const AFX_MSGMAP_ENTRY& entry, UINT message, WPARAM wParam) {
    if (entry.nMessage != message) {
        return false;
    }
    if (message == WM_COMMAND) {
        // A command packs the control's id in the low word and the notification in the high one:
        // 0x00070066 matches an ON_CBN_DROPDOWN entry (code 7) for id 102.
        return entry.nID == LOWORD(wParam) && entry.nCode == HIWORD(wParam);
    }
    return true;
}
} // namespace

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    return &g_rootMap;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    // A handler may send this window another message before it returns; saving and restoring keeps
    // m_currentMsg true for the outer handler afterwards.
    const CurrentMessage saved = m_currentMsg;
    m_currentMsg = {message, wParam, lParam};
    LRESULT result = 0;
    BOOL handled = FALSE;
    // The most derived class comes first and the first match ends the search, so a derived entry
    // hides a base entry for the same message.
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr && !handled;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nMessage != 0; ++e) {
            if (!Matches(*e, message, wParam)) {
                continue;
            }
            if (e->pfnVoid != nullptr) {
                (this->*e->pfnVoid)();
            } else if (e->pfnSysCommand != nullptr) {
                (this->*e->pfnSysCommand)(static_cast<UINT>(wParam), lParam);
            } else if (e->pfnQueryDragIcon != nullptr) {
                result = reinterpret_cast<LRESULT>((this->*e->pfnQueryDragIcon)());
            } else if (e->pfnMessage != nullptr) {
                result = (this->*e->pfnMessage)(wParam, lParam);
            }
            handled = TRUE;
            break;
        }
        if (map->pfnGetBaseMap == nullptr) {
            break;
        }
    }
    // The maps had their chance first, so an entry for IDOK takes the place of the dialog's own OK
    // handling.
    if (!handled && message == WM_COMMAND) {
        handled = OnCommand(wParam, lParam);
    }
    m_currentMsg = saved;
    if (pResult != nullptr) {
        *pResult = result;
    }
    return handled;
}

BOOL CWnd::OnCommand(WPARAM, LPARAM) {
    return FALSE;
}

void CComboBox::GetLBText(int nIndex, CString& rString) {
    const LRESULT len = SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(nIndex));
    if (len < 0) {
        rString.Empty();
        return;
    }
    // CB_GETLBTEXT also writes a terminating null, which needs the extra byte; the resize below
    // drops it again.
    std::string text(static_cast<size_t>(len) + 1, '\0');
    SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(&text[0]));
    text.resize(static_cast<size_t>(len));
    rString = CString(text);
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    // A control is attached once; later exchanges in either direction leave its handle alone.
    if (rControl.m_hWnd == nullptr) {
        rControl.m_hWnd = pDX->m_pDlgWnd->GetDlgItemHandle(nIDC);
    }
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value) {
    // A temporary wrapper that borrows the handle: CWnd's destructor does not destroy the window.
    CWnd item;
    item.m_hWnd = pDX->m_pDlgWnd->GetDlgItemHandle(nIDC);
    if (item.m_hWnd == nullptr) {
        return;
    }
    if (pDX->m_bSaveAndValidate) {
        item.GetWindowText(value);
    } else {
        item.SetWindowText(value);
    }
}

BOOL CDialog::OnInitDialog() {
    return UpdateData(FALSE);
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    // The virtual call below reaches the derived dialog's exchange; TRUE reads the controls into
    // the members, FALSE writes the members to the controls.
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

void CDialog::OnOK() {
    // The controls are read before the dialog ends, so the caller finds the entered values in the
    // members; OnCancel leaves them as they were.
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM) {
    if (HIWORD(wParam) != BN_CLICKED) {
        return FALSE;
    }
    switch (LOWORD(wParam)) {
    case IDOK:
        OnOK();
        return TRUE;
    case IDCANCEL:
        OnCancel();
        return TRUE;
    default:
        return FALSE;
    }
}

CWinApp::CWinApp(LPCTSTR lpszAppName) : m_strAppName(lpszAppName) {
    g_pApp = this;
}

CWinApp::~CWinApp() {
    // A newer application object may have registered itself since; its pointer must stay.
    if (g_pApp == this) {
        g_pApp = nullptr;
    }
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

const AFX_MSGMAP* CWinApp::GetThisMessageMap() {
    return CCmdTarget::GetThisMessageMap();
}
const AFX_MSGMAP* CWinApp::GetMessageMap() const {
    return GetThisMessageMap();
}

CWinApp* AfxGetApp() {
    return g_pApp;
}

CWnd* AfxGetMainWnd() {
    if (t_pThreadMainWnd != nullptr) {
        return t_pThreadMainWnd;
    }
    return g_pApp != nullptr ? g_pApp->m_pMainWnd : nullptr;
}

CWnd* AfxSetThreadMainWnd(CWnd* pWnd) {
    // The old value goes back to the caller, so that nested CThreadMainWnd objects can each
    // restore what they replaced.
    CWnd* previous = t_pThreadMainWnd;
    t_pThreadMainWnd = pWnd;
    return previous;
}

// ---------------------------------------------------------------------------------------------
// Message boxes a window takes for itself

namespace {
std::mutex g_sinkMutex;
// Built on first use, so it is ready even for a call made during static initialisation. Hold
// g_sinkMutex for as long as the map is used.
std::map<CWnd*, AfxMessageBoxSink>& Sinks() {
    static std::map<CWnd*, AfxMessageBoxSink> sinks;
    return sinks;
}
} // namespace

void AfxSetMessageBoxSink(CWnd* pWnd, AfxMessageBoxSink sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    if (sink) {
        Sinks()[pWnd] = std::move(sink);
    } else {
        Sinks().erase(pWnd);
    }
}

bool AfxRouteMessageBox(LPCTSTR lpszText, UINT nType, int& nAnswer) {
    CWnd* pWnd = AfxGetMainWnd();
    AfxMessageBoxSink sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        const auto it = Sinks().find(pWnd);
        if (pWnd == nullptr || it == Sinks().end()) {
            return false;
        }
        // Copied so that the sink runs without the lock: it may then call AfxSetMessageBoxSink
        // itself, which would otherwise block on the mutex this thread holds, and other windows'
        // boxes need not wait for it.
        sink = it->second;
    }
    nAnswer = sink(CString(lpszText), nType);
    return true;
}
