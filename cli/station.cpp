// The station: one headless CUpdateDlg per port, each running box after box on its own worker;
// the main thread starts the runs, writes each box's record once its run has ended and draws
// the view.
#include "station.h"

#include "afxconsole.h"
#include "afxdeadline.h"
#include "cli_os.h"
#include "run_record.h"
#include "update_dlg.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace cli {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPortRetry = 2s;      // a port that does not open is tried again after this
constexpr auto kPumpWait = 50ms;     // the main loop's longest sleep
constexpr auto kRedrawEvery = 250ms; // live view
constexpr int kPortColumn = 14;      // width of the port's column in the live view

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

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

enum class Output { Live, Lines, Json };

// A box whose run has ended.
struct BoxEnd {
    nlohmann::json record;
    std::string outcome;
    double seconds;
};

struct Counts {
    int boxes = 0;
    int good = 0;
    std::map<std::string, int> failed; // by outcome name
    std::vector<double> seconds;       // update time of every box

    int Failed() const {
        int n = 0;
        for (const auto& f : failed) {
            n += f.second;
        }
        return n;
    }
    void Add(const std::string& outcome, double s) {
        ++boxes;
        seconds.push_back(s);
        if (outcome == "ok") {
            ++good;
        } else {
            ++failed[outcome];
        }
    }
    nlohmann::json Json() const {
        return {
            {"boxes", boxes}, {"good", good}, {"failed", failed}, {"median_s", Median(seconds)}};
    }
    std::string Text() const {
        std::string text = std::to_string(boxes) + (boxes == 1 ? " box, " : " boxes, ") +
                           std::to_string(good) + " good, " + std::to_string(Failed()) + " failed";
        if (!failed.empty()) {
            text += " (";
            for (auto it = failed.begin(); it != failed.end(); ++it) {
                text += (it == failed.begin() ? "" : ", ") + it->first + " " +
                        std::to_string(it->second);
            }
            text += ")";
        }
        return text + ", median " + Seconds(Median(seconds));
    }
};

