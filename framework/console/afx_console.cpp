// Console backend: windows are records of state, control calls change them and are recorded as
// events, message boxes print their text. There is no screen, so nothing waits for a user.
#include "afxconsole.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

// The record behind a window handle, for dialogs and controls alike. A dialog has pOwner set and a
// null pParent, while a control has pParent set and no owner. A dialog owns its controls through
// children, so their handles end when the dialog's record is destroyed.
struct ConsoleWindow {
    int nID = 0;
    ConsoleWindow* pParent = nullptr;
    CWnd* pOwner = nullptr; // the CWnd that receives this window's messages (dialogs only)
    CString text;
    bool bEnabled = true;
    int nPos = 0;
    int nLower = 0;
    int nUpper = 100;
    std::vector<CString> rows;
    int nCurSel = CB_ERR;
    HICON hIcon[2] = {nullptr, nullptr};
    // Set by EndDialog together with nResult; the modal loop tests it before each wait.
    bool bEnded = false;
    int nResult = 0;
    std::map<int, std::unique_ptr<ConsoleWindow>> children;
    std::unique_ptr<CMenu> pSysMenu;
    afxconsole::Observer observer; // dialogs only; empty: the process-wide observer
};

// items and ids run in parallel: entry i of one belongs to entry i of the other, so both must grow
// together.
struct ConsoleMenu {
    std::vector<std::pair<UINT, CString>> items; // (flags, text); MF_SEPARATOR has no text
    std::vector<UINT> ids;
};

struct ConsoleIcon {
    UINT nID;
};

// The handles the layer hands out point at these records.
ConsoleWindow* Wnd(HWND hWnd) {
    return reinterpret_cast<ConsoleWindow*>(hWnd);
}
HWND Handle(ConsoleWindow* pWnd) {
    return reinterpret_cast<HWND>(pWnd);
}
ConsoleMenu* Menu(HMENU hMenu) {
    return reinterpret_cast<ConsoleMenu*>(hMenu);
}

struct Posted {
    HWND hWnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// All the shared data of the backend, under three locks: mutex for windows, menus, icons, events
// and preset answers, queueMutex for the posted messages, questionMutex for the two question
// counters. The functions here take one of them at a time, so there is no locking order to keep;
// hold to that when adding code.
struct State {
    std::recursive_mutex mutex;
    std::vector<std::unique_ptr<ConsoleWindow>> dialogs;
    std::vector<std::unique_ptr<ConsoleMenu>> menus;
    std::map<UINT, std::unique_ptr<ConsoleIcon>> icons;
    std::deque<afxconsole::Event> events;
    afxconsole::Observer observer;
    int nYesNoAnswer = IDYES;
    int nFileDialogResult = IDCANCEL;
    CString strFileDialogPath;
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<Posted> queue;
    // Questions held open (kHoldQuestion) until withdrawn.
    std::mutex questionMutex;
    std::condition_variable questionChanged;
    int nHeldQuestions = 0;
    // Counts rounds of withdrawal and is not reset. A held question waits for it to differ from
    // the value it saw on entry.
    unsigned nWithdrawals = 0;
};

// The state is built on the first call, so it can be used from other static initialisers whatever
// their order.
State& S() {
    static State state;
    return state;
}

// Compares addresses and does not dereference hWnd, so a handle whose dialog is gone may be
// passed. Control handles give false, since just the dialogs are searched. The caller holds
// S().mutex.
bool IsLiveDialog(HWND hWnd) {
    for (const auto& dialog : S().dialogs) {
        if (Handle(dialog.get()) == hWnd) {
            return true;
        }
    }
    return false;
}

// The dialog a control belongs to (the window itself for a dialog).
HWND TopLevel(HWND hWnd) {
    ConsoleWindow* w = Wnd(hWnd);
    while (w != nullptr && w->pParent != nullptr) {
        w = w->pParent;
    }
    return Handle(w);
}

// Stores the event, dropping the oldest one above the limit, and then tells one observer: the
// dialog's own if it has one, otherwise the process-wide one. The observer is copied under the
// lock and called after it is released, so it may block or call back into this layer.
void Record(afxconsole::Event event) {
    afxconsole::Observer observer;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        S().events.push_back(event);
        if (S().events.size() > afxconsole::kMaxRecordedEvents) {
            S().events.pop_front();
        }
        observer = S().observer;
        // The liveness test must come before Wnd() is dereferenced, because the event may name a
        // dialog that has been destroyed meanwhile.
        if (event.hWnd != nullptr && IsLiveDialog(event.hWnd) && Wnd(event.hWnd)->observer) {
            observer = Wnd(event.hWnd)->observer;
        }
    }
    if (observer) {
        observer(event);
    } else if (event.kind == afxconsole::Event::MessageBox) {
        std::string text = event.text.Str();
        // printf adds a line end of its own, so one trailing newline is taken off: "Done\n" prints
        // as a single line.
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
}

HWND NewDialogWindow(CDialog& dlg) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto wnd = std::make_unique<ConsoleWindow>();
    wnd->pOwner = &dlg;
    // The handle is the record's heap address. Moving the unique_ptr into the vector, or the
    // vector growing later, does not change it.
    HWND hWnd = Handle(wnd.get());
    S().dialogs.push_back(std::move(wnd));
    return hWnd;
}

