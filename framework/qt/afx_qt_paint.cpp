// The Qt backend's painting: only inside the window's own WM_PAINT, as on Windows.
#include "afx_qt_internal.h"

using namespace afxqt::detail;

// The painter opens only while the dialog is handling its paint and no other CPaintDC holds it;
// otherwise DrawIcon finds no dialog and answers FALSE.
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
        // Only the object that opened the painter closes it, so a refused second one leaves it
        // alone.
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

// Any index but the two icon sizes answers 0.
int GetSystemMetrics(int nIndex) {
    return nIndex == SM_CXICON || nIndex == SM_CYICON ? kIconSize : 0;
}
