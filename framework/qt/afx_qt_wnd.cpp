// The Qt backend's windows and controls as the framework's CWnd and its kin: every call is
// carried to the GUI thread and finds its widget through the window's handle.
#include "afx_qt_internal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include <cstring>

using namespace afxqt::detail;

void CWnd::SetWindowText(LPCTSTR lpszString) {
    const CString text(lpszString);
    // The handle is copied on the calling thread and looked up again on the GUI thread, so a
    // window destroyed in between is found missing there. The text is captured by reference, which
    // relies on OnGui not returning before the lambda has run.
    const HWND hWnd = m_hWnd;
    OnGui([hWnd, &text] {
        Window* w = Find(hWnd);
        if (w == nullptr) {
            return;
        }
        // Kept for every kind: GetWindowText answers with this copy for the kinds its switch does
        // not name, such as a progress bar.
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
            // Only an editable combo box has a line edit; in any other the row on show stays as it
            // is.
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

// Reads the live widget rather than the stored text, so what the user typed or picked is seen. A
// handle without a window gives an empty string.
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
        // The answer is the state before the call, as on Windows, so it has to be read before
        // setEnabled. Qt also reports a widget as disabled while one of its parents is.
        const bool wasDisabled = !w->widget->isEnabled();
        QWidget* window = w->widget->window();
        // Must be asked before setEnabled: disabling takes the focus away from the widget.
        const bool hadFocus = w->widget->hasFocus();
        w->widget->setEnabled(bEnable != FALSE);
        if (bEnable == FALSE && hadFocus) {
            // Qt hands the focus of a disabled widget to the next one (Update's to Exit, where
            // a second Enter would ask to stop the run). Windows leaves it where it was, so
            // that keys reach no control: the window keeps the focus until the widget is back.
            if (QWidget* next = window->focusWidget(); next != nullptr && next != w->widget) {
                next->clearFocus();
            }
            // There is a single parking place: disabling another focused widget later replaces the
            // one remembered here.
            S().focusParkedOn = w->widget;
        } else if (bEnable != FALSE && S().focusParkedOn == w->widget) {
            S().focusParkedOn = nullptr;
            // The focus returns only if nothing in the window has taken it meanwhile; otherwise
            // re-enabling the widget would pull the user out of another control.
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

namespace {

// The messages of a progress bar.
LRESULT ProgressMessage(QProgressBar* bar, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case PBM_SETRANGE: {
        // The old limits travel back packed in one value, the minimum in the low word and the
        // maximum in the high one: 0 to 100 gives 100 * 65536 = 6553600.
        const LRESULT prev = MAKELPARAM(bar->minimum(), bar->maximum());
        // Each word is read as a signed short so that negative limits survive: 0xFFFF becomes -1,
        // not 65535.
        bar->setRange(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
        return prev;
    }
    case PBM_SETPOS: {
        // A QProgressBar that has no progress yet holds a value below its minimum (-1 for a range
        // from 0); callers get the minimum instead.
        const LRESULT prev = bar->value() < bar->minimum() ? bar->minimum() : bar->value();
        // QProgressBar ignores a value outside its range, so the position is clamped first: 150 in
        // a range of 0 to 100 fills the bar instead of leaving it where it was.
        bar->setValue(qBound(bar->minimum(), static_cast<int>(wParam), bar->maximum()));
        return prev;
    }
    case PBM_GETPOS:
        return bar->value() < bar->minimum() ? bar->minimum() : bar->value();
    case PBM_GETRANGE:
        // A nonzero wParam asks for the lower limit, zero for the upper one.
        return wParam != 0 ? bar->minimum() : bar->maximum();
    default:
        return 0;
    }
}

// The messages of a check box.
LRESULT CheckBoxMessage(QCheckBox* box, UINT message, WPARAM wParam) {
    if (message == BM_GETCHECK) {
        return box->isChecked() ? BST_CHECKED : BST_UNCHECKED;
    }
    if (message == BM_SETCHECK) {
        // Anything but BST_CHECKED clears the box. Qt emits toggled for such a change but not
        // clicked, so code listening for clicks does not hear it.
        box->setChecked(wParam == BST_CHECKED);
    }
    return 0;
}

// The messages of a combo box.
LRESULT ComboMessage(QComboBox* combo, UINT message, WPARAM wParam, LPARAM lParam) {
    const int row = static_cast<int>(wParam);
    const bool rowValid = row >= 0 && row < combo->count();
    switch (message) {
    case CB_GETCOUNT:
        return combo->count();
    case CB_GETCURSEL:
        return combo->currentIndex() >= 0 ? combo->currentIndex() : CB_ERR;
    case CB_SETCURSEL:
        // An invalid row, the usual -1 included, clears the selection. The answer is then CB_ERR
        // even though clearing was what the caller wanted, as on Windows.
        combo->setCurrentIndex(rowValid ? row : -1);
        return rowValid ? row : CB_ERR;
    case CB_INSERTSTRING: {
        // The row just past the end is allowed here, unlike in rowValid. With 3 rows, 0 to 3 are
        // taken as they are, while -1 or 7 becomes 3 and appends.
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
        // Both messages convert the row in the same way, so the length told by CB_GETLBTEXTLEN
        // matches the bytes CB_GETLBTEXT copies. It counts bytes of the local 8-bit encoding,
        // which can be more than the characters in the QString.
        const CString text = FromQ(combo->itemText(row));
        if (message == CB_GETLBTEXT) {
            // The buffer's size is not passed in: the caller must provide the length plus one byte
            // for the terminator, so 5 bytes for "COM3".
            std::memcpy(reinterpret_cast<char*>(lParam), text.Str().c_str(),
                        static_cast<size_t>(text.GetLength()) + 1);
        }
        return text.GetLength();
    }
    default:
        return 0;
    }
}

} // namespace

// The caller gets the result of the finished call. Progress bars, check boxes and combo boxes are
// answered by their own functions, where an unknown message gives 0; messages to other kinds go on
// to the icon handling and then to Dispatch, which tries the owner's message map before the
// default processing.
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND hWnd = m_hWnd;
    return OnGui([hWnd, message, wParam, lParam]() -> LRESULT {
        Window* w = Find(hWnd);
        if (w == nullptr) {
            return 0;
        }
        switch (w->kind) {
        case Kind::Progress:
            return ProgressMessage(static_cast<QProgressBar*>(w->widget.data()), message, wParam,
                                   lParam);
        case Kind::CheckBox:
            return CheckBoxMessage(static_cast<QCheckBox*>(w->widget.data()), message, wParam);
        case Kind::Combo:
            return ComboMessage(static_cast<QComboBox*>(w->widget.data()), message, wParam, lParam);
        default:
            break;
        }
        if (message == WM_SETICON) {
            const size_t slot = wParam == ICON_BIG ? 1 : 0;
            // The handle replaced is the one of the same size, whichever icon is on show.
            const HICON prev = w->hIcon[slot];
            w->hIcon[slot] = reinterpret_cast<HICON>(lParam);
            // One window icon serves both sizes; the big one wins.
            const HICON shown = w->hIcon[1] != nullptr ? w->hIcon[1] : w->hIcon[0];
            w->widget->setWindowIcon(shown != nullptr ? shown->icon : QIcon());
            return reinterpret_cast<LRESULT>(prev);
        }
        // Answered here, so it never reaches the owner's message map.
        if (message == WM_ICONERASEBKGND) {
            return 0;
        }
        return Dispatch(hWnd, message, wParam, lParam);
    });
}

// TRUE means only that the message was queued. If the window is gone when its turn comes, Dispatch
// finds nothing and drops it.
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND hWnd = m_hWnd;
    QCoreApplication* app = QCoreApplication::instance();
    if (hWnd == nullptr || app == nullptr) {
        return FALSE;
    }
    // Not waited for; posted under the hand-off mutex all the same.
    std::lock_guard<std::mutex> posting(HandOff());
    // Everything is captured by value, because this function returns without waiting for the
    // lambda.
    QMetaObject::invokeMethod(
        app,
        [hWnd, message, wParam, lParam] {
            { std::lock_guard<std::mutex> received(HandOff()); }
            // The mutex is already released here. A handler may post again, and PostMessage locks
            // the same non-recursive mutex, so holding it across the dispatch would deadlock.
            Dispatch(hWnd, message, wParam, lParam);
        },
        Qt::QueuedConnection);
    return TRUE;
}

// Looks through the window's direct children only; the first match wins if an id occurs twice, and
// children whose widget is gone are skipped.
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
        // Client coordinates start at the window's own corner, so right and bottom are simply the
        // width and height.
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
        // Maps the widget's own corner, which for a dialog lies inside its title bar and frame. A
        // 400 by 300 widget at (100, 50) gives {100, 50, 500, 350}.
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
    // The point is read and written on the calling thread; only the conversion runs on the GUI
    // thread. Without a window the point comes back unchanged.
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
                // For a top-level window, move places the outer frame while setGeometry would
                // place the area inside it and push the title bar above y. The size given to
                // resize leaves the frame out.
                w->widget->move(x, y);
                w->widget->resize(nWidth, nHeight);
            } else {
                w->widget->setGeometry(x, y, nWidth, nHeight);
            }
        }
    });
}