// Finds the owner under the lock but calls it without, so a handler can run for long, or a whole
// modal loop, without stopping other threads. A message with a null handle, a destroyed dialog or
// a control as its target is dropped.
void Deliver(const Posted& msg) {
    CWnd* owner = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        owner = msg.hWnd != nullptr && IsLiveDialog(msg.hWnd) ? Wnd(msg.hWnd)->pOwner : nullptr;
    }
    if (owner != nullptr) {
        owner->OnWndMsg(msg.message, msg.wParam, msg.lParam, nullptr);
    }
}

// The messages a control answers itself, one family each: true when the message is of the
// family, its answer in `result`. They run under S().mutex; the progress bar lets it go before
// it tells the observer, which must not run under it.
bool ProgressMessage(HWND hWnd, ConsoleWindow& w, std::unique_lock<std::recursive_mutex>& lock,
                     UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
    case PBM_SETRANGE:
        result = MAKELPARAM(w.nLower, w.nUpper);
        // Each half of lParam is read as a signed 16-bit number, so a low word of 0xFFFF is a
        // lower limit of -1. The previous limits have already been packed into the result.
        w.nLower = static_cast<short>(LOWORD(lParam));
        w.nUpper = static_cast<short>(HIWORD(lParam));
        lock.unlock();
        Record({afxconsole::Event::Range, w.nID, CString(), w.nLower, w.nUpper, TopLevel(hWnd)});
        return true;
    case PBM_SETPOS: {
        result = w.nPos;
        int pos = static_cast<int>(wParam);
        // The position is clamped to the range: 150 with limits 0 and 100 is stored and reported
        // as 100. The sender gets the previous position back.
        pos = pos < w.nLower ? w.nLower : (pos > w.nUpper ? w.nUpper : pos);
        w.nPos = pos;
        lock.unlock();
        Record({afxconsole::Event::Position, w.nID, CString(), pos, 0, TopLevel(hWnd)});
        return true;
    }
    case PBM_GETPOS:
        result = w.nPos;
        return true;
    default:
        return false;
    }
}

// A row out of range, -1 included, clears the selection but leaves the text as it was. A valid row
// also copies its text into the window text, where GetWindowText finds it.
LRESULT ComboSetCurSel(ConsoleWindow& w, int row) {
    if (row < 0 || row >= static_cast<int>(w.rows.size())) {
        w.nCurSel = CB_ERR;
        return CB_ERR;
    }
    w.nCurSel = row;
    w.text = w.rows[static_cast<size_t>(row)];
    return row;
}

