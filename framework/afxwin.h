// The MFC-style layer the system's code is written against: application, windows, dialogs,
// controls, message maps, data exchange, message boxes and worker threads. Each backend
// (win32, qt, console) defines the operations marked "backend"; the rest lives in afxwin.cpp.
#pragma once

#include "afxtypes.h"
#include "afxstr.h"

#include <cstdint>
#include <functional>
#include <vector>

class CCmdTarget;
class CWnd;
class CDialog;
class CMenu;
class CDataExchange;

// ---------------------------------------------------------------------------------------------
// Message maps

// One entry of a message map. Exactly one of the handler pointers is set, chosen by the macro
// that built the entry; the others stay null.
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    void (CCmdTarget::*pfnVoid)();
    void (CCmdTarget::*pfnSysCommand)(UINT, LPARAM);
    HCURSOR (CCmdTarget::*pfnQueryDragIcon)();
    LRESULT (CCmdTarget::*pfnMessage)(WPARAM, LPARAM);
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                                                                      \
protected:                                                                                         \
    static const AFX_MSGMAP* GetThisMessageMap();                                                  \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
    const AFX_MSGMAP* theClass::GetMessageMap() const {                                            \
        return GetThisMessageMap();                                                                \
    }                                                                                              \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                              \
        typedef theClass ThisClass [[maybe_unused]];                                               \
        typedef baseClass TheBaseClass;                                                            \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                                          \
    { 0, 0, 0, nullptr, nullptr, nullptr, nullptr }                                                \
    }                                                                                              \
    ;                                                                                              \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]};  \
    return &messageMap;                                                                            \
    }

#define AFX_PMSG_VOID(fn)                                                                          \
    static_cast<void (CCmdTarget::*)()>(static_cast<void (ThisClass::*)()>(fn))

#define ON_WM_PAINT()                                                                              \
    {WM_PAINT, 0, 0, AFX_PMSG_VOID(&ThisClass::OnPaint), nullptr, nullptr, nullptr},
#define ON_WM_SYSCOMMAND()                                                                         \
    {WM_SYSCOMMAND,                                                                                \
     0,                                                                                            \
     0,                                                                                            \
     nullptr,                                                                                      \
     static_cast<void (CCmdTarget::*)(UINT, LPARAM)>(                                              \
         static_cast<void (ThisClass::*)(UINT, LPARAM)>(&ThisClass::OnSysCommand)),                \
     nullptr,                                                                                      \
     nullptr},
#define ON_WM_QUERYDRAGICON()                                                                      \
    {WM_QUERYDRAGICON,                                                                             \
     0,                                                                                            \
     0,                                                                                            \
     nullptr,                                                                                      \
     nullptr,                                                                                      \
     static_cast<HCURSOR (CCmdTarget::*)()>(                                                       \
         static_cast<HCURSOR (ThisClass::*)()>(&ThisClass::OnQueryDragIcon)),                      \
     nullptr},
#define ON_BN_CLICKED(id, fn)                                                                      \
    {WM_COMMAND, BN_CLICKED, (id), AFX_PMSG_VOID(&fn), nullptr, nullptr, nullptr},
#define ON_CBN_DROPDOWN(id, fn)                                                                    \
    {WM_COMMAND, CBN_DROPDOWN, (id), AFX_PMSG_VOID(&fn), nullptr, nullptr, nullptr},
#define ON_COMMAND(id, fn) {WM_COMMAND, 0, (id), AFX_PMSG_VOID(&fn), nullptr, nullptr, nullptr},
#define ON_MESSAGE(msg, fn)                                                                        \
    {(msg),                                                                                        \
     0,                                                                                            \
     0,                                                                                            \
     nullptr,                                                                                      \
     nullptr,                                                                                      \
     nullptr,                                                                                      \
     static_cast<LRESULT (CCmdTarget::*)(WPARAM, LPARAM)>(                                         \
         static_cast<LRESULT (ThisClass::*)(WPARAM, LPARAM)>(&fn))},

#define ID_HELP 0xE146

// ---------------------------------------------------------------------------------------------
// Windows

class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

class CMenu {
public:
    HMENU m_hMenu = nullptr;
    BOOL AppendMenu(UINT nFlags, UINT nIDNewItem = 0, LPCTSTR lpszNewItem = nullptr); // backend
};

class CWnd : public CCmdTarget {
public:
    HWND m_hWnd = nullptr;

    CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;
    ~CWnd() override = default;

    HWND GetSafeHwnd() const { return m_hWnd; }

