// The console station: the station core with headless channel windows, drawn as a live view on
// a terminal, as plain lines otherwise, or as JSON Lines.
#include "station.h"

#include "afxconsole.h"
#include "afxdeadline.h"
#include "station_core.h"
#include "stdin_lines.h"
#include "update_dlg.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace cli {

namespace {

using namespace std::chrono_literals;
using station::CStationCore;
using station::CStationEvent;
using station::EventKind;

constexpr auto kPumpWait = 50ms;        // the main loop's longest sleep
constexpr auto kRedrawEvery = 250ms;    // live view
constexpr std::size_t kNameColumn = 14; // the live view's first column at least this wide
constexpr char kTotalName[] = "total";

std::mutex g_outputMutex; // one line, or one redraw, at a time

void PrintLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string WithoutTrailingLineFeed(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

enum class Output { Live, Lines, Json };

// How lines and rows name a channel: its slot, else its port.
std::string ChannelName(const std::string& slot, const std::string& port) {
    return slot.empty() ? port : slot;
}

// The first column of the live view fits the longest name, so that a long port name never runs
// into its state.
std::size_t NameColumn(const station::CStationSnapshot& s) {
    std::size_t width = kNameColumn;
    for (const auto& c : s.channels) {
        width = std::max(width, ChannelName(c.slot, c.port).size());
    }
    return width;
}

std::string Padded(std::string text, std::size_t width) {
    text.resize(std::max(text.size(), width), ' ');
    return text + " ";
}

std::string ChannelLine(const station::CChannelSnapshot& c, std::size_t width) {
    std::string extra;
    if (c.view.state == station::ChannelState::Sending && c.view.etaSeconds >= 0.0) {
        extra = "  ETA " + station::Seconds(c.view.etaSeconds);
    }
    if (c.view.boxSeconds >= 0.0) {
        extra = "  " + station::Seconds(c.view.boxSeconds) + extra;
    }
    if (!c.view.serial.empty()) {
        extra += "  serial " + c.view.serial + (c.repeatOf.empty() ? "" : " (updated before)");
    }
    return Padded(ChannelName(c.slot, c.port), width) + c.words + extra + "  good " +
           std::to_string(c.view.good) + " failed " + std::to_string(c.view.failed);
}

std::string TotalLine(const station::CStationSnapshot& s, std::size_t width) {
    std::string line = Padded(kTotalName, width) + s.total.Text();
    if (s.boxesPerHour >= 0.0) {
        char rate[48];
        std::snprintf(rate, sizeof rate, ", %.0f boxes per hour", s.boxesPerHour);
        line += rate;
    }
    return line;
}

class LiveView {
public:
    // `notes` are lines that stay below the channels (a stop under way, a record fault).
    void Draw(const station::CStationSnapshot& s, const std::vector<std::string>& notes) {
        const int room = std::max(afxconsole::TerminalColumns() - 1, 1);
        std::vector<std::string> lines;
        const std::size_t width = NameColumn(s);
        for (const auto& c : s.channels) {
            lines.push_back(ChannelLine(c, width));
        }
        lines.push_back(TotalLine(s, width));
        lines.insert(lines.end(), notes.begin(), notes.end());
        std::lock_guard<std::mutex> lock(g_outputMutex);
        std::string frame;
        if (m_lines > 0) {
            frame += "\033[" + std::to_string(m_lines) + "F";
        }
        for (std::string& line : lines) {
            if (static_cast<int>(line.size()) > room) {
                line.resize(static_cast<std::size_t>(room));
            }
            frame += "\r\033[K" + line + "\n";
        }
        // A frame that lost lines clears what is left of the old one.
        for (int i = static_cast<int>(lines.size()); i < m_lines; ++i) {
            frame += "\r\033[K\n";
        }
        m_lines = std::max(m_lines, static_cast<int>(lines.size()));
        std::fputs(frame.c_str(), stdout);
        std::fflush(stdout);
    }

private:
    int m_lines = 0;
};

// What the events tell on standard output, and what stays under the live view.
class EventPrinter {
public:
    explicit EventPrinter(Output output) : m_output(output) {}

    // On the thread of the event, in the order of the events.
    void operator()(const CStationEvent& e) {
        if (m_output == Output::Json) {
            PrintLine(e.Json().dump());
            return;
        }
        switch (e.kind) {
        case EventKind::Status:
        case EventKind::Message:
            if (m_output == Output::Lines) {
                PrintLine(e.port.empty() ? e.text : ChannelName(e.slot, e.port) + ": " + e.text);
            }
            break;
        case EventKind::BoxRecord:
            if (m_output == Output::Lines) {
                PrintLine(ChannelName(e.slot, e.port) + ": box " +
                          e.record.value("outcome", std::string()) + " (" +
                          station::Seconds(e.seconds) + ")");
            }
            break;
        case EventKind::Channel:
            // A row that waits for its serial says so; other changes of state are told by their
            // status lines.
            if (m_output == Output::Lines && e.text == "scan serial") {
                PrintLine(ChannelName(e.slot, e.port) + ": " + e.text);
            }
            break;
        case EventKind::Serial:
            if (m_output == Output::Lines) {
                PrintLine(ChannelName(e.slot, e.port) + ": serial " + e.text +
                          (e.record.is_string()
                               ? " (updated before: record " + e.record.get<std::string>() + ")"
                               : ""));
            }
            break;
        case EventKind::RecordFault:
        case EventKind::Warning: {
            const std::string text = e.kind == EventKind::RecordFault && e.text.empty()
                                         ? "Records are written again; channels take new boxes."
                                         : e.text;
            // A fault is not drawn over: on a terminal it goes above the live view, and always
            // to standard error as well.
            std::fprintf(stderr, "stb-update-cli: %s\n", text.c_str());
            if (m_output == Output::Lines) {
                PrintLine(text);
            } else {
                std::lock_guard<std::mutex> lock(m_notesMutex);
                m_notes.push_back(text);
            }
            break;
        }
        default:
            break;
        }
    }

    std::vector<std::string> Notes() {
        std::lock_guard<std::mutex> lock(m_notesMutex);
        return m_notes;
    }

private:
    Output m_output;
    std::mutex m_notesMutex;
    std::vector<std::string> m_notes;
};

std::atomic<int> g_interrupts{0};
std::atomic<afxconsole::Interrupt> g_lastInterrupt{afxconsole::Interrupt::CtrlC};
std::mutex g_coreMutex;
CStationCore* g_pCore = nullptr;

const char* InterruptName(afxconsole::Interrupt what) {
    switch (what) {
    case afxconsole::Interrupt::CtrlC:
        return "Ctrl+C";
    case afxconsole::Interrupt::CtrlBreak:
        return "Ctrl+Break";
    case afxconsole::Interrupt::Terminate:
        return "SIGTERM";
    case afxconsole::Interrupt::ConsoleClosed:
        return "the terminal being closed";
    }
    return "an interrupt";
}

// A "SLOT SERIAL" line of standard input to its channel; what cannot be taken is told on
// standard error.
void GiveSerialLine(CStationCore& core, const std::string& line) {
    if (line.empty()) {
        return;
    }
    std::string channel;
    std::string serial;
    std::string error;
    if (!ParseSerialLine(line, channel, serial)) {
        error = "not a \"SLOT SERIAL\" line";
    } else {
        switch (core.SetSerial(channel, serial, &error)) {
        case station::SerialResult::Taken:
            return;
        case station::SerialResult::NoSuchChannel:
            error = "no slot or port " + channel;
            break;
        case station::SerialResult::Invalid:
            break;
        }
    }
    std::fprintf(stderr, "stb-update-cli: the serial line \"%s\" is not taken: %s\n", line.c_str(),
                 error.c_str());
}

} // namespace

int RunStation(const CStationOptions& options) {
    const Output output = options.json                     ? Output::Json
                          : afxconsole::StdoutIsTerminal() ? Output::Live
                                                           : Output::Lines;

    // The file is read and checked once, before any port is opened; every channel streams from
    // this one copy.
    const station::CImageLoad load = station::LoadStationImage(options.file);
    for (const std::string& message : load.messages) {
        const std::string text = WithoutTrailingLineFeed(message);
        PrintLine(
            output == Output::Json
                ? nlohmann::json{{"event", "message"}, {"port", nullptr}, {"text", text}}.dump()
                : text);
    }
    if (!load.ok) {
        return station::kExitFileRejected;
    }

    station::CStationSetup setup;
    setup.ports = options.ports;
    setup.slotNames = options.slotNames;
    setup.operatorName = options.operatorName;
    setup.requireSerial = options.requireSerial;
    setup.image = load.image;
    setup.file = station::AbsolutePath(options.file);
    setup.once = options.once;
    setup.count = options.count;
    setup.recordPath = options.recordPath;
    EventPrinter printer(output);
    auto core = std::make_unique<CStationCore>(
        setup,
        [](station::CStationChannel& ch) {
            CUpdateDlg& dlg = ch.Dlg();
            afxconsole::CreateDialogWindow(dlg);
            afxconsole::SetWindowObserver(dlg, [&ch](const afxconsole::Event& e) {
                switch (e.kind) {
                case afxconsole::Event::Text:
                    if (e.nID == IDC_STATUS) {
                        ch.OnStatus(e.text.Str());
                    }
                    break;
                case afxconsole::Event::Position:
                    ch.OnPercent(e.nValue);
                    break;
                case afxconsole::Event::MessageBox:
                    ch.OnMessage(e.text.Str());
                    break;
                default:
                    break;
                }
            });
            ch.SetDestroyWindow([](CUpdateDlg& d) { afxconsole::DestroyDialogWindow(d); });
        },
        [&printer](const CStationEvent& e) { printer(e); });
    {
        std::string reason;
        if (!core->Begin(reason)) {
            std::fprintf(stderr, "stb-update-cli: cannot open the record file %s: %s\n",
                         options.recordPath.c_str(), reason.c_str());
            return station::kExitUsage;
        }
    }

    {
        std::lock_guard<std::mutex> lock(g_coreMutex);
        g_pCore = core.get();
    }
    // The handler outlives this function: it reaches the core only while it exists. The first
    // interrupt (Ctrl+C, SIGTERM, the terminal closed) stops, the second aborts.
    afxconsole::InstallInterruptHandler(
        [](afxconsole::Interrupt what) {
            g_lastInterrupt = what;
            const int n = ++g_interrupts;
            std::lock_guard<std::mutex> lock(g_coreMutex);
            if (g_pCore == nullptr) {
                return;
            }
            if (n == 1) {
                g_pCore->Stop();
            } else {
                g_pCore->Abort(std::string("aborted by ") + InterruptName(what));
            }
        },
        afxconsole::kEveryInterrupt);

    // Serials may come on standard input, a "SLOT SERIAL" line each, when it is not a terminal.
    CStdinLines input;
    LiveView live;
    CDeadline redraw(0s);
    bool noteShown = false;
    const std::string stopNote =
        "Stopping: running updates finish; press Ctrl+C again to abort them (the boxes may then "
        "need another update).";
    while (!core->Ended()) {
        for (const std::string& line : input.Take()) {
            GiveSerialLine(*core, line);
        }
        core->Tick();
        if (g_interrupts.load() >= 1 && !noteShown) {
            noteShown = true;
            if (output != Output::Live) {
                PrintLine(output == Output::Json ? nlohmann::json{{"event", "status"},
                                                                  {"port", nullptr},
                                                                  {"status", stopNote}}
                                                       .dump()
                                                 : stopNote);
            }
        }
        if (output == Output::Live && (redraw.Expired() || core->Ended())) {
            std::vector<std::string> notes = printer.Notes();
            const station::CStationSnapshot s = core->Snapshot();
            if (!s.recordFault.empty()) {
                notes.push_back(s.recordFault + " " + std::to_string(s.pendingRecords) +
                                " waiting.");
            }
            if (noteShown) {
                notes.push_back(stopNote);
            }
            live.Draw(s, notes);
            redraw.Restart(kRedrawEvery);
        }
        if (!core->Ended()) {
            afxconsole::PumpMessages(
                std::chrono::duration_cast<std::chrono::milliseconds>(kPumpWait));
        }
        // The console backend keeps the latest window events for tests to read; a station that
        // runs a whole shift never reads them, and they would only grow.
        afxconsole::ClearEvents();
    }

    if (output != Output::Json) {
        // (JSON: the core's summary event has been printed.)
        for (const std::string& line : core->SummaryLines()) {
            PrintLine(line);
        }
    }
    // Records the disk would not take are not lost with the process: they go to standard
    // error, whole, for the operator to keep.
    const std::vector<std::string> unwritten = core->UnwrittenRecords();
    if (!unwritten.empty()) {
        std::fprintf(stderr,
                     "stb-update-cli: %zu record(s) could not be written to %s; here they are:\n",
                     unwritten.size(), options.recordPath.c_str());
        for (const std::string& line : unwritten) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    const int exitCode = core->ExitCode();
    {
        std::lock_guard<std::mutex> lock(g_coreMutex);
        g_pCore = nullptr;
    }
    core.reset();
    return exitCode;
}

} // namespace cli
