// stb-update-station: the station window as the program's main window. The command line
// presets the window for this run (--port NAME[,NAME...], --slot NAME=PORT, --record PATH,
// --station-name NAME, --records-db URI, --operator NAME, --require-serial, FILE).
#include "program_info.h"
#include "station_dlg.h"
#include "station_upload.h"

#include <string>

namespace {

constexpr char kHelp[] =
    "Usage: stb-update-station [--port NAME[,NAME...]]... [--slot NAME=PORT]...\n"
    "                          [--record PATH] [--station-name NAME] [--records-db URI]\n"
    "                          [--operator NAME] [--require-serial] [FILE]\n"
    "       stb-update-station --help | --version\n"
    "\n"
    "Updates set-top boxes on several serial ports at once, box after box, in a window.\n"
    "The command line presets the window; everything can be changed there.\n"
    "\n"
    "  --port NAME[,NAME...]  a channel per port (repeatable)\n"
    "  --slot NAME=PORT       a channel named NAME on PORT, best a /dev/serial/by-path link\n"
    "                         (it stays with the USB socket); rows after the ports' ones\n"
    "  --record PATH          append one JSON line per box to PATH\n"
    "  --station-name NAME    the station's name in its records (default: the host's name)\n"
    "  --records-db URI       send the records to this PostgreSQL database as well (libpq's\n"
    "                         URI; the password from ~/.pgpass, PGPASSFILE or a service file)\n"
    "  --operator NAME        who works the station, in every record\n"
    "  --require-serial       a row searches for its next box only once its serial is given\n"
    "                         (type or scan it into the Serial field, then Enter: it goes to\n"
    "                         the row under the mouse pointer, else the next row waiting)\n"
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
                           "[--slot NAME=PORT]... [--record PATH] [--station-name NAME] "
                           "[--records-db URI] [--operator NAME] [--require-serial] [FILE]")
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
