// The Qt backend's dialogs: the application's own, modal or not, and the file dialog.
#include "afx_qt_internal.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeView>

using namespace afxqt::detail;

namespace {

constexpr QSize kFileDialogSize{760, 440}; // pixels: room for a name beside size, type and date

} // namespace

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
