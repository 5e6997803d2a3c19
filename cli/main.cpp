// stb-update-cli: one update from the command line, for scripts and production lines. It runs the
// dialog's own update on the console backend: the port is opened first, then the worker runs.
#include "afxconsole.h"
#include "afxstart.h"
#include "list_ports.h"
#include "stb_version.h"
#include "update_dlg.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr DWORD kBaudRate = 115200;
constexpr int kBarWidth = 30; // characters of the live progress bar

enum ExitCode {
    kExitSuccess = 0,
    kExitFileRejected = 1,
    kExitBoxNotFound = 2,
    kExitDigestError = 3,
    kExitTransferError = 4,
    kExitPortError = 5,
    kExitUsage = 64,
    kExitStopped = 130,
};

constexpr char kUsage[] = "usage: stb-update-cli --port PORT FILE\n"
                          "       stb-update-cli --list-ports | --help | --version\n";

constexpr char kHelp[] =
    "Writes the update FILE into the flash of a set-top box on the serial port PORT.\n"
    "\n"
    "  --port PORT   COM1 to COM8, or a device path. On Linux COMn is the device in\n"
    "                $STB_UPDATE_COMn when set, else /dev/ttyS<n-1>.\n"
    "  --list-ports  the serial ports present, one a line: name, description,\n"
    "                VID:PID and serial number when known\n"
    "  --help        this text\n"
    "  --version     the program's version\n"
    "\n"
    "Every message appears on a line of its own. On a terminal the status line and a\n"
    "progress bar are redrawn in place; otherwise each status change is one line.\n"
    "Ctrl+C stops the update (the box may then need another update); a second Ctrl+C\n"
    "ends the program at once.\n"
    "\n"
    "Exit status: 0 success; 1 update file rejected; 2 box not found or version error;\n"
    "3 digest error; 4 transfer error; 5 port could not be opened; 64 usage error;\n"
    "130 stopped (Ctrl+C or SIGTERM).\n";

// The run's outcome is the first line of the last message it showed (a reason may follow).
int ExitCodeFor(const std::string& message) {
    static const std::map<std::string, int> codes = {
        {"Update Successful !!", kExitSuccess},     {"Open File Failed !!", kExitFileRejected},
        {"Can not find STB !!", kExitBoxNotFound},  {"STB Version Error!!", kExitBoxNotFound},
        {"Send Digest Error !!", kExitDigestError}, {"Send File Error !!", kExitTransferError},
    };
    const auto it = codes.find(message.substr(0, message.find('\n')));
    return it != codes.end() ? it->second : kExitTransferError;
}

std::string WithoutTrailingLineFeed(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Draws the dialog's status line and progress bar on the console.
class Renderer {
public:
    explicit Renderer(bool live) : m_live(live) {}

    void operator()(const afxconsole::Event& e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (e.kind) {
        case afxconsole::Event::Text:
            if (e.nID == IDC_STATUS) {
                m_status = e.text.Str();
                if (m_live) {
                    Redraw();
                } else {
                    std::printf("%s\n", m_status.c_str());
                }
            }
            break;
        case afxconsole::Event::Position:
            m_percent = e.nValue;
            if (m_live) {
                Redraw();
            }
            break;
        case afxconsole::Event::MessageBox:
            m_lastMessage = WithoutTrailingLineFeed(e.text.Str());
            if (m_live) {
                std::printf("\r\033[K%s\n", m_lastMessage.c_str());
                Redraw();
            } else {
                std::printf("%s\n", m_lastMessage.c_str());
            }
            break;
        default:
            break;
        }
        std::fflush(stdout);
    }

    void Finish() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_live && m_drawn) {
            std::printf("\n");
            std::fflush(stdout);
        }
    }

    std::string LastMessage() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastMessage;
    }

