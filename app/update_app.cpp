// The one application object and the program's whole run.
#include "update_app.h"

#include "update_dlg.h"

BEGIN_MESSAGE_MAP(CUpdateApp, CWinApp)
ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

CUpdateApp::CUpdateApp() = default;

CUpdateApp theApp;

BOOL CUpdateApp::InitInstance() {
    AfxEnableControlContainer();
    Enable3dControlsStatic();

    CUpdateDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
}
