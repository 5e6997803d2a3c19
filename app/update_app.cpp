// The one application object and the program's whole run.
#include "update_app.h"

#include "program_info.h"
#include "update_dlg.h"

// Runs the whole program inside InitInstance: a help or version option is answered first,
// otherwise the dialog runs modally until it is closed. Both paths return FALSE, so the
// framework's own message loop does not follow.
BEGIN_MESSAGE_MAP(CUpdateApp, CWinApp)
ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

CUpdateApp::CUpdateApp() = default;

CUpdateApp theApp;

namespace {

constexpr char kHelp[] =
    "Usage: stb-update [--help | --version]\n"
    "\n"
    "Writes an update file into the flash of a set-top box over a serial port. The window\n"
    "chooses the file and the port; stb-update-cli does the same from the command line.\n"
    "\n"
    "  -h, --help   this text\n"
    "  --version    the program's version\n";

} // namespace

BOOL CUpdateApp::InitInstance() {
    if (ShowProgramInfo(m_arguments, "stb-update", kHelp)) {
        return FALSE;
    }
    AfxEnableControlContainer();
    Enable3dControlsStatic();

    CUpdateDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // dlg is a local, so the pointer is cleared before it dangles.
    m_pMainWnd = nullptr;
    return FALSE;
}
