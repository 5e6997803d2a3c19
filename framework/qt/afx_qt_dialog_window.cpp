// The Qt backend's dialog window: a template's controls as widgets, and the window's answers to
// the user (its menu, Esc, the close box) as the messages Windows sends.
#include "afx_qt_internal.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPaintEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>

#include <functional>

namespace afxqt::detail {

namespace {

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

bool ClassIs(const char* lpszClass, const char* name) {
    return lpszClass != nullptr &&
           QString::fromLatin1(lpszClass).compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

} // namespace

CAfxDialog::CAfxDialog(HWND hWnd, DWORD dwStyle, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags), m_hWnd(hWnd), m_dwStyle(dwStyle) {
    // The system menu's keyboard access, as on Windows.
    auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
    connect(shortcut, &QShortcut::activated, this,
            [this] { ShowSystemMenu(mapToGlobal(QPoint(0, 0))); });
}

void CAfxDialog::DefaultPaint() {
    if (m_pPaintEvent != nullptr) {
        QDialog::paintEvent(m_pPaintEvent);
    }
}

void CAfxDialog::ShowSystemMenu(const QPoint& globalPos) {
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

// Esc: the dialog's cancel command.
void CAfxDialog::reject() {
    Dispatch(m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

// The close box: the system command, whose default is the cancel command. The window goes only
// through EndDialog.
void CAfxDialog::closeEvent(QCloseEvent* event) {
    event->ignore();
    Dispatch(m_hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void CAfxDialog::contextMenuEvent(QContextMenuEvent* event) {
    ShowSystemMenu(event->globalPos());
}

// A window with a sizing frame tells its new client size, as WM_SIZE does.
void CAfxDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if ((m_dwStyle & WS_THICKFRAME) != 0) {
        Dispatch(m_hWnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(width(), height()));
    }
}

// Centred when it first shows, once its frame is known.
void CAfxDialog::showEvent(QShowEvent* event) {
    if (!m_bPlaced) {
        m_bPlaced = true;
        Centre(this);
    }
    QDialog::showEvent(event);
}

void CAfxDialog::paintEvent(QPaintEvent* event) {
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

// A combo box of the template; its rectangle becomes the closed box's.
QWidget* CreateCombo(const AFX_DLGITEM& item, QWidget* dialog, QRect& rect) {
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
    return combo;
}

// The focus a control takes: by the tab key only if the template makes it a tab stop, never for
// what only shows.
Qt::FocusPolicy FocusPolicyOf(Kind kind, bool tabStop) {
    switch (kind) {
    case Kind::PushButton:
    case Kind::CheckBox:
    case Kind::Edit:
    case Kind::Combo:
        return tabStop ? Qt::StrongFocus : Qt::ClickFocus;
    default:
        return Qt::NoFocus;
    }
}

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
        widget = CreateCombo(item, dialog, rect);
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

    widget->setFocusPolicy(FocusPolicyOf(w->kind, tabStop));
    widget->setGeometry(rect);
    widget->setVisible((item.dwStyle & WS_VISIBLE) != 0);
    w->widget = widget;
    return w;
}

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

} // namespace afxqt::detail
