// The console station: the station core with headless channel windows, drawn as a live view on
// a terminal, as plain lines otherwise, or as JSON Lines.
#include "station.h"

#include "afxconsole.h"
#include "afxdeadline.h"
#include "service_os.h"
#include "station_core.h"
#include "station_host.h"
#include "station_os.h"
#include "station_signer.h"
#include "station_upload.h"
#include "stdin_lines.h"
#include "update_dlg.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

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
constexpr int kDefaultStopGraceSeconds = 60; // --listen: SIGTERM to abort (systemd waits 90 s)
// At the end, the records database gets this long to take the last records before the summary
// tells how many it does not have (they go with the next run; the file keeps them).
constexpr auto kDatabaseDrain = 10s;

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

// A message of the station's own (not a channel's), as the output shows messages.
void PrintMessage(Output output, const std::string& text) {
    PrintLine(output == Output::Json
                  ? nlohmann::json{{"event", "message"}, {"port", nullptr}, {"text", text}}.dump()
                  : text);
}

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
            // A row that waits for its serial or for its box to leave says so; other changes of
            // state are told by their status lines.
            if (m_output == Output::Lines &&
                (e.text.rfind("scan serial", 0) == 0 || e.text == "remove box")) {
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

// Standard input gives no more serials (it has ended, or is a terminal or closed, which are not
// read): the rows waiting for one say where they can still come from, and a warning says why.
void TellSerialsWithoutInput(CStationCore& core, const CStationOptions& options, int apiPort,
                             bool inputEnded) {
    const std::string cause = inputEnded ? "Standard input has ended"
                                         : "Standard input is not read (a terminal, or closed)";
    CStationEvent e;
    e.kind = EventKind::Warning;
    if (options.Listens()) {
        core.SetSerialSource(station::SerialSource::ApiOnly);
        e.text = cause + ": serials now come only over the HTTP API (" +
                 service::ServiceUrl(options.service, apiPort) + ").";
    } else {
        core.SetSerialSource(station::SerialSource::None);
        e.text = cause + " and the station serves no API: no serial can come, so a row waiting "
                         "for one stays waiting.";
    }
    core.Publish(std::move(e));
}

} // namespace