LRESULT ComboInsert(ConsoleWindow& w, int row, LPCTSTR text) {
    if (row < 0 || row > static_cast<int>(w.rows.size())) {
        // A row out of range, such as -1, means append. The row really used is returned.
        row = static_cast<int>(w.rows.size());
    }
    w.rows.insert(w.rows.begin() + row, CString(text));
    // Keeps the selection on the same entry: with row 2 selected, an insert at row 1 moves it to
    // 3. With nothing selected, nCurSel is negative and stays below any row.
    if (w.nCurSel >= row) {
        ++w.nCurSel;
    }
    return row;
}

LRESULT ComboDelete(ConsoleWindow& w, int row) {
    if (row < 0 || row >= static_cast<int>(w.rows.size())) {
        return CB_ERR;
    }
    w.rows.erase(w.rows.begin() + row);
    // As in Windows: deleting the selected row leaves none selected, the text stays.
    if (w.nCurSel == row) {
        w.nCurSel = CB_ERR;
    } else if (w.nCurSel > row) {
        // The rows after the deleted one move up: with row 2 of three selected, deleting row 0
        // makes the selection 1 and returns a count of 2.
        --w.nCurSel;
    }
    return static_cast<LRESULT>(w.rows.size());
}

// A row's length; with `copy`, also its text and the terminating zero into `to`.
LRESULT ComboRowText(const ConsoleWindow& w, int row, bool copy, char* to) {
    if (row < 0 || row >= static_cast<int>(w.rows.size())) {
        return CB_ERR;
    }
    const CString& text = w.rows[static_cast<size_t>(row)];
    if (copy) {
        // No buffer size is passed, so the caller must provide one char more than CB_GETLBTEXTLEN
        // reports: "abc" has length 3 and writes 4.
        std::copy(text.Str().c_str(), text.Str().c_str() + text.GetLength() + 1, to);
    }
    return text.GetLength();
}

bool ComboMessage(ConsoleWindow& w, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    const int row = static_cast<int>(wParam);
    switch (message) {
    case CB_GETCOUNT:
        result = static_cast<LRESULT>(w.rows.size());
        return true;
    case CB_GETCURSEL:
        result = w.nCurSel;
        return true;
    case CB_SETCURSEL:
        result = ComboSetCurSel(w, row);
        return true;
    case CB_INSERTSTRING:
        result = ComboInsert(w, row, reinterpret_cast<LPCTSTR>(lParam));
        return true;
    case CB_DELETESTRING:
        result = ComboDelete(w, row);
        return true;
    case CB_GETLBTEXTLEN:
        result = ComboRowText(w, row, false, nullptr);
        return true;
    case CB_GETLBTEXT:
        result = ComboRowText(w, row, true, reinterpret_cast<char*>(lParam));
        return true;
    default:
        return false;
    }
}

bool IconMessage(ConsoleWindow& w, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
    case WM_SETICON: {
        const size_t slot = wParam == ICON_BIG ? 1 : 0;
        // The sender gets the icon that was in the slot before. The handle is just stored here,
        // without taking ownership.
        result = reinterpret_cast<LRESULT>(w.hIcon[slot]);
        w.hIcon[slot] = reinterpret_cast<HICON>(lParam);
        return true;
    }
    case WM_ICONERASEBKGND:
        result = 0;
        return true;
    default:
        return false;
    }
}

} // namespace

namespace afxconsole {

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<Event> Events() {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    return std::vector<Event>(S().events.begin(), S().events.end());
}

void ClearEvents() {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().events.clear();
}

void SetObserver(Observer observer) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().observer = std::move(observer);
}

// Works only once the dialog has a window, as the observer is stored in its record and goes with
// it. An empty observer brings the process-wide one back.
void SetWindowObserver(CWnd& dialog, Observer observer) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (dialog.m_hWnd != nullptr && IsLiveDialog(dialog.m_hWnd)) {
        Wnd(dialog.m_hWnd)->observer = std::move(observer);
    }
}

void SetYesNoAnswer(int nAnswer) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().nYesNoAnswer = nAnswer;
}

void SetFileDialogAnswer(int nResult, const CString& strPath) {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().nFileDialogResult = nResult;
    S().strFileDialogPath = strPath;
}