private:
    void Redraw() {
        const int filled = m_percent * kBarWidth / 100;
        std::printf("\r\033[K%-34s [%s%s] %3d%%", m_status.c_str(),
                    std::string(filled, '#').c_str(), std::string(kBarWidth - filled, '.').c_str(),
                    m_percent);
        m_drawn = true;
    }

    std::mutex m_mutex;
    bool m_live;
    bool m_drawn = false;
    std::string m_status;
    int m_percent = 0;
    std::string m_lastMessage;
};

// The line that ends a stopped run names what stopped it.
const char* StopLine(afxconsole::Interrupt cause) {
    switch (cause) {
    case afxconsole::Interrupt::CtrlC:
        return "Stopped by Ctrl+C.";
    case afxconsole::Interrupt::CtrlBreak:
        return "Stopped by Ctrl+Break.";
    case afxconsole::Interrupt::Terminate:
        return "Stopped by SIGTERM.";
    case afxconsole::Interrupt::ConsoleClosed:
        return "Stopped: the console was closed.";
    }
    return "Stopped.";
}

int Usage(const char* problem) {
    std::fprintf(stderr, "stb-update-cli: %s\n%s", problem, kUsage);
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    AfxStartProcess();
    std::string port;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s\n%s", kUsage, kHelp);
            return kExitSuccess;
        }
        if (arg == "--list-ports") {
            return PrintPortList(ListSerialPorts(), stdout, stderr);
        }
        if (arg == "--version") {
            std::printf("stb-update-cli %s\n", kStbVersion);
            return kExitSuccess;
        }
        if (arg == "--port") {
            if (i + 1 >= argc) {
                return Usage("--port needs a port name");
            }
            port = argv[++i];
        } else if (arg.compare(0, 7, "--port=") == 0) {
            port = arg.substr(7);
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage(("unknown option " + arg).c_str());
        } else if (file.empty()) {
            file = arg;
        } else {
            return Usage("only one update file can be given");
        }
    }
    // Both are required: flashing a default file by accident can ruin a box.
    if (port.empty() || file.empty()) {
        return Usage(port.empty() ? "the port is missing" : "the update file is missing");
    }

    CUpdateDlg dlg;
    afxconsole::CreateDialogWindow(dlg);
    dlg.m_strFile = file.c_str();
    dlg.m_strPort = port.c_str();
    dlg.UpdateData(FALSE);

    // Shown from here on: what the run does, not the window's start state.
    Renderer renderer(afxconsole::StdoutIsTerminal());
    afxconsole::SetObserver([&renderer](const afxconsole::Event& e) { renderer(e); });

    if (!dlg.m_serial.Open(dlg.m_strPort, kBaudRate)) {
        AfxMessageBox(OpenFailureMessage(port.c_str(), dlg.m_serial.GetLastFailure()), MB_OK);
        renderer.Finish();
        return kExitPortError;
    }

    dlg.m_run.Begin();
    std::atomic<afxconsole::Interrupt> cause{afxconsole::Interrupt::CtrlC};
    afxconsole::InstallInterruptHandler(
        [&dlg, &cause](afxconsole::Interrupt what) {
            cause = what;
            if (dlg.m_run.IsRunning()) {
                dlg.m_run.RequestStop();
                dlg.m_ctlStatus.SetWindowText("Stopping...");
            }
        },
        kExitStopped);
    if (AfxBeginThread(UpdateThreadProc, &dlg) == nullptr) {
        dlg.m_run.End();
        AfxMessageBox("Create thread failed !!", MB_OK);
        dlg.m_serial.Close();
        renderer.Finish();
        return kExitTransferError;
    }
    dlg.m_run.WaitEnded();
    const bool stopped = dlg.m_run.StopRequested();
    renderer.Finish();
    afxconsole::SetObserver(nullptr);
    if (stopped) {
        std::printf("%s\n", StopLine(cause));
        if (dlg.m_bStreamBegun) {
            std::printf("The update was cut off: the box may need another update.\n");
        }
        return kExitStopped;
    }
    return ExitCodeFor(renderer.LastMessage());
}
