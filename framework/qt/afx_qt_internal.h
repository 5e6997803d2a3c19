// What the pieces of the Qt 6 Widgets backend share among themselves and show nobody else: the
// hand-off of calls to the GUI thread, the table of windows behind the handles, and the dialog
// window that a template becomes.
#pragma once

#include "afxqt.h"

#include "afxres.h"

#include <QCoreApplication>
#include <QDialog>
#include <QIcon>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

struct HMENU__ {
    struct Item {
        UINT nFlags;
        UINT nID;
        CString text;
    };
    std::vector<Item> items;
};

struct HICON__ {
    QIcon icon;
};

namespace afxqt::detail {

constexpr int kIconSize = 32; // pixels, the size a dialog shows its icons in

// ---------------------------------------------------------------------------------------------
// Threads

// The hand-off of calls and messages from other threads to the GUI thread is made with our own
// mutex and condition variables rather than Qt's blocking connection, so that a thread checker
// sees it: a call is posted under this mutex, and the GUI thread takes the mutex before it
// touches anything the call carries.
std::mutex& HandOff();

// A call carried to the GUI thread, whose caller waits. The caller is released, under the
// hand-off mutex, when the posted call has run or, should the event never be delivered (the
// application going away), when it is destroyed unrun, as Qt's blocking connection does.
class GuiCall {
public:
    // Travels with the posted call; its last owner releases the caller.
    class Ticket {
    public:
        explicit Ticket(GuiCall& call) : m_call(call) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            std::lock_guard<std::mutex> lock(HandOff());
            m_call.m_bDone = true;
            m_call.m_done.notify_all();
        }

    private:
        GuiCall& m_call;
    };

    template <class G> void RunAndWait(QCoreApplication* app, G& g) {
        auto ticket = std::make_shared<Ticket>(*this);
        {
            std::lock_guard<std::mutex> posting(HandOff());
            QMetaObject::invokeMethod(
                app,
                [&g, ticket] {
                    { std::lock_guard<std::mutex> received(HandOff()); }
                    g();
                },
                Qt::QueuedConnection);
        }
        ticket.reset();
        std::unique_lock<std::mutex> lock(HandOff());
        m_done.wait(lock, [this] { return m_bDone; });
    }

private:
    std::condition_variable m_done;
    bool m_bDone = false;
};

// Runs f on the GUI thread and returns its result; from another thread the caller waits until
// the GUI thread has run it.
template <class F> auto OnGui(F&& f) -> decltype(f()) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        return f();
    }
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        auto call = [&f] { f(); };
        GuiCall().RunAndWait(app, call);
    } else {
        R result{};
        auto call = [&f, &result] { result = f(); };
        GuiCall().RunAndWait(app, call);
        return result;
    }
}

QString ToQ(const CString& s);
CString FromQ(const QString& s);

// ---------------------------------------------------------------------------------------------
// Windows: handles are numbers that are never reused, so a handle kept after its window was
// destroyed finds nothing instead of another window.

enum class Kind {
    Dialog,
    PushButton,
    CheckBox,
    GroupBox,
    Text,
    Icon,
    Edit,
    Combo,
    Progress,
    Other
};

struct Window {
    QPointer<QWidget> widget;
    std::unique_ptr<QWidget> owned; // dialogs: the window itself (controls belong to it)
    Kind kind = Kind::Other;
    int nID = 0;
    DWORD dwStyle = 0;
    CWnd* pOwner = nullptr; // dialogs: the CWnd whose message map gets the window's messages
    HWND hParent = nullptr;
    std::vector<HWND> children;
    CString text; // the window text of controls that do not show one (the progress bar)
    HICON hIcon[2] = {nullptr, nullptr};
    HMENU__ sysMenu;
    CMenu sysMenuObject;
};

struct State {
    std::map<HWND, std::unique_ptr<Window>> windows; // GUI thread only
    std::uintptr_t nNextHandle = 0x10000;
    // Made on the GUI thread, then read from any thread (a loader's dialog made by a worker):
    // under iconMutex.
    std::mutex iconMutex;
    std::map<UINT, std::unique_ptr<HICON__>> icons;
    // The control that lost the focus by being disabled; it gets it back when enabled again.
    QPointer<QWidget> focusParkedOn;
    // The Yes/No questions that are open, with the window they were asked over (GUI thread only).
    std::vector<std::pair<HWND, QPointer<QMessageBox>>> questions;
};

// How many Yes/No questions are open; read by any thread, changed on the GUI thread.
extern std::atomic<int> g_nOpenQuestions;

State& S();
Window* Find(HWND hWnd);
HWND NewWindow(std::unique_ptr<Window> window);

// Delivers a message to the message map of the window's owner; what the map does not handle
// gets the default processing.
LRESULT Dispatch(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
// What a window does with a message that its message map leaves alone.
LRESULT DefaultProcessing(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

QWidget* MainWidget();

// ---------------------------------------------------------------------------------------------
// The dialog window

class CAfxDialog : public QDialog {
public:
    CAfxDialog(HWND hWnd, DWORD dwStyle, QWidget* parent, Qt::WindowFlags flags);

    bool m_bEnded = false;
    int m_nResult = IDCANCEL;
    std::optional<QPainter> m_painter; // the paint context of the WM_PAINT being handled

    void DefaultPaint();
    bool IsPainting() const { return m_pPaintEvent != nullptr; }

    // The window's menu: the usual window commands, then what the application appended. A
    // chosen entry arrives as WM_SYSCOMMAND, as from a system menu.
    void ShowSystemMenu(const QPoint& globalPos);

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    HWND m_hWnd;
    DWORD m_dwStyle;
    QPaintEvent* m_pPaintEvent = nullptr;
    bool m_bPlaced = false;
};

CAfxDialog* DialogOf(HWND hWnd);
const AFX_DLGTEMPLATE* FindTemplate(UINT nID);

// One control of a template as a widget on the dialog.
std::unique_ptr<Window> CreateControl(const AFX_DLGITEM& item, QWidget* dialog, BaseUnits units);
// What the controls do when the user works them: a click is the parent's WM_COMMAND, and so is
// the opening of a combo box's list (before it shows, so that the list can still change).
void ConnectControl(HWND hDialog, HWND hControl, const Window& control);
// The window is placed in the middle of its owner, or of the screen's work area when it has
// no visible owner.
void Centre(QDialog* dialog);
QWidget* FirstTabStop(const Window& dialog);

} // namespace afxqt::detail