// Creates the window if there is none yet, but runs OnInitDialog on each call. That happens
// without the lock, and its answer is what the caller gets.
BOOL CreateDialogWindow(CDialog& dlg) {
    if (dlg.m_hWnd == nullptr) {
        dlg.m_hWnd = NewDialogWindow(dlg);
    }
    return dlg.OnInitDialog();
}

void DestroyDialogWindow(CDialog& dlg) {
    HWND hWnd = dlg.m_hWnd;
    if (hWnd == nullptr) {
        return;
    }
    // Cleared first, so that calls made through the dialog from here on find no window and return
    // early.
    dlg.m_hWnd = nullptr;
    {
        std::lock_guard<std::mutex> lock(S().queueMutex);
        auto& queue = S().queue;
        // Messages still queued for this window must go too: a later dialog's record could get the
        // same address and would then receive them.
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [hWnd](const Posted& p) { return p.hWnd == hWnd; }),
                    queue.end());
    }
    // Declared before the lock so that it is destroyed after it. The record, its controls and its
    // observer are therefore torn down with the mutex already released.
    std::unique_ptr<ConsoleWindow> gone;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto& dialogs = S().dialogs;
    for (auto it = dialogs.begin(); it != dialogs.end(); ++it) {
        if (Handle(it->get()) == hWnd) {
            gone = std::move(*it);
            dialogs.erase(it);
            break;
        }
    }
}

int PumpMessages(std::chrono::milliseconds wait) {
    int delivered = 0;
    for (;;) {
        Posted msg{};
        {
            std::unique_lock<std::mutex> lock(S().queueMutex);
            // Just the first message is waited for. After that the queue is drained without
            // waiting, including messages that handlers post meanwhile, and the number taken is
            // returned, 0 on a timeout.
            if (delivered == 0) {
                S().queueChanged.wait_for(lock, wait, [] { return !S().queue.empty(); });
            }
            if (S().queue.empty()) {
                return delivered;
            }
            msg = S().queue.front();
            S().queue.pop_front();
        }
        // Called with queueMutex released: it is not recursive, and a handler that posts a message
        // would otherwise lock up.
        Deliver(msg);
        ++delivered;
    }
}

} // namespace afxconsole

// ---------------------------------------------------------------------------------------------
// CWnd

void CWnd::SetWindowText(LPCTSTR lpszString) {
    if (m_hWnd == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        Wnd(m_hWnd)->text = lpszString;
    }
    // Recorded after the block has released the mutex, since an observer must not run under it.
    Record(
        {afxconsole::Event::Text, Wnd(m_hWnd)->nID, CString(lpszString), 0, 0, TopLevel(m_hWnd)});
}

void CWnd::GetWindowText(CString& rString) const {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    rString = m_hWnd != nullptr ? Wnd(m_hWnd)->text : CString();
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
    if (m_hWnd == nullptr) {
        return FALSE;
    }
    bool wasDisabled = false;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        wasDisabled = !Wnd(m_hWnd)->bEnabled;
        Wnd(m_hWnd)->bEnabled = bEnable != FALSE;
    }
    Record({afxconsole::Event::Enable, Wnd(m_hWnd)->nID, CString(), bEnable != FALSE ? 1 : 0, 0,
            TopLevel(m_hWnd)});
    // As in Windows, the answer tells whether the window was disabled before the call, not whether
    // the call succeeded. The event is recorded even when the state did not change.
    return wasDisabled ? TRUE : FALSE;
}