    // backend: the window operations the system's code uses.
    void SetWindowText(LPCTSTR lpszString);
    void GetWindowText(CString& rString) const;
    BOOL EnableWindow(BOOL bEnable = TRUE);
    BOOL IsWindowEnabled() const;
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    HWND GetDlgItemHandle(int nID) const;
    BOOL IsIconic() const;
    void GetClientRect(LPRECT lpRect) const;
    // The window's rectangle on the screen, and a screen point in the window's client area.
    void GetWindowRect(LPRECT lpRect) const;
    void ScreenToClient(LPPOINT lpPoint) const;
    // Places the window (a control: in its dialog's client area), in pixels.
    void MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE);
    // Gives the window the keyboard focus.
    void SetFocus();
    CMenu* GetSystemMenu(BOOL bRevert);
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);

    // Dispatch of one message through the message map; the backends deliver messages here.
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

protected:
    // Default processing of the message being dispatched (backend).
    LRESULT Default();
    // Commands that no map entry handles (the dialog's OK and Cancel).
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);

    struct CurrentMessage {
        UINT message = 0;
        WPARAM wParam = 0;
        LPARAM lParam = 0;
    };
    CurrentMessage m_currentMsg;
};

class CButton : public CWnd {
public:
    // Check boxes: BST_CHECKED or BST_UNCHECKED.
    int GetCheck() { return static_cast<int>(SendMessage(BM_GETCHECK)); }
    void SetCheck(int nCheck) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(nCheck)); }
};

class CStatic : public CWnd {
public:
    // The text's colour and the background behind it (backend), for a state that shows at a
    // glance; CLR_DEFAULT for either: the window's usual one.
    void SetColors(COLORREF crText, COLORREF crBack);
};

class CComboBox : public CWnd {
public:
    int GetCount() { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
    int GetCurSel() { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
    int SetCurSel(int nSelect) {
        return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(nSelect)));
    }
    int InsertString(int nIndex, LPCTSTR lpszString) {
        return static_cast<int>(SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(nIndex),
                                            reinterpret_cast<LPARAM>(lpszString)));
    }
    // The number of rows left, or CB_ERR for a row that does not exist.
    int DeleteString(UINT nIndex) {
        return static_cast<int>(SendMessage(CB_DELETESTRING, static_cast<WPARAM>(nIndex)));
    }
    void GetLBText(int nIndex, CString& rString);
};

class CProgressCtrl : public CWnd {
public:
    void SetRange(short nLower, short nUpper) {
        SendMessage(PBM_SETRANGE, 0, MAKELPARAM(nLower, nUpper));
    }
    int SetPos(int nPos) {
        return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(nPos)));
    }
    int GetPos() { return static_cast<int>(SendMessage(PBM_GETPOS)); }
};

// Tips shown while the mouse rests on a control, whether the control is enabled or not
// (backend: a tooltip window on Win32, the widgets' own tips on Qt). The tip window belongs to
// the dialog, as its controls do, and goes with it.
class CToolTipCtrl : public CWnd {
public:
    // Makes the tips for controls of pParentWnd, once its controls exist.
    BOOL Create(CWnd* pParentWnd);
    // Gives the control pWnd a tip; an empty text shows none.
    BOOL AddTool(CWnd* pWnd, LPCTSTR lpszText);
    void UpdateTipText(LPCTSTR lpszText, CWnd* pWnd);
};

class CPaintDC {
public:
    explicit CPaintDC(CWnd* pWnd); // backend
    ~CPaintDC();                   // backend
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON hIcon); // backend

    HDC m_hDC = nullptr;
    CWnd* m_pWnd;
    void* m_pState = nullptr; // the backend's painting state
};

#ifndef _WIN32
int GetSystemMetrics(int nIndex);   // backend (Win32 has its own)
BOOL GetCursorPos(LPPOINT lpPoint); // backend (Win32 has its own): the mouse, on the screen
#endif

// ---------------------------------------------------------------------------------------------
// Dialogs and data exchange

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr)
        : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd) {}

    virtual intptr_t DoModal(); // backend
    // A modeless window from the template, owned by pParentWnd (null: the main window), for a
    // window that works beside another one; it stays hidden (backend). DestroyWindow ends it.
    BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    void DestroyWindow(); // backend
    virtual BOOL OnInitDialog();
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    void EndDialog(int nResult); // backend
    // The push button that Enter clicks (backend).
    void SetDefID(UINT nID);

    UINT m_nIDHelp;

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual void OnOK();
    virtual void OnCancel();
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    CWnd* m_pParentWnd;
};

// The common dialog for choosing a file to open; the backend maps it to the native one. The
// filter is the usual "Name|pattern|...||" list.
class CFileDialog {
public:
    explicit CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt = nullptr,
                         LPCTSTR lpszFileName = nullptr, DWORD dwFlags = 0,
                         LPCTSTR lpszFilter = nullptr, CWnd* pParentWnd = nullptr)
        : m_bOpenFileDialog(bOpenFileDialog), m_strDefExt(lpszDefExt), m_strFileName(lpszFileName),
          m_dwFlags(dwFlags), m_strFilter(lpszFilter), m_pParentWnd(pParentWnd) {}

    intptr_t DoModal(); // backend: IDOK or IDCANCEL
    CString GetPathName() const { return m_strPathName; }

    BOOL m_bOpenFileDialog;
    CString m_strDefExt;
    CString m_strFileName;
    DWORD m_dwFlags;
    CString m_strFilter;
    CWnd* m_pParentWnd;
    CString m_strPathName;
};

