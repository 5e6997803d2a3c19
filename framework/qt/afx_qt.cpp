// Qt 6 Widgets backend: dialogs built from the application's templates, controls as widgets,
// message boxes and the file dialog as Qt's. Every window lives on the GUI thread; a call from
// any other thread is carried there and waited for, as a sent message is on Windows.
#include "afxqt.h"

#include "afxres.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QAbstractItemView>
#include <QComboBox>
#include <QScrollBar>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QResizeEvent>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QThread>
#include <QTreeView>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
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

namespace {

constexpr int kIconSize = 32;              // pixels, the size a dialog shows its icons in
constexpr QSize kFileDialogSize{760, 440}; // pixels: room for a name beside size, type and date

// ---------------------------------------------------------------------------------------------
// Threads

// The hand-off of calls and messages from other threads to the GUI thread is made with our own
// mutex and condition variables rather than Qt's blocking connection, so that a thread checker
// sees it: a call is posted under this mutex, and the GUI thread takes the mutex before it
// touches anything the call carries.
std::mutex& HandOff() {
    static std::mutex mutex;
    return mutex;
}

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

QString ToQ(const CString& s) {
    return QString::fromLocal8Bit(s.Str().c_str(), s.GetLength());
}

CString FromQ(const QString& s) {
    return CString(s.toLocal8Bit().toStdString());
}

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

class CAfxDialog;
void Centre(QDialog* dialog);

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
std::atomic<int> g_nOpenQuestions{0};

State& S() {
    static State state;
    return state;
}

Window* Find(HWND hWnd) {
    const auto it = S().windows.find(hWnd);
    return it != S().windows.end() && it->second->widget != nullptr ? it->second.get() : nullptr;
}

HWND NewWindow(std::unique_ptr<Window> window) {
    HWND hWnd = reinterpret_cast<HWND>(S().nNextHandle++);
    window->sysMenuObject.m_hMenu = &window->sysMenu;
    S().windows[hWnd] = std::move(window);
    return hWnd;
}

LRESULT DefaultProcessing(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Delivers a message to the message map of the window's owner; what the map does not handle
// gets the default processing.
LRESULT Dispatch(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(hWnd);
    if (w == nullptr || w->pOwner == nullptr) {
        return 0;
    }
    LRESULT result = 0;
    if (!w->pOwner->OnWndMsg(message, wParam, lParam, &result)) {
        result = DefaultProcessing(hWnd, message, wParam, lParam);
    }
    return result;
}

QWidget* MainWidget() {
    const CWnd* main = AfxGetMainWnd();
    return main != nullptr ? afxqt::WidgetOf(main->m_hWnd) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The dialog window

// A combo box that tells its dialog when its list is about to open.
class CAfxComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;
    void showPopup() override {
        if (m_onDropDown) {
            m_onDropDown();
        }
        // The list is at least as wide as its longest row (a port with its adapter's name);
        // the box itself keeps its size.
        view()->setMinimumWidth(view()->sizeHintForColumn(0) +
                                view()->verticalScrollBar()->sizeHint().width());
        QComboBox::showPopup();
    }
    std::function<void()> m_onDropDown;
};

class CAfxDialog : public QDialog {
public:
    CAfxDialog(HWND hWnd, DWORD dwStyle, QWidget* parent, Qt::WindowFlags flags)
        : QDialog(parent, flags), m_hWnd(hWnd), m_dwStyle(dwStyle) {
        // The system menu's keyboard access, as on Windows.
        auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
        connect(shortcut, &QShortcut::activated, this,
                [this] { ShowSystemMenu(mapToGlobal(QPoint(0, 0))); });
    }

    bool m_bEnded = false;
    int m_nResult = IDCANCEL;
    std::optional<QPainter> m_painter; // the paint context of the WM_PAINT being handled

    void DefaultPaint() {
        if (m_pPaintEvent != nullptr) {
            QDialog::paintEvent(m_pPaintEvent);
        }
    }
    bool IsPainting() const { return m_pPaintEvent != nullptr; }

    // The window's menu: the usual window commands, then what the application appended. A
    // chosen entry arrives as WM_SYSCOMMAND, as from a system menu.
    void ShowSystemMenu(const QPoint& globalPos) {
        if ((m_dwStyle & WS_SYSMENU) == 0) {
            return;
        }
        const Window* w = Find(m_hWnd);
        if (w == nullptr) {
            return;
        }
        QMenu menu(this);
        if ((m_dwStyle & WS_MINIMIZEBOX) != 0 && (m_dwStyle & WS_CHILD) == 0) {
            menu.addAction(QStringLiteral("Mi&nimize"))->setData(SC_MINIMIZE);
        }
        QAction* close = menu.addAction(QStringLiteral("&Close"));
        close->setData(SC_CLOSE);
        close->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
        for (const HMENU__::Item& item : w->sysMenu.items) {
            if ((item.nFlags & MF_SEPARATOR) != 0) {
                menu.addSeparator();
            } else {
                menu.addAction(ToQ(item.text))->setData(item.nID);
            }
        }
        const QAction* chosen = menu.exec(globalPos);
        if (chosen != nullptr) {
            const QPoint local = mapFromGlobal(globalPos);
            Dispatch(m_hWnd, WM_SYSCOMMAND, static_cast<WPARAM>(chosen->data().toUInt()),
                     MAKELPARAM(local.x(), local.y()));
        }
    }

protected:
    // Esc: the dialog's cancel command.
    void reject() override { Dispatch(m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); }
    // The close box: the system command, whose default is the cancel command. The window goes
    // only through EndDialog.
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        Dispatch(m_hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    void contextMenuEvent(QContextMenuEvent* event) override { ShowSystemMenu(event->globalPos()); }
    // A window with a sizing frame tells its new client size, as WM_SIZE does.
    void resizeEvent(QResizeEvent* event) override {
        QDialog::resizeEvent(event);
        if ((m_dwStyle & WS_THICKFRAME) != 0) {
            Dispatch(m_hWnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(width(), height()));
        }
    }
    // Centred when it first shows, once its frame is known.
    void showEvent(QShowEvent* event) override {
        if (!m_bPlaced) {
            m_bPlaced = true;
            Centre(this);
        }
        QDialog::showEvent(event);
    }
    void paintEvent(QPaintEvent* event) override {
        const Window* w = Find(m_hWnd);
        if (w == nullptr || w->pOwner == nullptr) {
            QDialog::paintEvent(event);
            return;
        }
        m_pPaintEvent = event;
        LRESULT result = 0;
        const BOOL handled = w->pOwner->OnWndMsg(WM_PAINT, 0, 0, &result);
        m_painter.reset();
        m_pPaintEvent = nullptr;
        if (!handled) {
            QDialog::paintEvent(event);
        }
    }

private:
    HWND m_hWnd;
    DWORD m_dwStyle;
    QPaintEvent* m_pPaintEvent = nullptr;
    bool m_bPlaced = false;
};

CAfxDialog* DialogOf(HWND hWnd) {
    Window* w = Find(hWnd);
    return w != nullptr && w->kind == Kind::Dialog ? static_cast<CAfxDialog*>(w->widget.data())
                                                   : nullptr;
}

const AFX_DLGTEMPLATE* FindTemplate(UINT nID) {
    for (const AFX_DLGTEMPLATE* t = afxDialogTable; t->nID != 0; ++t) {
        if (t->nID == nID) {
            return t;
        }
    }
    return nullptr;
}

bool ClassIs(const char* lpszClass, const char* name) {
    return lpszClass != nullptr &&
           QString::fromLatin1(lpszClass).compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// One control of a template as a widget on the dialog.
std::unique_ptr<Window> CreateControl(const AFX_DLGITEM& item, QWidget* dialog,
                                      afxqt::BaseUnits units) {
    auto w = std::make_unique<Window>();
    w->nID = item.nID;
    w->dwStyle = item.dwStyle;
    w->text = item.lpszText;
    const QString text = ToQ(CString(item.lpszText));
    QRect rect = afxqt::MapDialogRect(item.x, item.y, item.cx, item.cy, units);
    const bool tabStop = (item.dwStyle & WS_TABSTOP) != 0;
    QWidget* widget = nullptr;

    if (ClassIs(item.lpszClass, "BUTTON") && (item.dwStyle & BS_TYPEMASK) == BS_GROUPBOX) {
        widget = new QGroupBox(text, dialog);
        w->kind = Kind::GroupBox;
    } else if (ClassIs(item.lpszClass, "BUTTON") &&
               (item.dwStyle & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
        widget = new QCheckBox(text, dialog);
        w->kind = Kind::CheckBox;
    } else if (ClassIs(item.lpszClass, "BUTTON")) {
        auto* button = new QPushButton(text, dialog);
        button->setDefault((item.dwStyle & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
        widget = button;
        w->kind = Kind::PushButton;
    } else if (ClassIs(item.lpszClass, "STATIC") && (item.dwStyle & SS_TYPEMASK) == SS_ICON) {
        auto* label = new QLabel(dialog);
        if (const HICON hIcon =
                AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(item.nIconID) : nullptr) {
            label->setPixmap(hIcon->icon.pixmap(kIconSize, kIconSize));
        }
        // An icon static takes the size of its icon, whatever the template says.
        rect.setSize(QSize(kIconSize, kIconSize));
        widget = label;
        w->kind = Kind::Icon;
    } else if (ClassIs(item.lpszClass, "STATIC")) {
        auto* label = new QLabel(text, dialog);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setWordWrap(true);
        widget = label;
        w->kind = Kind::Text;
    } else if (ClassIs(item.lpszClass, "EDIT")) {
        auto* edit = new QLineEdit(text, dialog);
        edit->setFrame((item.dwStyle & WS_BORDER) != 0);
        widget = edit;
        w->kind = Kind::Edit;
    } else if (ClassIs(item.lpszClass, "COMBOBOX")) {
        auto* combo = new CAfxComboBox(dialog);
        combo->setEditable((item.dwStyle & 0x3u) == CBS_DROPDOWN);
        if (combo->isEditable()) {
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->setCompleter(nullptr);
            // Typing over the text leaves no row selected, as in a Windows drop-down combo box.
            QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, combo,
                             [combo](const QString& typed) {
                                 const int cursor = combo->lineEdit()->cursorPosition();
                                 const QSignalBlocker block(combo);
                                 combo->setCurrentIndex(-1);
                                 combo->lineEdit()->setText(typed);
                                 combo->lineEdit()->setCursorPosition(cursor);
                             });
        }
        // The template's height includes the dropped list; the closed box is one line high.
        const int rowHeight = QFontMetrics(dialog->font()).height();
        combo->setMaxVisibleItems(qMax(1, (rect.height() / qMax(1, rowHeight)) - 1));
        rect.setHeight(qMin(rect.height(), combo->sizeHint().height()));
        widget = combo;
        w->kind = Kind::Combo;
    } else if (ClassIs(item.lpszClass, "msctls_progress32")) {
        auto* bar = new QProgressBar(dialog);
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        widget = bar;
        w->kind = Kind::Progress;
    } else {
        widget = new QWidget(dialog);
        w->kind = Kind::Other;
    }

    switch (w->kind) {
    case Kind::PushButton:
    case Kind::CheckBox:
    case Kind::Edit:
    case Kind::Combo:
        widget->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
        break;
    default:
        widget->setFocusPolicy(Qt::NoFocus);
        break;
    }
    widget->setGeometry(rect);
    widget->setVisible((item.dwStyle & WS_VISIBLE) != 0);
    w->widget = widget;
    return w;
}

// What the controls do when the user works them: a click is the parent's WM_COMMAND, and so is
// the opening of a combo box's list (before it shows, so that the list can still change).
void ConnectControl(HWND hDialog, HWND hControl, const Window& control) {
    const int nID = control.nID;
    if (control.kind == Kind::Combo) {
        static_cast<CAfxComboBox*>(control.widget.data())->m_onDropDown = [hDialog, hControl, nID] {
            Dispatch(hDialog, WM_COMMAND, MAKEWPARAM(nID, CBN_DROPDOWN),
                     reinterpret_cast<LPARAM>(hControl));
        };
        return;
    }
    if (control.kind != Kind::PushButton && control.kind != Kind::CheckBox) {
        return;
    }
    auto* button = static_cast<QAbstractButton*>(control.widget.data());
    QObject::connect(button, &QAbstractButton::clicked, button, [hDialog, hControl, nID] {
        Dispatch(hDialog, WM_COMMAND, MAKEWPARAM(nID, BN_CLICKED),
                 reinterpret_cast<LPARAM>(hControl));
    });
}

// The window is placed in the middle of its owner, or of the screen's work area when it has
// no visible owner.
void Centre(QDialog* dialog) {
    QWidget* owner = dialog->parentWidget();
    QRect area;
    if (owner != nullptr && owner->isVisible() && !owner->isMinimized()) {
        area = owner->frameGeometry();
    } else {
        QScreen* screen = owner != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
        area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 0, 0);
    }
    const QSize size = dialog->frameGeometry().size();
    dialog->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

QWidget* FirstTabStop(const Window& dialog) {
    for (HWND hChild : dialog.children) {
        const Window* c = Find(hChild);
        if (c != nullptr && (c->dwStyle & WS_TABSTOP) != 0 && c->widget->isEnabled() &&
            c->widget->isVisibleTo(dialog.widget)) {
            return c->widget;
        }
    }
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The backend's own interface

namespace afxqt {

BaseUnits DialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return BaseUnits{(width / 26 + 1) / 2, metrics.height()};
}

QRect MapDialogRect(int x, int y, int cx, int cy, BaseUnits units) {
    // Rounded to the nearest, halves away from zero.
    const auto scale = [](int value, int base, int div) {
        const long long product = static_cast<long long>(value) * base;
        const long long half = div / 2;
        return static_cast<int>(product >= 0 ? (product + half) / div : (product - half) / div);
    };
    const int left = scale(x, units.cx, 4);
    const int top = scale(y, units.cy, 8);
    const int right = scale(x + cx, units.cx, 4);
    const int bottom = scale(y + cy, units.cy, 8);
    return QRect(left, top, right - left, bottom - top);
}

QStringList ConvertFilter(const CString& strFilter) {
    QStringList filters;
    const QStringList parts = ToQ(strFilter).split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString name = parts[i].trimmed();
        if (name.isEmpty()) {
            break; // the "||" that ends the list
        }
        QStringList patterns;
        for (const QString& p : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString pattern = p.trimmed();
            patterns << (pattern == QLatin1String("*.*") ? QStringLiteral("*") : pattern);
        }
        if (patterns.isEmpty()) {
            patterns << QStringLiteral("*");
        }
        // A name that already shows its patterns in parentheses keeps only its words.
        const qsizetype open = name.lastIndexOf(QLatin1Char('('));
        if (open > 0 && name.endsWith(QLatin1Char(')'))) {
            name = name.left(open).trimmed();
        }
        filters << name + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return filters;
}

QDialog* CreateDialogWindow(CDialog& dlg) {
    return CreateDialogWindowOwnedBy(dlg, nullptr);
}

QDialog* CreateDialogWindowOwnedBy(CDialog& dlg, CWnd* pParentWnd) {
    return OnGui([&dlg, pParentWnd]() -> QDialog* {
        const AFX_DLGTEMPLATE* tmpl = FindTemplate(dlg.m_nIDHelp);
        if (tmpl == nullptr) {
            return nullptr;
        }
        // A dialog without a parent of its own is owned by the main window, as on Windows.
        CWnd* pOwner = pParentWnd != nullptr ? pParentWnd : AfxGetMainWnd();
        QWidget* parent =
            pOwner != nullptr && pOwner != &dlg ? afxqt::WidgetOf(pOwner->m_hWnd) : nullptr;

        Qt::WindowFlags flags = (tmpl->dwExStyle & WS_EX_APPWINDOW) != 0 ? Qt::Window : Qt::Dialog;
        flags |= Qt::CustomizeWindowHint;
        if ((tmpl->dwStyle & WS_CAPTION) != 0) {
            flags |= Qt::WindowTitleHint;
        }
        if ((tmpl->dwStyle & WS_SYSMENU) != 0) {
            flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
            if ((tmpl->dwStyle & WS_MINIMIZEBOX) != 0) {
                flags |= Qt::WindowMinimizeButtonHint;
            }
            if ((tmpl->dwStyle & WS_MAXIMIZEBOX) != 0) {
                flags |= Qt::WindowMaximizeButtonHint;
            }
        }

        auto window = std::make_unique<Window>();
        window->kind = Kind::Dialog;
        window->nID = static_cast<int>(tmpl->nID);
        window->dwStyle = tmpl->dwStyle;
        window->pOwner = &dlg;
        Window* pWindow = window.get();
        const HWND hWnd = NewWindow(std::move(window));
        auto owned = std::make_unique<CAfxDialog>(hWnd, tmpl->dwStyle, parent, flags);
        CAfxDialog* dialog = owned.get();
        pWindow->widget = dialog;
        pWindow->owned = std::move(owned);
        dialog->setWindowTitle(ToQ(CString(tmpl->lpszCaption)));
        dialog->setModal(false);

        QFont font(QString::fromUtf8(tmpl->lpszFaceName != nullptr ? tmpl->lpszFaceName : ""));
        // Where the template's face is missing, a fixed-pitch face keeps the texts within the
        // widths the template gives them: the usual template face has half-width Latin letters
        // of equal advance.
        font.setStyleHint(QFont::TypeWriter);
        font.setPointSize(tmpl->wPointSize > 0 ? tmpl->wPointSize : 9);
        if (tmpl->bExtended) {
            if (tmpl->wWeight != 0) {
                font.setWeight(static_cast<QFont::Weight>(tmpl->wWeight));
            }
            font.setItalic(tmpl->bItalic != FALSE);
        }
        dialog->setFont(font);
        const BaseUnits units = DialogBaseUnits(dialog->font());
        const QRect client = MapDialogRect(0, 0, tmpl->cx, tmpl->cy, units);
        if ((tmpl->dwStyle & WS_THICKFRAME) != 0) {
            // A sizing frame: the template's size is the smallest the window gets.
            dialog->setMinimumSize(client.size());
            dialog->resize(client.size());
        } else {
            dialog->setFixedSize(client.size());
        }

        QWidget* previousTabStop = nullptr;
        for (int i = 0; i < tmpl->nItems; ++i) {
            const AFX_DLGITEM& item = tmpl->pItems[i];
            std::unique_ptr<Window> control = CreateControl(item, dialog, units);
            control->hParent = hWnd;
            Window& ref = *control;
            const HWND hControl = NewWindow(std::move(control));
            pWindow->children.push_back(hControl);
            ConnectControl(hWnd, hControl, ref);
            if ((item.dwStyle & WS_TABSTOP) != 0) {
                if (previousTabStop != nullptr) {
                    QWidget::setTabOrder(previousTabStop, ref.widget);
                }
                previousTabStop = ref.widget;
            }
        }

        dlg.m_hWnd = hWnd;
        if (dlg.OnInitDialog()) {
            if (QWidget* first = FirstTabStop(*pWindow)) {
                first->setFocus(Qt::TabFocusReason);
            }
        }
        Centre(dialog);
        return dialog;
    });
}

void DestroyDialogWindow(CDialog& dlg) {
    OnGui([&dlg] {
        const auto it = S().windows.find(dlg.m_hWnd);
        if (it == S().windows.end()) {
            return;
        }
        std::unique_ptr<Window> window = std::move(it->second);
        S().windows.erase(it);
        for (HWND hChild : window->children) {
            S().windows.erase(hChild);
        }
        window.reset(); // the window with its controls
        dlg.m_hWnd = nullptr;
    });
}

QWidget* WidgetOf(HWND hWnd) {
    return OnGui([hWnd]() -> QWidget* {
        const Window* w = Find(hWnd);
        return w != nullptr ? w->widget.data() : nullptr;
    });
}

} // namespace afxqt

// ---------------------------------------------------------------------------------------------
// CWnd

void CWnd::SetWindowText(LPCTSTR lpszString) {
    const CString text(lpszString);
    const HWND hWnd = m_hWnd;
    OnGui([hWnd, &text] {
        Window* w = Find(hWnd);
        if (w == nullptr) {
            return;
        }
        w->text = text;
        const QString q = ToQ(text);
        switch (w->kind) {
        case Kind::Dialog:
            w->widget->setWindowTitle(q);
            break;
        case Kind::PushButton:
        case Kind::CheckBox:
            static_cast<QAbstractButton*>(w->widget.data())->setText(q);
            break;
        case Kind::GroupBox:
            static_cast<QGroupBox*>(w->widget.data())->setTitle(q);
            break;
        case Kind::Text:
            static_cast<QLabel*>(w->widget.data())->setText(q);
            break;
        case Kind::Edit:
            static_cast<QLineEdit*>(w->widget.data())->setText(q);
            break;
        case Kind::Combo:
            if (QLineEdit* edit = static_cast<QComboBox*>(w->widget.data())->lineEdit()) {
                edit->setText(q);
                // A text longer than the box shows its start, as Windows shows it.
                edit->setCursorPosition(0);
            }
            break;
        default:
            break;
        }
    });
}

void CWnd::GetWindowText(CString& rString) const {
    const HWND hWnd = m_hWnd;
    rString = OnGui([hWnd]() -> CString {
        const Window* w = Find(hWnd);
        if (w == nullptr) {
            return CString();
        }
        switch (w->kind) {
        case Kind::Dialog:
            return FromQ(w->widget->windowTitle());
        case Kind::PushButton:
        case Kind::CheckBox:
            return FromQ(static_cast<QAbstractButton*>(w->widget.data())->text());
        case Kind::GroupBox:
            return FromQ(static_cast<QGroupBox*>(w->widget.data())->title());
        case Kind::Text:
            return FromQ(static_cast<QLabel*>(w->widget.data())->text());
        case Kind::Edit:
            return FromQ(static_cast<QLineEdit*>(w->widget.data())->text());
        case Kind::Combo:
            return FromQ(static_cast<QComboBox*>(w->widget.data())->currentText());
        default:
            return w->text;
        }
    });
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
    const HWND hWnd = m_hWnd;
    return OnGui([hWnd, bEnable]() -> BOOL {
        Window* w = Find(hWnd);
        if (w == nullptr) {
            return FALSE;
        }
        const bool wasDisabled = !w->widget->isEnabled();
        QWidget* window = w->widget->window();
        const bool hadFocus = w->widget->hasFocus();
        w->widget->setEnabled(bEnable != FALSE);
        if (bEnable == FALSE && hadFocus) {
            // Qt hands the focus of a disabled widget to the next one (Update's to Exit, where
            // a second Enter would ask to stop the run). Windows leaves it where it was, so
            // that keys reach no control: the window keeps the focus until the widget is back.
            if (QWidget* next = window->focusWidget(); next != nullptr && next != w->widget) {
                next->clearFocus();
            }
            S().focusParkedOn = w->widget;
        } else if (bEnable != FALSE && S().focusParkedOn == w->widget) {
            S().focusParkedOn = nullptr;
            if (window->focusWidget() == nullptr) {
                w->widget->setFocus();
            }
        }
        return wasDisabled ? TRUE : FALSE;
    });
}

BOOL CWnd::IsWindowEnabled() const {
    const HWND hWnd = m_hWnd;
    return OnGui([hWnd]() -> BOOL {
        const Window* w = Find(hWnd);
        return w != nullptr && w->widget->isEnabled() ? TRUE : FALSE;
    });
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND hWnd = m_hWnd;
    return OnGui([hWnd, message, wParam, lParam]() -> LRESULT {
        Window* w = Find(hWnd);
        if (w == nullptr) {
            return 0;
        }
        if (w->kind == Kind::Progress) {
            auto* bar = static_cast<QProgressBar*>(w->widget.data());
            switch (message) {
            case PBM_SETRANGE: {
                const LRESULT prev = MAKELPARAM(bar->minimum(), bar->maximum());
                bar->setRange(static_cast<short>(LOWORD(lParam)),
                              static_cast<short>(HIWORD(lParam)));
                return prev;
            }
            case PBM_SETPOS: {
                const LRESULT prev = bar->value() < bar->minimum() ? bar->minimum() : bar->value();
                bar->setValue(qBound(bar->minimum(), static_cast<int>(wParam), bar->maximum()));
                return prev;
            }
            case PBM_GETPOS:
                return bar->value() < bar->minimum() ? bar->minimum() : bar->value();
            case PBM_GETRANGE:
                return wParam != 0 ? bar->minimum() : bar->maximum();
            default:
                return 0;
            }
        }
        if (w->kind == Kind::CheckBox) {
            auto* box = static_cast<QCheckBox*>(w->widget.data());
            if (message == BM_GETCHECK) {
                return box->isChecked() ? BST_CHECKED : BST_UNCHECKED;
            }
            if (message == BM_SETCHECK) {
                box->setChecked(wParam == BST_CHECKED);
            }
            return 0;
        }
        if (w->kind == Kind::Combo) {
            auto* combo = static_cast<QComboBox*>(w->widget.data());
            const int row = static_cast<int>(wParam);
            const bool rowValid = row >= 0 && row < combo->count();
            switch (message) {
            case CB_GETCOUNT:
                return combo->count();
            case CB_GETCURSEL:
                return combo->currentIndex() >= 0 ? combo->currentIndex() : CB_ERR;
            case CB_SETCURSEL:
                combo->setCurrentIndex(rowValid ? row : -1);
                return rowValid ? row : CB_ERR;
            case CB_INSERTSTRING: {
                const int at = row >= 0 && row <= combo->count() ? row : combo->count();
                combo->insertItem(at, ToQ(CString(reinterpret_cast<LPCTSTR>(lParam))));
                return at;
            }
            case CB_DELETESTRING:
                if (!rowValid) {
                    return CB_ERR;
                }
                combo->removeItem(row);
                return combo->count();
            case CB_GETLBTEXTLEN:
            case CB_GETLBTEXT: {
                if (!rowValid) {
                    return CB_ERR;
                }
                const CString text = FromQ(combo->itemText(row));
                if (message == CB_GETLBTEXT) {
                    std::memcpy(reinterpret_cast<char*>(lParam), text.Str().c_str(),
                                static_cast<size_t>(text.GetLength()) + 1);
                }
                return text.GetLength();
            }
            default:
                return 0;
            }
        }
        if (message == WM_SETICON) {
            const size_t slot = wParam == ICON_BIG ? 1 : 0;
            const HICON prev = w->hIcon[slot];
            w->hIcon[slot] = reinterpret_cast<HICON>(lParam);
            // One window icon serves both sizes; the big one wins.
            const HICON shown = w->hIcon[1] != nullptr ? w->hIcon[1] : w->hIcon[0];
            w->widget->setWindowIcon(shown != nullptr ? shown->icon : QIcon());
            return reinterpret_cast<LRESULT>(prev);
        }
        if (message == WM_ICONERASEBKGND) {
            return 0;
        }
        return Dispatch(hWnd, message, wParam, lParam);
    });
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND hWnd = m_hWnd;
    QCoreApplication* app = QCoreApplication::instance();
    if (hWnd == nullptr || app == nullptr) {
        return FALSE;
    }
    // Not waited for; posted under the hand-off mutex all the same.
    std::lock_guard<std::mutex> posting(HandOff());
    QMetaObject::invokeMethod(
        app,
        [hWnd, message, wParam, lParam] {
            { std::lock_guard<std::mutex> received(HandOff()); }
            Dispatch(hWnd, message, wParam, lParam);
        },
        Qt::QueuedConnection);
    return TRUE;
}

HWND CWnd::GetDlgItemHandle(int nID) const {
    const HWND hWnd = m_hWnd;
    return OnGui([hWnd, nID]() -> HWND {
        const Window* w = Find(hWnd);
        if (w == nullptr) {
            return nullptr;
        }
        for (HWND hChild : w->children) {
            const Window* c = Find(hChild);
            if (c != nullptr && c->nID == nID) {
                return hChild;
            }
        }
        return nullptr;
    });
}

BOOL CWnd::IsIconic() const {
    const HWND hWnd = m_hWnd;
    return OnGui([hWnd]() -> BOOL {
        const Window* w = Find(hWnd);
        return w != nullptr && w->widget->isMinimized() ? TRUE : FALSE;
    });
}

void CWnd::GetClientRect(LPRECT lpRect) const {
    const HWND hWnd = m_hWnd;
    *lpRect = OnGui([hWnd]() -> RECT {
        const Window* w = Find(hWnd);
        if (w == nullptr) {
            return RECT{0, 0, 0, 0};
        }
        return RECT{0, 0, w->widget->width(), w->widget->height()};
    });
}

void CWnd::GetWindowRect(LPRECT lpRect) const {
    const HWND hWnd = m_hWnd;
    *lpRect = OnGui([hWnd]() -> RECT {
        const Window* w = Find(hWnd);
        if (w == nullptr) {
            return RECT{0, 0, 0, 0};
        }
        const QPoint topLeft = w->widget->mapToGlobal(QPoint(0, 0));
        return RECT{topLeft.x(), topLeft.y(), topLeft.x() + w->widget->width(),
                    topLeft.y() + w->widget->height()};
    });
}

void CWnd::SetFocus() {
    const HWND hWnd = m_hWnd;
    OnGui([hWnd] {
        if (Window* w = Find(hWnd)) {
            w->widget->setFocus(Qt::OtherFocusReason);
        }
    });
}

void CWnd::ScreenToClient(LPPOINT lpPoint) const {
    const HWND hWnd = m_hWnd;
    const QPoint global(static_cast<int>(lpPoint->x), static_cast<int>(lpPoint->y));
    const QPoint local = OnGui([hWnd, global]() -> QPoint {
        const Window* w = Find(hWnd);
        return w != nullptr ? w->widget->mapFromGlobal(global) : global;
    });
    lpPoint->x = local.x();
    lpPoint->y = local.y();
}

void CWnd::MoveWindow(int x, int y, int nWidth, int nHeight, BOOL) {
    const HWND hWnd = m_hWnd;
    OnGui([hWnd, x, y, nWidth, nHeight] {
        if (Window* w = Find(hWnd)) {
            if (w->kind == Kind::Dialog) {
                w->widget->move(x, y);
                w->widget->resize(nWidth, nHeight);
            } else {
                w->widget->setGeometry(x, y, nWidth, nHeight);
            }
        }
    });
}

BOOL GetCursorPos(LPPOINT lpPoint) {
    const QPoint pos = OnGui([] { return QCursor::pos(); });
    lpPoint->x = pos.x();
    lpPoint->y = pos.y();
    return TRUE;
}

CMenu* CWnd::GetSystemMenu(BOOL bRevert) {
    const HWND hWnd = m_hWnd;
    return OnGui([hWnd, bRevert]() -> CMenu* {
        Window* w = Find(hWnd);
        if (w == nullptr || w->kind != Kind::Dialog || (w->dwStyle & WS_SYSMENU) == 0) {
            return nullptr;
        }
        if (bRevert) {
            w->sysMenu.items.clear();
            return nullptr;
        }
        return &w->sysMenuObject;
    });
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

LRESULT CWnd::Default() {
    const HWND hWnd = m_hWnd;
    const CurrentMessage msg = m_currentMsg;
    return OnGui([hWnd, msg]() -> LRESULT {
        return DefaultProcessing(hWnd, msg.message, msg.wParam, msg.lParam);
    });
}

namespace {

// What a window does with a message that its message map leaves alone.
LRESULT DefaultProcessing(HWND hWnd, UINT message, WPARAM wParam, LPARAM) {
    CAfxDialog* dialog = DialogOf(hWnd);
    if (dialog == nullptr) {
        return 0;
    }
    switch (message) {
    case WM_PAINT:
        dialog->DefaultPaint();
        break;
    case WM_SYSCOMMAND:
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            Dispatch(hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            break;
        case SC_MINIMIZE:
            dialog->showMinimized();
            break;
        case SC_RESTORE:
            dialog->showNormal();
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    return 0;
}

} // namespace

void CStatic::SetColors(COLORREF crText, COLORREF crBack) {
    const HWND hWnd = m_hWnd;
    OnGui([hWnd, crText, crBack] {
        Window* w = Find(hWnd);
        if (w == nullptr) {
            return;
        }
        const auto colour = [](COLORREF c) {
            return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
        };
        QWidget* widget = w->widget;
        QPalette palette = widget->parentWidget() != nullptr ? widget->parentWidget()->palette()
                                                             : QApplication::palette();
        if (crText != CLR_DEFAULT) {
            palette.setColor(QPalette::WindowText, colour(crText));
        }
        if (crBack != CLR_DEFAULT) {
            palette.setColor(QPalette::Window, colour(crBack));
        }
        widget->setAutoFillBackground(crBack != CLR_DEFAULT);
        widget->setPalette(palette);
    });
}

// Qt's widgets carry their own tips (shown on disabled widgets too): the control has no window
// of its own here, and a tip is the widget's.
BOOL CToolTipCtrl::Create(CWnd* pParentWnd) {
    const HWND hParent = pParentWnd != nullptr ? pParentWnd->m_hWnd : nullptr;
    return OnGui([hParent]() -> BOOL { return Find(hParent) != nullptr ? TRUE : FALSE; });
}

BOOL CToolTipCtrl::AddTool(CWnd* pWnd, LPCTSTR lpszText) {
    const CString text(lpszText);
    const HWND hWnd = pWnd->m_hWnd;
    return OnGui([hWnd, &text]() -> BOOL {
        Window* w = Find(hWnd);
        if (w == nullptr) {
            return FALSE;
        }
        w->widget->setToolTip(ToQ(text));
        return TRUE;
    });
}

void CToolTipCtrl::UpdateTipText(LPCTSTR lpszText, CWnd* pWnd) {
    AddTool(pWnd, lpszText);
}

BOOL CMenu::AppendMenu(UINT nFlags, UINT nIDNewItem, LPCTSTR lpszNewItem) {
    HMENU__* hMenu = m_hMenu;
    const CString text(lpszNewItem);
    return OnGui([hMenu, nFlags, nIDNewItem, &text]() -> BOOL {
        if (hMenu == nullptr) {
            return FALSE;
        }
        hMenu->items.push_back({nFlags, nIDNewItem, text});
        return TRUE;
    });
}

// ---------------------------------------------------------------------------------------------
// Painting: only inside the window's own WM_PAINT, as on Windows.

CPaintDC::CPaintDC(CWnd* pWnd) : m_pWnd(pWnd) {
    CAfxDialog* dialog = pWnd != nullptr ? DialogOf(pWnd->m_hWnd) : nullptr;
    if (dialog != nullptr && dialog->IsPainting() && !dialog->m_painter) {
        dialog->m_painter.emplace(dialog);
        m_pState = dialog;
        m_hDC = reinterpret_cast<HDC>(&*dialog->m_painter);
    }
}

CPaintDC::~CPaintDC() {
    if (auto* dialog = static_cast<CAfxDialog*>(m_pState)) {
        dialog->m_painter.reset();
    }
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON hIcon) {
    auto* dialog = static_cast<CAfxDialog*>(m_pState);
    if (dialog == nullptr || !dialog->m_painter || hIcon == nullptr) {
        return FALSE;
    }
    dialog->m_painter->drawPixmap(x, y, hIcon->icon.pixmap(kIconSize, kIconSize));
    return TRUE;
}

int GetSystemMetrics(int nIndex) {
    return nIndex == SM_CXICON || nIndex == SM_CYICON ? kIconSize : 0;
}

// ---------------------------------------------------------------------------------------------
// Dialogs

intptr_t CDialog::DoModal() {
    return OnGui([this]() -> intptr_t {
        QDialog* window = afxqt::CreateDialogWindowOwnedBy(*this, m_pParentWnd);
        if (window == nullptr) {
            return -1;
        }
        auto* dialog = static_cast<CAfxDialog*>(window);
        if (!dialog->m_bEnded) {
            dialog->exec();
        }
        const int result = dialog->m_nResult;
        afxqt::DestroyDialogWindow(*this);
        return result;
    });
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
    m_nIDHelp = nIDTemplate;
    return afxqt::CreateDialogWindowOwnedBy(*this, pParentWnd) != nullptr ? TRUE : FALSE;
}

void CDialog::SetDefID(UINT nID) {
    const HWND hWnd = m_hWnd;
    OnGui([hWnd, nID] {
        const Window* dialog = Find(hWnd);
        if (dialog == nullptr) {
            return;
        }
        for (HWND hChild : dialog->children) {
            const Window* c = Find(hChild);
            if (c != nullptr && c->kind == Kind::PushButton) {
                static_cast<QPushButton*>(c->widget.data())
                    ->setDefault(c->nID == static_cast<int>(nID));
            }
        }
    });
}

void CDialog::DestroyWindow() {
    afxqt::DestroyDialogWindow(*this);
}

void CDialog::EndDialog(int nResult) {
    const HWND hWnd = m_hWnd;
    OnGui([hWnd, nResult] {
        if (CAfxDialog* dialog = DialogOf(hWnd)) {
            dialog->m_bEnded = true;
            dialog->m_nResult = nResult;
            dialog->done(nResult);
        }
    });
}

intptr_t CFileDialog::DoModal() {
    return OnGui([this]() -> intptr_t {
        QWidget* parent =
            m_pParentWnd != nullptr ? afxqt::WidgetOf(m_pParentWnd->m_hWnd) : MainWidget();
        QFileDialog dialog(parent,
                           m_bOpenFileDialog ? QStringLiteral("Open") : QStringLiteral("Save As"));
        dialog.setAcceptMode(m_bOpenFileDialog ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        // A typed name of a file that does not exist is taken as it is; whoever opens it says
        // whether it can.
        dialog.setFileMode(QFileDialog::AnyFile);
        const QStringList filters = afxqt::ConvertFilter(m_strFilter);
        if (!filters.isEmpty()) {
            dialog.setNameFilters(filters);
            dialog.selectNameFilter(filters.first());
        }
        if (!m_strDefExt.IsEmpty()) {
            dialog.setDefaultSuffix(ToQ(m_strDefExt));
        }
        if (!m_strFileName.IsEmpty()) {
            // A full path opens the dialog in its folder, on the file.
            const QFileInfo file(ToQ(m_strFileName));
            if (file.isAbsolute() && file.dir().exists()) {
                dialog.setDirectory(file.dir());
                dialog.selectFile(file.fileName());
            } else {
                dialog.selectFile(ToQ(m_strFileName));
            }
        }
        // Size, type and date are shown whole; the name takes what is left.
        dialog.resize(dialog.sizeHint().expandedTo(kFileDialogSize));
        if (auto* view = dialog.findChild<QTreeView*>()) {
            view->header()->setStretchLastSection(false);
            view->header()->setSectionResizeMode(0, QHeaderView::Stretch);
            for (int column = 1; column < view->header()->count(); ++column) {
                view->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
            }
        }
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return IDCANCEL;
        }
        m_strPathName = FromQ(dialog.selectedFiles().first());
        return IDOK;
    });
}

// ---------------------------------------------------------------------------------------------
// Application services

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    {
        // An icon made already is handed out on any thread without waiting for the GUI thread,
        // which may itself be waiting for the caller.
        std::lock_guard<std::mutex> lock(S().iconMutex);
        const auto it = S().icons.find(nIDResource);
        if (it != S().icons.end() && it->second) {
            return it->second.get();
        }
    }
    return OnGui([nIDResource]() -> HICON {
        std::lock_guard<std::mutex> lock(S().iconMutex);
        auto& icon = S().icons[nIDResource];
        if (!icon) {
            for (const AFX_ICON_ENTRY* e = afxIconTable; e->lpszFile != nullptr; ++e) {
                const QString path = QStringLiteral(":/") + QString::fromUtf8(e->lpszFile);
                if (e->nID == nIDResource && QFile::exists(path)) {
                    icon = std::make_unique<HICON__>();
                    icon->icon = QIcon(path);
                    break;
                }
            }
        }
        return icon.get();
    });
}

namespace {

// The application's settings: an INI file of QSettings, ~/.config/stb-update/<title>.ini.
QSettings Settings() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("stb-update"),
                     ToQ(AfxGetAppTitle()));
}

QString SettingsKey(LPCTSTR lpszSection, LPCTSTR lpszEntry) {
    return ToQ(CString(lpszSection)) + QLatin1Char('/') + ToQ(CString(lpszEntry));
}

} // namespace

CString CWinApp::GetProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszDefault) {
    const QVariant value = Settings().value(SettingsKey(lpszSection, lpszEntry));
    return value.isValid() ? FromQ(value.toString()) : CString(lpszDefault);
}

BOOL CWinApp::WriteProfileString(LPCTSTR lpszSection, LPCTSTR lpszEntry, LPCTSTR lpszValue) {
    QSettings settings = Settings();
    settings.setValue(SettingsKey(lpszSection, lpszEntry), ToQ(CString(lpszValue)));
    settings.sync();
    return settings.status() == QSettings::NoError ? TRUE : FALSE;
}

UINT CWinApp::GetProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nDefault) {
    bool ok = false;
    const int value = Settings().value(SettingsKey(lpszSection, lpszEntry)).toInt(&ok);
    return static_cast<UINT>(ok ? value : nDefault);
}

BOOL CWinApp::WriteProfileInt(LPCTSTR lpszSection, LPCTSTR lpszEntry, int nValue) {
    QSettings settings = Settings();
    settings.setValue(SettingsKey(lpszSection, lpszEntry), nValue);
    settings.sync();
    return settings.status() == QSettings::NoError ? TRUE : FALSE;
}

void AfxShowCommandLineText(LPCTSTR lpszText) {
    std::fputs(lpszText, stdout);
    std::fflush(stdout);
}

int AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT) {
    int nAnswer = IDOK;
    if (AfxRouteMessageBox(lpszText, nType, nAnswer)) {
        return nAnswer;
    }
    const CString text(lpszText);
    return OnGui([&text, nType]() -> int {
        QWidget* owner = MainWidget();
        QMessageBox box(owner);
        box.setWindowTitle(ToQ(AfxGetAppTitle()));
        box.setTextFormat(Qt::PlainText);
        box.setText(ToQ(text));
        switch (nType & 0xF0u) {
        case 0x10u: // MB_ICONHAND
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case 0x40u: // MB_ICONASTERISK
            box.setIcon(QMessageBox::Information);
            break;
        default: // the framework's exclamation icon when the caller names none
            box.setIcon(QMessageBox::Warning);
            break;
        }
        const bool yesNo = (nType & 0x0Fu) == MB_YESNO;
        if (yesNo) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton((nType & 0xF00u) == MB_DEFBUTTON2 ? QMessageBox::No
                                                                   : QMessageBox::Yes);
        } else {
            box.setStandardButtons(QMessageBox::Ok);
        }
        // Modal to its owner, as a message box owned by the main window is.
        box.setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
        if (!yesNo) {
            box.exec();
            return IDOK;
        }
        const CWnd* main = AfxGetMainWnd();
        auto& questions = S().questions;
        questions.emplace_back(main != nullptr ? main->m_hWnd : nullptr, &box);
        ++g_nOpenQuestions;
        const int answer = box.exec();
        --g_nOpenQuestions;
        questions.erase(std::remove_if(questions.begin(), questions.end(),
                                       [&box](const auto& q) { return q.second == &box; }),
                        questions.end());
        return answer == QMessageBox::Yes ? IDYES : IDNO;
    });
}

void AfxWithdrawQuestion(const CWnd* pOwner) {
    // Every run ends with this call: without an open question it needs nothing of the GUI
    // thread, so a worker never waits on a window that is busy elsewhere just to learn that.
    if (g_nOpenQuestions.load() == 0) {
        return;
    }
    const HWND hOwner = pOwner != nullptr ? pOwner->m_hWnd : nullptr;
    OnGui([hOwner] {
        for (const auto& [hWnd, box] : S().questions) {
            if (hWnd == hOwner && box != nullptr) {
                box->done(QMessageBox::No);
            }
        }
    });
}