namespace {

void PrintImageMessage(Output output, const std::string& message) {
    PrintMessage(output, WithoutTrailingLineFeed(message));
}

// Where a kept upload came from: its original name, and when and by whom it was uploaded.
std::string UploadedFrom(const station::CImageOrigin& origin) {
    std::string from;
    if (!origin.originalName.empty()) {
        from += origin.originalName;
    }
    if (!origin.uploadedAt.empty()) {
        from += (from.empty() ? "" : ", ") + std::string("uploaded ") + origin.uploadedAt +
                (origin.uploadedBy.empty() ? "" : " by " + origin.uploadedBy);
    }
    return from;
}

// The upload kept in the state folder, checked as a named file is; true when the station
// takes it.
bool UseKeptImage(const CStationOptions& options, Output output, const std::string& kept,
                  station::CImageLoad& load, std::string& path, station::CImageOrigin& origin,
                  station::CSignedBy& signedBy) {
    station::CImageLoad uploaded = station::LoadStationImage(kept);
    std::string refused;
    if (uploaded.ok && options.trust.Enabled() &&
        !options.trust.VerifyImage(uploaded.image, station::SignaturePathFor(kept), signedBy,
                                   refused)) {
        uploaded.ok = false;
        uploaded.messages.push_back(refused);
    }
    if (!uploaded.ok) {
        PrintImageMessage(output, "The update file uploaded earlier (" + kept + ") is not used: " +
                                      (uploaded.messages.empty()
                                           ? std::string("rejected")
                                           : WithoutTrailingLineFeed(uploaded.messages.back())));
        return false;
    }
    origin = service::KeptImageOrigin(options.service.stateDir,
                                      station::FileSha256(uploaded.image, kept));
    const std::string from = UploadedFrom(origin);
    PrintImageMessage(output, "Using the update file uploaded earlier: " + kept +
                                  (from.empty() ? "" : " (" + from + ")"));
    if (signedBy.Signed()) {
        PrintImageMessage(output, "The update file is " +
                                      station::SignedByText(signedBy.keyId, signedBy.comment) +
                                      ".");
    }
    load = std::move(uploaded);
    path = kept;
    return true;
}

// A service's state folder: true when the station starts from it, with the upload kept there
// or with no file yet.
bool StartsFromStateFolder(const CStationOptions& options, Output output, station::CImageLoad& load,
                           std::string& path, station::CImageOrigin& origin,
                           station::CSignedBy& signedBy) {
    const std::string& dir = options.service.stateDir;
    const std::string kept = dir + "/" + service::kKeptImageName;
    std::string why;
    if (!options.file.empty()) {
        // The file named at the start wins: an upload held only until then.
        if (service::IsOwnFile(dir, service::kKeptImageName, why)) {
            PrintImageMessage(output, "The update file uploaded earlier is dropped: " +
                                          options.file + " was named.");
        }
        service::DropKeptImage(dir, why);
    } else if (service::IsOwnFile(dir, service::kKeptImageName, why)) {
        if (UseKeptImage(options, output, kept, load, path, origin, signedBy)) {
            return true;
        }
    } else if (std::FILE* f = std::fopen(kept.c_str(), "rb")) {
        // Not ours, or not a plain file: another user may have put it there.
        std::fclose(f);
        PrintImageMessage(output, "The update file in the state folder is not used: " + why);
    }
    if (options.file.empty()) {
        PrintImageMessage(output, "No update file yet: the station waits for one over its API.");
        load = station::CImageLoad();
        path.clear();
        return true;
    }
    return false;
}

// FILE, read and checked once, before any port is opened; every channel streams from this one
// copy. False: it was rejected.
bool LoadNamedImage(const CStationOptions& options, Output output, station::CImageLoad& load,
                    std::string& path, station::CSignedBy& signedBy) {
    load = station::LoadStationImage(options.file);
    for (const std::string& message : load.messages) {
        PrintImageMessage(output, message);
    }
    path = options.file;
    if (load.ok && options.trust.Enabled()) {
        // The bytes every channel will stream are the ones checked.
        std::string refused;
        if (!options.trust.VerifyImage(load.image,
                                       station::SignaturePathFor(options.file, options.signature),
                                       signedBy, refused)) {
            PrintImageMessage(output, station::RefusedFileMessage(refused));
            load.ok = false;
            return false;
        }
        PrintImageMessage(output, "The update file is " +
                                      station::SignedByText(signedBy.keyId, signedBy.comment) +
                                      ".");
    }
    return load.ok;
}

// The image a station starts with: a service's uploaded file (kept in its state folder) when it
// has one, else FILE; messages are printed as the faces print them. False: FILE was rejected.
bool LoadFirstImage(const CStationOptions& options, Output output, station::CImageLoad& load,
                    std::string& path, station::CImageOrigin& origin,
                    station::CSignedBy& signedBy) {
    if (options.Listens() && StartsFromStateFolder(options, output, load, path, origin, signedBy)) {
        return true;
    }
    return LoadNamedImage(options, output, load, path, signedBy);
}

// The key that signs the station's records; its absence in this build is told, not fatal.
bool OpenSigner(host::CStationHost& host, Output output,
                std::shared_ptr<station::CRecordSigner>& signer) {
    const CStationOptions& options = host.Options();
    std::string reason;
    switch (host.OpenSigner(options.recordPath, signer, reason)) {
    case host::SignerOpen::NoRecords:
    case host::SignerOpen::Opened:
        return true;
    case host::SignerOpen::Unavailable:
        if (!options.stationKey.empty()) {
            std::fprintf(stderr, "stb-update-cli: --station-key: %s\n", reason.c_str());
            return false;
        }
        PrintMessage(output, "Records are not signed: " + reason);
        return true;
    case host::SignerOpen::Failed:
        std::fprintf(stderr, "stb-update-cli: the station's key: %s\n", reason.c_str());
        return false;
    case host::SignerOpen::Made:
        PrintMessage(output, "A new station key " + signer->keyId + " signs the records (" +
                                 options.service.stateDir + "/" + service::kStationKeyName +
                                 "); stb-update-cli --station-key-show prints its public key.");
        return true;
    }
    return false;
}

// A channel's hidden window on the console backend: its status, progress and message boxes
// become the channel's.
void MakeConsoleWindow(station::CStationChannel& ch) {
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
}

// The station begun (and served, with --listen) by the host; the exit code when it cannot be.
std::optional<int> BeginStation(host::CStationHost& host, Output output, EventPrinter& printer) {
    const CStationOptions& options = host.Options();
    station::CImageLoad load;
    std::string imagePath;
    station::CStationSetup setup;
    if (!LoadFirstImage(options, output, load, imagePath, setup.fileOrigin, setup.signedBy)) {
        return station::kExitFileRejected;
    }
    // Each port a channel, the slots' after the ports' ones.
    setup.ports = options.ports;
    setup.slotNames.assign(options.ports.size(), std::string());
    for (const station::CSlot& slot : options.slotRows) {
        setup.ports.push_back(slot.port);
        setup.slotNames.push_back(slot.name);
    }
    setup.operatorName = options.operatorName;
    setup.image = load.image;
    setup.file = imagePath.empty() ? std::string() : station::AbsolutePath(imagePath);
    setup.once = options.once;
    setup.count = options.count;
    setup.recordPath = options.recordPath;
    setup.idle = imagePath.empty();
    if (!OpenSigner(host, output, setup.signer)) {
        return station::kExitUsage;
    }
    std::string reason;
    if (!host.BeginCore(
            std::move(setup), MakeConsoleWindow, [&printer](const CStationEvent& e) { printer(e); },
            reason)) {
        std::fprintf(stderr, "stb-update-cli: cannot open the record file %s: %s\n",
                     options.recordPath.c_str(), reason.c_str());
        return station::kExitUsage;
    }
    if (options.Listens() && !host.Serve(reason)) {
        std::fprintf(stderr, "stb-update-cli: %s\n", reason.c_str());
        // EX_UNAVAILABLE: another program serves there; anything else is the options' fault.
        return host.AddressInUse() ? station::kExitUnavailable : station::kExitUsage;
    }
    // The first interrupt (Ctrl+C, SIGTERM, the terminal closed) stops, the second aborts.
    host.StopOnInterrupts();
    // Said once a SIGTERM would already be a stop rather than the end of the process.
    if (options.Listens()) {
        std::fprintf(stderr, "stb-update-cli: serving the station on %s\n",
                     host.ServiceUrl().c_str());
        const std::string warning = service::PlainHttpWarning(options.service);
        if (!warning.empty()) {
            std::fprintf(stderr, "stb-update-cli: %s\n", warning.c_str());
        }
        std::fflush(stderr);
        host.NotifyReady();
    }
    return std::nullopt;
}

// The console station's main loop: serials from standard input, the core's turns, the stop and
// its grace time, the service manager, the live view.
class CStationLoop {
public:
    CStationLoop(host::CStationHost& host, Output output, EventPrinter& printer)
        : m_host(host), m_core(*host.Core()), m_options(host.Options()), m_output(output),
          m_printer(printer), m_inputRead(m_input.Active()), m_endShown(m_core.Ended()) {}