class Channel {
public:
    Channel(std::string port, const CLoadedImage& image, Output output)
        : m_port(std::move(port)), m_output(output) {
        afxconsole::CreateDialogWindow(m_dlg);
        m_dlg.m_bStation = true;
        m_dlg.m_loaded = image;
        m_dlg.m_strPort = m_port.c_str();
        afxconsole::SetWindowObserver(m_dlg, [this](const afxconsole::Event& e) { OnEvent(e); });
    }
    ~Channel() {
        m_dlg.m_run.RequestStop();
        m_dlg.m_run.WaitEnded();
        afxconsole::DestroyDialogWindow(m_dlg);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    const std::string& Port() const { return m_port; }
    CUpdateDlg& Dlg() { return m_dlg; }
    bool Running() const { return m_bRunning; }
    bool Done() const { return m_bDone; }
    const Counts& GetCounts() const { return m_counts; }

    // Main thread: arms the channel when its port may be tried again.
    void Start() {
        if (m_bRunning || !m_retry.Expired()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStarting = true;
        }
        StartResult started;
        {
            CThreadMainWnd mainWnd(&m_dlg);
            started = m_dlg.StartRun(StationThreadProc);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStarting = false;
        if (started == StartResult::Started) {
            m_bRunning = true;
            ++m_nStarted;
            m_lastMessage.clear();
            m_percent = 0;
            if (m_bPortMissing) {
                m_bPortMissing = false;
                Emit("status", "port back", nullptr);
            }
        } else {
            if (!m_bPortMissing) {
                m_bPortMissing = true;
                Emit("status", "port missing", nullptr);
            }
            m_retry.Restart(kPortRetry);
        }
    }

    // Main thread: when the run has ended, handles its box; returns the box's record, if any.
    std::optional<BoxEnd> Poll(const CRecordContext& context, bool once) {
        // A run has ended once the window has handled its end: only then is its worker gone
        // and the window free for the next run.
        if (!m_bRunning || m_dlg.m_nRunsEnded != m_nStarted) {
            return std::nullopt;
        }
        m_bRunning = false;
        const RunOutcome outcome = m_dlg.m_outcome;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_dlg.m_bBoxSeen) {
            if (outcome == RunOutcome::PortLost) {
                m_bPortMissing = true;
                Emit("status", "port missing", nullptr);
                m_retry.Restart(kPortRetry);
            }
            return std::nullopt;
        }
        nlohmann::json record = MakeRecord(m_dlg, context, m_port, m_lastMessage);
        const std::string name = record["outcome"];
        const double seconds =
            std::chrono::duration<double>(m_dlg.m_times.end - m_dlg.m_times.search).count();
        m_counts.Add(name, seconds);
        m_result = name == "ok" ? "OK - remove box"
                                : "FAILED: " + (m_lastMessage.empty() ? name : m_lastMessage) +
                                      " - remove box";
        m_dlg.m_bAwaitLeave = true;
        m_bDone = once;
        return BoxEnd{record, name, seconds};
    }

    // The live view's line of this channel.
    std::string Line() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string state;
        std::string extra;
        const auto now = SteadyClock::now();
        const RunPhase phase = m_dlg.m_phase;
        // The view keeps its own clock of the phases it saw: the run's times are the worker's
        // until the run has ended.
        if (phase != m_seenPhase) {
            if (phase >= RunPhase::Digest && m_seenPhase < RunPhase::Digest) {
                m_boxSince = now;
            }
            if (phase == RunPhase::Stream) {
                m_streamSince = now;
            }
            m_seenPhase = phase;
        }
        if (m_bPortMissing) {
            state = "port missing";
        } else if (!m_bRunning) {
            state = m_result.empty() ? "waiting" : m_result;
        } else {
            switch (phase) {
            case RunPhase::Idle:
            case RunPhase::Leaving:
                state = m_result.empty() ? "waiting" : m_result;
                break;
            case RunPhase::Searching:
                state = "searching";
                m_result.clear();
                break;
            case RunPhase::Digest:
                state = "digest";
                break;
            case RunPhase::Stream: {
                state = "sending " + std::to_string(m_percent) + "%";
                const double taken = std::chrono::duration<double>(now - m_streamSince).count();
                if (m_percent > 0 && m_percent < 100) {
                    extra = "  ETA " + Seconds(taken * (100 - m_percent) / m_percent);
                }
                break;
            }
            case RunPhase::Flash:
                state = "flashing " + std::to_string(m_percent) + "%";
                break;
            }
            if (phase >= RunPhase::Digest) {
                extra =
                    "  " + Seconds(std::chrono::duration<double>(now - m_boxSince).count()) + extra;
            }
        }
        char head[64];
        std::snprintf(head, sizeof head, "%-*s ", kPortColumn, m_port.c_str());
        return head + state + extra + "  good " + std::to_string(m_counts.good) + " failed " +
               std::to_string(m_counts.Failed());
    }

private:
    // Worker (or main) thread: an event of this channel's window.
    void OnEvent(const afxconsole::Event& e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (e.kind) {
        case afxconsole::Event::Text:
            if (e.nID == IDC_STATUS && e.text.Str() != m_status) {
                m_status = e.text.Str();
                Emit("status", m_status, nullptr);
            }
            break;
        case afxconsole::Event::Position:
            if (e.nValue != m_percent) {
                m_percent = e.nValue;
                if (m_output == Output::Json) {
                    Emit("progress", std::string(), &m_percent);
                }
            }
            break;
        case afxconsole::Event::MessageBox:
            // A port that stays missing is told once, not every retry.
            if (m_bStarting && m_bPortMissing) {
                break;
            }
            m_lastMessage = WithoutTrailingLineFeed(e.text.Str());
            Emit("message", m_lastMessage, nullptr);
            break;
        default:
            break;
        }
    }

    // Called with m_mutex held.
    void Emit(const char* kind, const std::string& text, const int* percent) {
        if (m_output == Output::Json) {
            nlohmann::json event = {{"event", kind}, {"port", m_port}};
            if (percent != nullptr) {
                event["percent"] = *percent;
            } else {
                event[std::string(kind) == "message" ? "text" : "status"] = text;
            }
            PrintLine(event.dump());
        } else if (m_output == Output::Lines && percent == nullptr) {
            PrintLine(m_port + ": " + text);
        }
    }