BOOL GetCursorPos(LPPOINT lpPoint) {
    // Global coordinates as Qt counts them, the same that ScreenToClient and GetWindowRect use, so
    // the results can be combined.
    const QPoint pos = OnGui([] { return QCursor::pos(); });
    lpPoint->x = pos.x();
    lpPoint->y = pos.y();
    return TRUE;
}

CMenu* CWnd::GetSystemMenu(BOOL bRevert) {
    const HWND hWnd = m_hWnd;
    return OnGui([hWnd, bRevert]() -> CMenu* {
        Window* w = Find(hWnd);
        // Only a dialog created with WS_SYSMENU has a system menu to offer.
        if (w == nullptr || w->kind != Kind::Dialog || (w->dwStyle & WS_SYSMENU) == 0) {
            return nullptr;
        }
        if (bRevert) {
            // Reverting drops the appended items and returns no menu; the caller asks again with
            // FALSE to get the emptied one.
            w->sysMenu.items.clear();
            return nullptr;
        }
        // The object is part of the window's record, so the pointer must not be kept longer than
        // the window.
        return &w->sysMenuObject;
    });
}

// Goes through SendMessage, so the icon slots are changed in one place; the result is the previous
// icon of that size, and a null icon empties the slot.
HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

// Meant for use inside a message handler. It goes straight to DefaultProcessing: through Dispatch
// the message would reach the same handler again, without end.
LRESULT CWnd::Default() {
    const HWND hWnd = m_hWnd;
    const CurrentMessage msg = m_currentMsg;
    return OnGui([hWnd, msg]() -> LRESULT {
        return DefaultProcessing(hWnd, msg.message, msg.wParam, msg.lParam);
    });
}