    void Run() {
        while (!Finished()) {
            TakeSerials();
            m_core.Tick();
            FollowStop();
            if (m_options.Listens()) {
                FollowService();
            }
            if (m_output == Output::Live && (m_redraw.Expired() || Finished())) {
                Draw();
            }
            if (!Finished()) {
                afxconsole::PumpMessages(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kPumpWait));
            }
            TellDatabaseFault();
            // The console backend keeps the latest window events for tests to read; a station
            // that runs a whole shift never reads them, and they would only grow.
            afxconsole::ClearEvents();
        }
    }

    // Whether a service printed each run's summary as it ended.
    bool EndShown() const { return m_endShown; }

private:
    // A service serves on after its station has ended, until the program is told to end.
    bool Finished() const {
        return m_core.Ended() && (!m_options.Listens() || m_host.Interrupts() >= 1);
    }

    // Serials may come on standard input, a "SLOT SERIAL" line each, when it is not a terminal.
    void TakeSerials() {
        for (const std::string& line : m_input.Take()) {
            GiveSerialLine(m_core, line);
        }
        if (m_options.requireSerial && !m_input.Active() && !m_inputEndTold) {
            m_inputEndTold = true;
            TellSerialsWithoutInput(m_core, m_options, m_host.ServicePort(), m_inputRead);
        }
    }

    void FollowStop() {
        if (m_host.Interrupts() >= 1 && !m_noteShown) {
            m_noteShown = true;
            if (m_output != Output::Live) {
                PrintLine(m_output == Output::Json ? nlohmann::json{{"event", "status"},
                                                                    {"port", nullptr},
                                                                    {"status", kStopNote}}
                                                         .dump()
                                                   : kStopNote);
            }
            if (m_options.Listens()) {
                m_host.NotifyStopping();
                m_grace.Restart(std::chrono::seconds(m_options.stopGraceSeconds > 0
                                                         ? m_options.stopGraceSeconds
                                                         : kDefaultStopGraceSeconds));
                m_graceRuns = true;
            }
        }
        if (m_graceRuns && m_grace.Expired() && !m_core.Ended()) {
            // The service manager would kill us soon; a stopped record beats a torn one.
            m_core.Abort("aborted: the stop's grace time ran out");
            m_graceRuns = false;
        }
    }