    std::string m_port;
    Output m_output;
    CUpdateDlg m_dlg;
    bool m_bRunning = false; // main thread only
    int m_nStarted = 0;
    bool m_bDone = false;
    CDeadline m_retry{0s};
    Counts m_counts;
    std::mutex m_mutex; // what the window's events change
    bool m_bStarting = false;
    bool m_bPortMissing = false;
    std::string m_status;
    int m_percent = 0;
    std::string m_lastMessage;
    std::string m_result;
    RunPhase m_seenPhase = RunPhase::Idle; // live view only
    SteadyClock::time_point m_boxSince{};
    SteadyClock::time_point m_streamSince{};
};

class LiveView {
public:
    void Draw(std::vector<std::unique_ptr<Channel>>& channels, const std::string& total,
              const std::string& note) {
        const int room = std::max(afxconsole::TerminalColumns() - 1, 1);
        // The channels' lines first: a channel's lock is never taken under the output's.
        std::vector<std::string> lines;
        for (auto& ch : channels) {
            lines.push_back(ch->Line());
        }
        std::lock_guard<std::mutex> lock(g_outputMutex);
        std::string frame;
        if (m_lines > 0) {
            frame += "\033[" + std::to_string(m_lines) + "F";
        }
        lines.push_back(total);
        if (!note.empty()) {
            lines.push_back(note);
        }
        for (std::string& line : lines) {
            if (static_cast<int>(line.size()) > room) {
                line.resize(static_cast<std::size_t>(room));
            }
            frame += "\r\033[K" + line + "\n";
        }
        m_lines = static_cast<int>(lines.size());
        std::fputs(frame.c_str(), stdout);
        std::fflush(stdout);
    }

private:
    int m_lines = 0;
};

std::atomic<int> g_interrupts{0};
std::atomic<bool> g_aborting{false};
std::mutex g_channelsMutex;
std::vector<std::unique_ptr<Channel>>* g_pChannels = nullptr;

} // namespace

