// stb-update-station: the station window as the program's main window. The command line
// presets the window for this run (--port NAME[,NAME...], --record PATH, FILE).
#include "station_dlg.h"

#include <string>

namespace {

class CStationApp : public CWinApp {
public:
    CStationApp() : CWinApp("stb-update-station") {}

    BOOL InitInstance() override {
        CStationPresets presets;
        std::string error;
        if (!ParseStationArguments(m_arguments, presets, error)) {
            AfxMessageBox(("stb-update-station: " + error +
                           "\nUsage: stb-update-station [--port NAME[,NAME...]]... "
                           "[--record PATH] [FILE]")
                              .c_str(),
                          MB_OK);
            return FALSE;
        }
        CStationDlg dlg(presets);
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
        return FALSE;
    }
};

CStationApp theApp;

} // namespace