BOOL CWnd::IsWindowEnabled() const {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    return m_hWnd != nullptr && Wnd(m_hWnd)->bEnabled ? TRUE : FALSE;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_hWnd == nullptr) {
        return 0;
    }
    std::unique_lock<std::recursive_mutex> lock(S().mutex);
    // The families are tried in turn, and the first that knows the message answers it. Such
    // messages do not reach the owner's message map, even when sent to a dialog.
    ConsoleWindow& w = *Wnd(m_hWnd);
    LRESULT result = 0;
    if (ProgressMessage(m_hWnd, w, lock, message, wParam, lParam, result) ||
        ComboMessage(w, message, wParam, lParam, result) ||
        IconMessage(w, message, wParam, lParam, result)) {
        return result;
    }
    // Anything else goes to the window's own message map, as a sent message does.
    CWnd* owner = w.pOwner;
    // The handler runs without the lock, so other threads can use their windows during it. A
    // control has no owner, so a message it does not know returns 0.
    lock.unlock();
    if (owner != nullptr) {
        owner->OnWndMsg(message, wParam, lParam, &result);
    }
    return result;
}

// Only queues the message. It is handled later by the thread that runs DoModal or PumpMessages, so
// anything lParam points to must live until then.
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_hWnd == nullptr) {
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(S().queueMutex);
        S().queue.push_back({m_hWnd, message, wParam, lParam});
    }
    S().queueChanged.notify_all();
    return TRUE;
}

