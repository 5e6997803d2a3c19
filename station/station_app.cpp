// stb-update-station: the station window as the program's main window. The command line
// presets the window for this run (--port NAME[,NAME...], --record PATH, --station-name NAME,
// FILE).
#include "program_info.h"
#include "station_dlg.h"
#include "station_upload.h"

#include <string>

namespace {

constexpr char kHelp[] =
    "Usage: stb-update-station [--port NAME[,NAME...]]... [--record PATH] [--records-db URI]\n"
    "                          [--station-name NAME] [FILE]\n"
    "       stb-update-station --help | --version\n"
    "\n"
    "Updates set-top boxes on several serial ports at once, box after box, in a window.\n"
    "The command line presets the window; everything can be changed there.\n"
    "\n"
    "  --port NAME[,NAME...]  a channel per port (repeatable)\n"
    "  --record PATH          append one JSON line per box to PATH\n"
    "  --station-name NAME    the station's name in its records (default: the host's name)\n"
    "  --records-db URI       send the records to this PostgreSQL database as well (libpq's\n"
    "                         URI; the password from ~/.pgpass, PGPASSFILE or a service file)\n"
    "  FILE                   the update file\n"
    "  -h, --help             this text\n"
    "  --version              the program's version\n";

class CStationApp : public CWinApp {
public:
    CStationApp() : CWinApp("stb-update-station") {}

    BOOL InitInstance() override {
        // A build without the records database says so where its option is described.
        const std::string help =
            std::string(kHelp) +
            (recordsdb::Available()
                 ? std::string()
                 : "\n--records-db: " + std::string(recordsdb::UnavailableReason()) + ".\n");
        if (ShowProgramInfo(m_arguments, "stb-update-station", help.c_str())) {
            return FALSE;
        }
        CStationPresets presets;
        std::string error;
        if (!ParseStationArguments(m_arguments, presets, error)) {
            AfxMessageBox(("stb-update-station: " + error +
                           "\nUsage: stb-update-station [--port NAME[,NAME...]]... "
                           "[--record PATH] [--station-name NAME] [--records-db URI] [FILE]")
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