// Reached from Dispatch when the message map leaves a message unhandled, and from CWnd::Default.
// Windows that are not dialogs, and messages not named below, get 0 with no effect.
LRESULT afxqt::detail::DefaultProcessing(HWND hWnd, UINT message, WPARAM wParam, LPARAM) {
    CAfxDialog* dialog = DialogOf(hWnd);
    if (dialog == nullptr) {
        return 0;
    }
    switch (message) {
    case WM_PAINT:
        dialog->DefaultPaint();
        break;
    case WM_SYSCOMMAND:
        // The system uses the low four bits of the command itself, so they are masked off before
        // comparing: 0xF063 becomes 0xF060, which is SC_CLOSE.
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            // Closing the window counts as a click on Cancel, so the dialog's own IDCANCEL
            // handling decides whether it really ends.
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
        // Starts from the parent's palette, not the widget's own, so colours from an earlier call
        // do not linger: CLR_DEFAULT goes back to what the parent shows.
        QPalette palette = widget->parentWidget() != nullptr ? widget->parentWidget()->palette()
                                                             : QApplication::palette();
        if (crText != CLR_DEFAULT) {
            palette.setColor(QPalette::WindowText, colour(crText));
        }
        if (crBack != CLR_DEFAULT) {
            palette.setColor(QPalette::Window, colour(crBack));
        }
        // A label does not fill its background by itself, so the Window colour would stay
        // invisible without this.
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

// pWnd must not be null, as its handle is read at once. A widget holds one tip, so adding another
// replaces the first.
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
    // Setting a tip replaces the old one, so an update is the same as adding.
    AddTool(pWnd, lpszText);
}

BOOL CMenu::AppendMenu(UINT nFlags, UINT nIDNewItem, LPCTSTR lpszNewItem) {
    // For a system menu this points at the item list in the window's record, set up by NewWindow.
    HMENU__* hMenu = m_hMenu;
    const CString text(lpszNewItem);
    return OnGui([hMenu, nFlags, nIDNewItem, &text]() -> BOOL {
        if (hMenu == nullptr) {
            return FALSE;
        }
        // The item is only recorded in the list here, with its own copy of the text;
        // GetSystemMenu(TRUE) removes it again.
        hMenu->items.push_back({nFlags, nIDNewItem, text});
        return TRUE;
    });
}