HWND CWnd::GetDlgItemHandle(int nID) const {
    if (m_hWnd == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // There is no dialog template to look the control up in: the first request for an ID creates
    // its record, and later ones return the same handle. An unknown ID therefore does not fail.
    auto& child = Wnd(m_hWnd)->children[nID];
    if (!child) {
        child = std::make_unique<ConsoleWindow>();
        child->nID = nID;
        child->pParent = Wnd(m_hWnd);
    }
    return Handle(child.get());
}

BOOL CWnd::IsIconic() const {
    return FALSE;
}

void CWnd::GetClientRect(LPRECT lpRect) const {
    *lpRect = RECT{0, 0, 0, 0};
}

CMenu* CWnd::GetSystemMenu(BOOL) {
    if (m_hWnd == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Made on first use. The window owns the CMenu, while the record behind it belongs to
    // S().menus and outlives the window.
    if (!Wnd(m_hWnd)->pSysMenu) {
        Wnd(m_hWnd)->pSysMenu = std::make_unique<CMenu>();
        S().menus.push_back(std::make_unique<ConsoleMenu>());
        Wnd(m_hWnd)->pSysMenu->m_hMenu = reinterpret_cast<HMENU>(S().menus.back().get());
    }
    return Wnd(m_hWnd)->pSysMenu.get();
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

LRESULT CWnd::Default() {
    return 0;
}

BOOL CMenu::AppendMenu(UINT nFlags, UINT nIDNewItem, LPCTSTR lpszNewItem) {
    if (m_hMenu == nullptr) {
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    Menu(m_hMenu)->items.emplace_back(nFlags, CString(lpszNewItem));
    Menu(m_hMenu)->ids.push_back(nIDNewItem);
    return TRUE;
}

CPaintDC::CPaintDC(CWnd* pWnd) : m_pWnd(pWnd) {}
CPaintDC::~CPaintDC() = default;
BOOL CPaintDC::DrawIcon(int, int, HICON hIcon) {
    return hIcon != nullptr ? TRUE : FALSE;
}

#ifndef _WIN32
// Windows has its own; elsewhere the standard icon size.
int GetSystemMetrics(int nIndex) {
    return nIndex == SM_CXICON || nIndex == SM_CYICON ? 32 : 0;
}
#endif

// ---------------------------------------------------------------------------------------------
// Dialogs: the modal loop handles posted messages until the dialog ends.

intptr_t CDialog::DoModal() {
    // A FALSE from OnInitDialog gives -1 before any message is taken.
    if (!afxconsole::CreateDialogWindow(*this)) {
        return -1;
    }
    HWND self = m_hWnd;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(S().mutex);
            // Tested before waiting, so a dialog that ends itself in OnInitDialog returns without
            // needing a message.
            if (Wnd(self)->bEnded) {
                break;
            }
        }
        Posted msg{};
        {
            std::unique_lock<std::mutex> lock(S().queueMutex);
            S().queueChanged.wait(lock, [] { return !S().queue.empty(); });
            msg = S().queue.front();
            S().queue.pop_front();
        }
        // The queue is shared, so a nested modal loop also delivers messages meant for the other
        // dialogs.
        Deliver(msg);
    }
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    return Wnd(self)->nResult;
}

void CDialog::EndDialog(int nResult) {
    if (m_hWnd == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // The flag and result are set before the wake-up is queued, so the loop finds them when it
        // wakes. Deliver ignores the wake-up message itself, as its handle is null.
        Wnd(m_hWnd)->bEnded = true;
        Wnd(m_hWnd)->nResult = nResult;
    }
    // Wake the modal loop so that it sees the end.
    std::lock_guard<std::mutex> lock(S().queueMutex);
    S().queue.push_back({nullptr, 0, 0, 0});
    S().queueChanged.notify_all();
}

intptr_t CFileDialog::DoModal() {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // Answers at once with the preset result. The path is filled in for IDOK alone; any other
    // answer leaves m_strPathName as it was.
    if (S().nFileDialogResult == IDOK) {
        m_strPathName = S().strFileDialogPath;
    }
    return S().nFileDialogResult;
}

// ---------------------------------------------------------------------------------------------
// Application services

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // The same ID gives the same handle each time. No resource is looked up, and the records stay
    // for the life of the process.
    auto& icon = S().icons[nIDResource];
    if (!icon) {
        icon = std::make_unique<ConsoleIcon>();
        icon->nID = nIDResource;
    }
    return reinterpret_cast<HICON>(icon.get());
}

int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT) {
    int nAnswer = IDOK;
    // A box answered by the routing is neither recorded nor printed here.
    if (AfxRouteMessageBox(lpszText, nType, nAnswer)) {
        return nAnswer;
    }
    const CWnd* pMain = AfxGetMainWnd();
    Record({afxconsole::Event::MessageBox, 0, CString(lpszText), 0, 0,
            pMain != nullptr ? pMain->m_hWnd : nullptr});
    // The low four bits hold the button set: MB_YESNO | MB_ICONQUESTION is 0x24, which masks to 4,
    // MB_YESNO. Any other set, MB_OKCANCEL included, is answered with IDOK.
    if ((nType & 0x0F) != MB_YESNO) {
        return IDOK;
    }
    int answer = IDYES;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        answer = S().nYesNoAnswer;
    }
    if (answer != afxconsole::kHoldQuestion) {
        return answer;
    }
    // Held open, as a user who has not answered yet, until the question is withdrawn.
    std::unique_lock<std::mutex> lock(S().questionMutex);
    // Comparing with the value on entry ties the question to the next withdrawal: one that enters
    // at 3 is released when the counter reaches 4, and one that enters later at 4 needs 5. A plain
    // flag would have to be reset between the two.
    const unsigned withdrawals = S().nWithdrawals;
    ++S().nHeldQuestions;
    S().questionChanged.notify_all();
    S().questionChanged.wait(lock, [withdrawals] { return S().nWithdrawals != withdrawals; });
    --S().nHeldQuestions;
    // Wakes AfxWithdrawQuestion, which waits for the count to fall to zero.
    S().questionChanged.notify_all();
    return IDNO;
}

// The console's windows are not told apart here: every held question is withdrawn.
void AfxWithdrawQuestion(const CWnd*) {
    std::unique_lock<std::mutex> lock(S().questionMutex);
    // With nothing held the counter is left alone, so a withdrawal does not carry over to a
    // question asked later.
    if (S().nHeldQuestions == 0) {
        return;
    }
    ++S().nWithdrawals;
    S().questionChanged.notify_all();
    // Returns after the held questions have stopped waiting. The wait lets go of the mutex, which
    // they need to lower the count.
    S().questionChanged.wait(lock, [] { return S().nHeldQuestions == 0; });
}

namespace afxconsole {

// The count rises under the same lock under which a question notes nWithdrawals, so a question
// counted here will be released by the next withdrawal.
int HeldQuestions() {
    std::lock_guard<std::mutex> lock(S().questionMutex);
    return S().nHeldQuestions;
}

} // namespace afxconsole
