// The Qt 6 Widgets backend's own interface: what its entry point and its tests need beyond the
// framework's classes.
#pragma once

#include "afxwin.h"

#include <QRect>
#include <QStringList>

class QDialog;
class QFont;
class QWidget;

namespace afxqt {

// The dialog base units of a font: the average width of the Latin letters and the line height.
struct BaseUnits {
    int cx;
    int cy;
};
BaseUnits DialogBaseUnits(const QFont& font);

// A rectangle in dialog units converted to pixels with the given base units (x and width in
// quarters of cx, y and height in eighths of cy, rounded to the nearest pixel).
QRect MapDialogRect(int x, int y, int cx, int cy, BaseUnits units);

// The file dialog's filter "Name|pattern;pattern|...||" as Qt name filters; "*.*" matches every
// file, as it does on Windows.
QStringList ConvertFilter(const CString& strFilter);

// Creates the dialog's window from its template and runs OnInitDialog, without showing it or
// entering a modal loop (DoModal does both). Null when the template is missing.
QDialog* CreateDialogWindow(CDialog& dlg);
// The same with the window's owner given (null: the main window).
QDialog* CreateDialogWindowOwnedBy(CDialog& dlg, CWnd* pParentWnd);
// Destroys a window made by CreateDialogWindow; the dialog's handles become invalid.
void DestroyDialogWindow(CDialog& dlg);

// The widget behind a window handle; null for a handle that is not (or no longer) a window.
QWidget* WidgetOf(HWND hWnd);

} // namespace afxqt