int RunStation(const CStationOptions& options) {
    const Output output = options.json                     ? Output::Json
                          : afxconsole::StdoutIsTerminal() ? Output::Live
                                                           : Output::Lines;
    CRecordFile records;
    if (!options.recordPath.empty()) {
        std::string reason;
        if (!records.Open(options.recordPath, reason)) {
            std::fprintf(stderr, "stb-update-cli: cannot open the record file %s: %s\n",
                         options.recordPath.c_str(), reason.c_str());
            return kExitUsage;
        }
    }

    // The file is read and checked once, before any port is opened; every channel streams from
    // this one copy.
    CLoadedImage image;
    {
        CUpdateDlg loader;
        afxconsole::CreateDialogWindow(loader);
        loader.m_strFile = options.file.c_str();
        afxconsole::SetWindowObserver(loader, [output](const afxconsole::Event& e) {
            if (e.kind != afxconsole::Event::MessageBox) {
                return;
            }
            const std::string text = WithoutTrailingLineFeed(e.text.Str());
            PrintLine(
                output == Output::Json
                    ? nlohmann::json{{"event", "message"}, {"port", nullptr}, {"text", text}}.dump()
                    : text);
        });
        CThreadMainWnd mainWnd(&loader);
        if (!loader.LoadUpdateFile()) {
            const CString reason = loader.m_strLoadError;
            AfxMessageBox(reason.IsEmpty() ? CString("Open File Failed !!")
                                           : "Open File Failed !!\n" + reason,
                          MB_OK);
            afxconsole::DestroyDialogWindow(loader);
            return kExitFileRejected;
        }
        image = loader.ShareLoadedImage();
        afxconsole::DestroyDialogWindow(loader);
    }

    const CRecordContext context{HostName(), options.file};
    std::vector<std::unique_ptr<Channel>> channels;
    for (const std::string& port : options.ports) {
        channels.push_back(std::make_unique<Channel>(port, image, output));
    }

    {
        std::lock_guard<std::mutex> lock(g_channelsMutex);
        g_pChannels = &channels;
    }
    // The handler outlives this function: it reaches the channels only while they exist.
    afxconsole::InstallInterruptHandler(
        []() {
            if (++g_interrupts >= 2) {
                g_aborting = true;
                std::lock_guard<std::mutex> lock(g_channelsMutex);
                if (g_pChannels != nullptr) {
                    for (auto& ch : *g_pChannels) {
                        ch->Dlg().m_run.RequestStop();
                    }
                }
            }
        },
        afxconsole::kEveryInterrupt);

    Counts total;
    LiveView live;
    CDeadline redraw(0s);
    std::string note;
    bool stopping = false;
    bool noteShown = false;
    for (;;) {
        if (!stopping && g_interrupts.load() >= 1) {
            stopping = true;
            note = "Stopping: running updates finish; press Ctrl+C again to abort them (the "
                   "boxes may then need another update).";
        }
        if (!stopping && options.count > 0 && total.good >= options.count) {
            stopping = true;
        }
        if (!note.empty() && !noteShown && output != Output::Live) {
            noteShown = true;
            PrintLine(output == Output::Json
                          ? nlohmann::json{{"event", "status"}, {"port", nullptr}, {"status", note}}
                                .dump()
                          : note);
        }
        bool anyRunning = false;
        bool allDone = true;
        for (auto& ch : channels) {
            if (auto box = ch->Poll(context, options.once)) {
                // The console backend keeps the latest window events for tests to read; a
                // station that runs a whole shift never reads them, and they would only grow.
                afxconsole::ClearEvents();
                total.Add(box->outcome, box->seconds);
                const nlohmann::json* record = &box->record;
                // On disk before the channel arms again.
                if (records.IsOpen() && !records.AppendLine(record->dump())) {
                    std::fprintf(stderr, "stb-update-cli: a record could not be written to %s\n",
                                 options.recordPath.c_str());
                }
                if (output == Output::Json) {
                    PrintLine(
                        nlohmann::json{{"event", "box"}, {"port", ch->Port()}, {"record", *record}}
                            .dump());
                } else if (output == Output::Lines) {
                    PrintLine(ch->Port() + ": box " + box->outcome + " (" + Seconds(box->seconds) +
                              ")");
                }
            }
            if (stopping && ch->Running() && ch->Dlg().m_phase <= RunPhase::Searching &&
                !ch->Dlg().m_bBoxSeen) {
                // No box on this channel yet: nothing to finish.
                ch->Dlg().m_run.RequestStop();
            }
            if (!stopping && !g_aborting && !ch->Done()) {
                ch->Start();
            }
            anyRunning = anyRunning || ch->Running();
            allDone = allDone && ch->Done();
        }
        if (!anyRunning && (stopping || g_aborting || (options.once && allDone))) {
            break;
        }
        if (output == Output::Live && redraw.Expired()) {
            live.Draw(channels, "total          " + total.Text(), note);
            redraw.Restart(kRedrawEvery);
        }
        afxconsole::PumpMessages(std::chrono::duration_cast<std::chrono::milliseconds>(kPumpWait));
    }
    if (output == Output::Live) {
        live.Draw(channels, "total          " + total.Text(), note);
    }

    bool aborted = false;
    if (output == Output::Json) {
        nlohmann::json perChannel = nlohmann::json::array();
        for (auto& ch : channels) {
            nlohmann::json c = ch->GetCounts().Json();
            c["port"] = ch->Port();
            perChannel.push_back(c);
        }
        PrintLine(nlohmann::json{{"event", "summary"},
                                 {"port", nullptr},
                                 {"channels", perChannel},
                                 {"total", total.Json()}}
                      .dump());
    } else {
        PrintLine("Summary:");
        for (auto& ch : channels) {
            PrintLine("  " + ch->Port() + ": " + ch->GetCounts().Text());
        }
        PrintLine("  all: " + total.Text());
    }
    aborted = total.failed.count("stopped") != 0;
    {
        std::lock_guard<std::mutex> lock(g_channelsMutex);
        g_pChannels = nullptr;
    }
    channels.clear();
    if (aborted) {
        return kExitStopped;
    }
    return total.Failed() > 0 ? kExitBoxFailed : kExitSuccess;
}

} // namespace cli