// ---------------------------------------------------------------------------------------------
// Application

class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();
    HICON LoadIcon(UINT nIDResource) const; // backend
    BOOL Enable3dControlsStatic() { return TRUE; }
    void OnHelp() {}

    // Settings kept between runs under the application's name (backend: the registry on
    // Windows, an INI file of QSettings under ~/.config on Linux).
    CString GetProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszDefault = nullptr);
    BOOL WriteProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszValue);
    UINT GetProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nDefault);
    BOOL WriteProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nValue);

    CWnd* m_pMainWnd = nullptr;
    // The command line's arguments after the program's name (the entry point fills them).
    std::vector<CString> m_arguments;
    // The application title: the name given to the constructor, else the executable's name
    // without its extension.
    CString m_strAppName;

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;
};

CWinApp* AfxGetApp();
// The calling thread's main window: the one a thread chose for itself (a worker runs with its
// dialog as its main window), else the application's. Message boxes go to it.
CWnd* AfxGetMainWnd();
// Sets the calling thread's own main window (null: the application's again); returns the one it
// replaces.
CWnd* AfxSetThreadMainWnd(CWnd* pWnd);

// Gives the calling thread a main window for as long as it lives.
class CThreadMainWnd {
public:
    explicit CThreadMainWnd(CWnd* pWnd) : m_pPrevious(AfxSetThreadMainWnd(pWnd)) {}
    ~CThreadMainWnd() { AfxSetThreadMainWnd(m_pPrevious); }
    CThreadMainWnd(const CThreadMainWnd&) = delete;
    CThreadMainWnd& operator=(const CThreadMainWnd&) = delete;

private:
    CWnd* m_pPrevious;
};
// There are no ActiveX controls on any backend; kept so that the application reads as usual.
inline void AfxEnableControlContainer() {}

// Shows a modal message box owned by the calling thread's main window; the calling thread waits
// until the user closes it. The backends add the exclamation icon and use the application title as
// caption.
int AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0); // backend

// A windowed program's answer to its command line (--help, --version), before any window: on
// standard output; Windows: on the console the program was started from, else in a message box.
void AfxShowCommandLineText(LPCTSTR lpszText); // backend

// Closes the Yes/No questions that AfxMessageBox shows over pOwner, as if answered No: what they
// asked about no longer applies (say, the run they would stop has ended). Callable from any
// thread; when it returns, the questions are closed. Nothing happens when none is open.
void AfxWithdrawQuestion(const CWnd* pOwner); // backend

// A window may take the message boxes of the threads whose main window it is, instead of the
// user: the sink gets the text and the box's type and gives the answer at once, so that a window
// among many never waits on a box (a station channel's box becomes its row). Null removes it.
using AfxMessageBoxSink = std::function<int(const CString& text, UINT nType)>;
void AfxSetMessageBoxSink(CWnd* pWnd, AfxMessageBoxSink sink);
// The backends' message boxes ask this first: true, with the answer, when the calling thread's
// main window has a sink.
bool AfxRouteMessageBox(LPCTSTR lpszText, UINT nType, int& nAnswer);

// The user's documents folder with its trailing separator (Linux: ~/Documents when it exists,
// else the home folder); empty when unknown (OS part).
CString AfxGetDocumentsFolder();

// Loads a string of the application's string table; false (and an empty string) when missing.
BOOL AfxLoadString(UINT nID, CString& rString); // backend

// The application title: the name given to CWinApp, else the executable's file name without its
// extension. Message boxes carry it as their caption.
CString AfxGetAppTitle();

// The full path of the running executable, however long (OS part).
CString AfxGetModuleFileName();

// The folder of the running executable with its trailing separator, or empty when the path has
// no separator. The whole path is used, however long.
CString AfxGetModuleFolder(); // OS part

// ---------------------------------------------------------------------------------------------
// Worker threads

typedef UINT (*AFX_THREADPROC)(LPVOID);

class CWinThread {
public:
    CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam)
        : m_pfnThreadProc(pfnThreadProc), m_pThreadParams(pParam) {}
    AFX_THREADPROC m_pfnThreadProc;
    LPVOID m_pThreadParams;
    // The thread object deletes itself when the thread ends.
    BOOL m_bAutoDelete = TRUE;
};

// Starts pfnThreadProc(pParam) on a new thread at once; null when the thread cannot be created.
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam,
                           int nPriority = THREAD_PRIORITY_NORMAL, UINT nStackSize = 0,
                           DWORD dwCreateFlags = 0,
                           LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr); // OS part
