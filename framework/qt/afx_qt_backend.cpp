// The Qt backend's own interface: dialog units, file filters, and the dialog windows its entry
// point and its tests make and destroy.
#include "afx_qt_internal.h"

#include <QFont>
#include <QFontMetrics>

using namespace afxqt::detail;

namespace {

// The frame a template asks for.
Qt::WindowFlags WindowFlagsOf(const AFX_DLGTEMPLATE& tmpl) {
    Qt::WindowFlags flags = (tmpl.dwExStyle & WS_EX_APPWINDOW) != 0 ? Qt::Window : Qt::Dialog;
    flags |= Qt::CustomizeWindowHint;
    if ((tmpl.dwStyle & WS_CAPTION) != 0) {
        flags |= Qt::WindowTitleHint;
    }
    if ((tmpl.dwStyle & WS_SYSMENU) != 0) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if ((tmpl.dwStyle & WS_MINIMIZEBOX) != 0) {
            flags |= Qt::WindowMinimizeButtonHint;
        }
        if ((tmpl.dwStyle & WS_MAXIMIZEBOX) != 0) {
            flags |= Qt::WindowMaximizeButtonHint;
        }
    }
    return flags;
}

// The font a template names.
QFont FontOf(const AFX_DLGTEMPLATE& tmpl) {
    QFont font(QString::fromUtf8(tmpl.lpszFaceName != nullptr ? tmpl.lpszFaceName : ""));
    // Where the template's face is missing, a fixed-pitch face keeps the texts within the
    // widths the template gives them: the usual template face has half-width Latin letters
    // of equal advance.
    font.setStyleHint(QFont::TypeWriter);
    font.setPointSize(tmpl.wPointSize > 0 ? tmpl.wPointSize : 9);
    if (tmpl.bExtended) {
        if (tmpl.wWeight != 0) {
            font.setWeight(static_cast<QFont::Weight>(tmpl.wWeight));
        }
        font.setItalic(tmpl.bItalic != FALSE);
    }
    return font;
}

// The template's controls on the dialog, in its tab order.
void AddControls(const AFX_DLGTEMPLATE& tmpl, HWND hWnd, Window& dialogWindow, QWidget* dialog,
                 afxqt::BaseUnits units) {
    QWidget* previousTabStop = nullptr;
    for (int i = 0; i < tmpl.nItems; ++i) {
        const AFX_DLGITEM& item = tmpl.pItems[i];
        std::unique_ptr<Window> control = CreateControl(item, dialog, units);
        control->hParent = hWnd;
        Window& ref = *control;
        const HWND hControl = NewWindow(std::move(control));
        dialogWindow.children.push_back(hControl);
        ConnectControl(hWnd, hControl, ref);
        if ((item.dwStyle & WS_TABSTOP) != 0) {
            if (previousTabStop != nullptr) {
                QWidget::setTabOrder(previousTabStop, ref.widget);
            }
            previousTabStop = ref.widget;
        }
    }
}

} // namespace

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

        const Qt::WindowFlags flags = WindowFlagsOf(*tmpl);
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

        dialog->setFont(FontOf(*tmpl));
        const BaseUnits units = DialogBaseUnits(dialog->font());
        const QRect client = MapDialogRect(0, 0, tmpl->cx, tmpl->cy, units);
        if ((tmpl->dwStyle & WS_THICKFRAME) != 0) {
            // A sizing frame: the template's size is the smallest the window gets.
            dialog->setMinimumSize(client.size());
            dialog->resize(client.size());
        } else {
            dialog->setFixedSize(client.size());
        }

        AddControls(*tmpl, hWnd, *pWindow, dialog, units);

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