    // The end of each served run is summed up as it comes.
    void FollowService() {
        m_host.Pulse();
        if (m_core.Ended() != m_endShown) {
            m_endShown = m_core.Ended();
            if (m_endShown && m_output != Output::Json) {
                for (const std::string& line : m_core.SummaryLines()) {
                    PrintLine(line);
                }
            }
        }
    }

    void Draw() {
        std::vector<std::string> notes = m_printer.Notes();
        const station::CStationSnapshot s = m_core.Snapshot();
        if (!s.recordFault.empty()) {
            notes.push_back(s.recordFault + " " + std::to_string(s.pendingRecords) + " waiting.");
        }
        if (s.upload.enabled) {
            notes.push_back(recordsdb::UploadWords(s.upload));
        }
        if (m_noteShown) {
            notes.push_back(kStopNote);
        }
        m_live.Draw(s, notes);
        m_redraw.Restart(kRedrawEvery);
    }

    // Without a live view, the database's faults are told when they change.
    void TellDatabaseFault() {
        recordsdb::CStationUpload* upload = m_host.Upload();
        if (upload == nullptr || m_output == Output::Live) {
            return;
        }
        const station::CUploadView view = upload->View();
        if (view.fault != m_shownDatabaseFault) {
            m_shownDatabaseFault = view.fault;
            std::fprintf(stderr, "stb-update-cli: %s\n",
                         view.fault.empty() ? "database: records go in again"
                                            : recordsdb::UploadWords(view).c_str());
        }
    }

    static constexpr char kStopNote[] =
        "Stopping: running updates finish; press Ctrl+C again to abort them (the boxes may then "
        "need another update).";

    host::CStationHost& m_host;
    CStationCore& m_core;
    const CStationOptions& m_options;
    const Output m_output;
    EventPrinter& m_printer;
    CStdinLines m_input;
    const bool m_inputRead;
    bool m_inputEndTold = false;
    LiveView m_live;
    CDeadline m_redraw{0s};
    bool m_noteShown = false;
    CDeadline m_grace{0s};
    bool m_graceRuns = false;
    bool m_endShown;
    std::string m_shownDatabaseFault;
};

// The end: the database's last records, the summary, records the disk would not take, and the
// exit code.
int EndStation(host::CStationHost& host, Output output, bool endShown) {
    const CStationOptions& options = host.Options();
    CStationCore& core = *host.Core();
    std::string databaseLine;
    if (recordsdb::CStationUpload* upload = host.Upload()) {
        upload->Drain(kDatabaseDrain);
        const station::CUploadView view = upload->View();
        databaseLine = view.pending == 0 && view.connected
                           ? "every record is in the database"
                           : std::to_string(view.pending) +
                                 (view.pending == 1 ? " record is" : " records are") +
                                 " not in the database yet" +
                                 (view.fault.empty() ? std::string() : " (" + view.fault + ")") +
                                 "; " + options.recordPath + " keeps them for the next run";
    }
    if (output != Output::Json && !(options.Listens() && endShown)) {
        // (JSON: the core's summary event has been printed; a service printed each run's.)
        for (const std::string& line : core.SummaryLines()) {
            PrintLine(line);
        }
        if (!databaseLine.empty()) {
            PrintLine("  database: " + databaseLine);
        }
    } else if (!databaseLine.empty()) {
        std::fprintf(stderr, "stb-update-cli: database: %s\n", databaseLine.c_str());
    }
    // Records the disk would not take are not lost with the process: they go to standard
    // error, whole, for the operator to keep.
    const std::vector<std::string> unwritten = core.UnwrittenRecords();
    if (!unwritten.empty()) {
        std::fprintf(stderr,
                     "stb-update-cli: %zu record(s) could not be written to %s; here they are:\n",
                     unwritten.size(), options.recordPath.c_str());
        for (const std::string& line : unwritten) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    // A service's runs are told by their records; it fails only when records were lost.
    const int exitCode = core.ExitCode();
    return options.Listens() && exitCode != station::kExitRecordFailed ? station::kExitSuccess
                                                                       : exitCode;
}

} // namespace

int RunStation(const CStationOptions& options) {
    const Output output = options.json                     ? Output::Json
                          : afxconsole::StdoutIsTerminal() ? Output::Live
                                                           : Output::Lines;
    EventPrinter printer(output);
    host::CStationHost host(options);
    if (const std::optional<int> failed = BeginStation(host, output, printer)) {
        return *failed;
    }
    CStationLoop loop(host, output, printer);
    loop.Run();
    host.StopService();
    return EndStation(host, output, loop.EndShown());
}

} // namespace cli
