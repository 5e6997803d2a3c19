// stb-update-station: the station window as the program's main window. The command line
// presets the window for this run (--port NAME[,NAME...], --slot NAME=PORT, --record PATH,
// --station-name NAME, --records-db URI, --operator NAME, --require-serial, --listen and its
// options, FILE).
#include "program_info.h"
#include "station_dlg.h"
#include "station_upload.h"

#include <string>

namespace {

// Holds just the text that is the same in every build; InitInstance adds the notes on missing
// features. The options themselves are parsed by ParseStationArguments, so a change there has to
// be carried over here and into the shorter usage text of the error message by hand.
constexpr char kHelp[] =
    "Usage: stb-update-station [--port NAME[,NAME...]]... [--slot NAME=PORT]...\n"
    "                          [--record PATH] [--station-name NAME] [--records-db URI]\n"
    "                          [--operator NAME] [--require-serial] [--state-dir DIR]\n"
    "                          [--station-key FILE]\n"
    "                          [--listen [HOST:]PORT [--token-file FILE]\n"
    "                          [--tls-cert FILE --tls-key FILE]]\n"
    "                          [--trusted-key FILE]... [--trusted-keys DIR] [FILE]\n"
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
    "                         URI; passwords from ~/.pgpass, PGPASSFILE or a service file)\n"
    "  --operator NAME        who works the station, in every record\n"
    "  --require-serial       a row searches for its next box only once its serial is given\n"
    "                         (type or scan it into the Serial field, then Enter: it goes to\n"
    "                         the row under the mouse pointer, else the next row waiting)\n"
    "  --listen [HOST:]PORT   serve the station's HTTP API (and its web page) while the window\n"
    "                         is open; the rows and the record file stay as the window began,\n"
    "                         and a run starts here or over the API. Without a HOST it listens\n"
    "                         on 127.0.0.1 only; any other address needs --token-file and\n"
    "                         HTTPS (--tls-cert, --tls-key) or --allow-plain-http\n"
    "  --token-file FILE      the token every request must bear (a file of yours or root's\n"
    "                         that only its owner reads: chmod 600)\n"
    "  --state-dir DIR        the station's state folder: the key that signs its records\n"
    "                         (made at the first start), their head, an uploaded update file\n"
    "  --station-key FILE     sign the records with this secret key file instead (private)\n"
    "  --tls-cert FILE, --tls-key FILE\n"
    "                         serve HTTPS with this certificate and key (PEM; the key private\n"
    "                         as the token file)\n"
    "  --allow-plain-http     serve beyond loopback without HTTPS: the token crosses the\n"
    "                         network in the clear (a warning says so at the start)\n"
    "  --allow-host NAME      with a token: a host name the station answers to beyond the\n"
    "                         loopback names (repeatable)\n"
    "  --trusted-key FILE     the update file must be signed (minisign, FILE.minisig beside\n"
    "                         it) by this release key or another one given (repeatable);\n"
    "                         a file that is not is refused before a box sees a byte\n"
    "  --trusted-keys DIR     ... or by one of the keys in DIR (every *.pub in it)\n"
    "  FILE                   the update file\n"
    "  -h, --help             this text\n"
    "  --version              the program's version\n";

// Runs the whole program from InitInstance: answer an information request, or parse the arguments
// and show one modal window. The order matters, since the help must be available without valid
// presets.
class CStationApp : public CWinApp {
public:
    // Runs during static initialisation, before the framework calls InitInstance, so nothing that
    // depends on the arguments belongs here.
    CStationApp() : CWinApp("stb-update-station") {}

    // Each path returns FALSE, which tells the framework not to enter its main message loop. That
    // suits a program whose window is modal, because DoModal runs a loop of its own and the work
    // is over once it returns.
    BOOL InitInstance() override {
        // A build without the records database says so where its option is described.
        const std::string help =
            std::string(kHelp) +
            (recordsdb::Available()
                 ? std::string()
                 : "\n--records-db: " + std::string(recordsdb::UnavailableReason()) + ".\n") +
            (service::HasTls() ? std::string()
                               : "\n--tls-cert, --tls-key: this build serves HTTP only.\n");
        // `help` is a named string because c_str() points into it and has to stay valid during the
        // call. In a build with both the database and TLS it equals kHelp; in one with neither,
        // two notes follow, the database first.
        if (ShowProgramInfo(m_arguments, "stb-update-station", help.c_str())) {
            return FALSE;
        }
        // Declared before the dialog and so destroyed after it, which keeps the presets alive for
        // as long as the dialog exists.
        CStationPresets presets;
        std::string error;
        // Parsing comes before the window is made, so a wrong argument ends the program with a
        // message and no station window appears.
        if (!ParseStationArguments(m_arguments, presets, error)) {
            // The text is joined in a temporary string that lives until the call is over, so its
            // c_str() is valid while the message box is open. `error` comes first, to put the
            // cause above the usage.
            AfxMessageBox(("stb-update-station: " + error +
                           "\nUsage: stb-update-station [--port NAME[,NAME...]]... "
                           "[--slot NAME=PORT]... [--record PATH] [--station-name NAME] "
                           "[--records-db URI] [--operator NAME] [--require-serial] "
                           "[--listen [HOST:]PORT ...] [FILE]")
                              .c_str(),
                          MB_OK);
            return FALSE;
        }
        // Lives on the stack for the one run, so closing the window and leaving this function ends
        // its life; no delete is needed.
        CStationDlg dlg(presets);
        // Set before DoModal so that the framework knows the main window while the dialog runs,
        // for example as the owner of message boxes.
        m_pMainWnd = &dlg;
        // Blocks until the window closes. The result is not used, as OK and Cancel both lead to
        // the same end.
        dlg.DoModal();
        // Cleared while `dlg` still exists: the dialog is destroyed on return, and the application
        // object outlives it and would otherwise hold a dangling pointer.
        m_pMainWnd = nullptr;
        return FALSE;
    }
};

// The one application object. Constructing it registers it with the framework, which then finds it
// and calls InitInstance; that is why nothing here refers to it by name and why removing it would
// leave the program without a start.
CStationApp theApp;

} // namespace
