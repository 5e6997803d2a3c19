// The station: one headless CUpdateDlg per port, each running box after box on its own worker;
// the main thread starts the runs, writes each box's record once its run has ended and draws
// the view.
#include "station.h"

#include "afxconsole.h"
#include "afxdeadline.h"
#include "cli_os.h"
#include "run_record.h"
#include "station_engine.h"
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

enum class Output { Live, Lines, Json };

// The console's side of a channel: its headless window, what it prints and its live line.
class Channel {
public:
    Channel(std::string port, const CLoadedImage& image, Output output)
        : m_output(output), m_engine(std::move(port), image,
                                     [this](const char* kind, const std::string& text,
                                            const int* percent) { Emit(kind, text, percent); }) {
        CUpdateDlg& dlg = m_engine.Dlg();
        afxconsole::CreateDialogWindow(dlg);
        afxconsole::SetWindowObserver(dlg, [this](const afxconsole::Event& e) { OnEvent(e); });
        m_engine.SetDestroyWindow([](CUpdateDlg& d) { afxconsole::DestroyDialogWindow(d); });
    }

    CStationChannel& Engine() { return m_engine; }
    const std::string& Port() const { return m_engine.Port(); }

    // The live view's line of this channel.
    std::string Line() {
        const CChannelView view = m_engine.View();
        std::string state;
        std::string extra;
        switch (view.state) {
        case ChannelState::PortMissing:
            state = "port missing";
            break;
        case ChannelState::Waiting:
            state = "waiting";
            break;
        case ChannelState::Ok:
        case ChannelState::Failed:
            state = view.result;
            break;
        case ChannelState::Searching:
            state = "searching";
            break;
        case ChannelState::Digest:
            state = "digest";
            break;
        case ChannelState::Sending:
            state = "sending " + std::to_string(view.percent) + "%";
            if (view.etaSeconds >= 0.0) {
                extra = "  ETA " + Seconds(view.etaSeconds);
            }
            break;
        case ChannelState::Flashing:
            state = "flashing " + std::to_string(view.percent) + "%";
            break;
        }
        if (view.boxSeconds >= 0.0) {
            extra = "  " + Seconds(view.boxSeconds) + extra;
        }
        char head[64];
        std::snprintf(head, sizeof head, "%-*s ", kPortColumn, Port().c_str());
        return head + state + extra + "  good " + std::to_string(view.good) + " failed " +
               std::to_string(view.failed);
    }

private:
    // Worker (or main) thread: an event of this channel's window.
    void OnEvent(const afxconsole::Event& e) {
        switch (e.kind) {
        case afxconsole::Event::Text:
            if (e.nID == IDC_STATUS) {
                m_engine.OnStatus(e.text.Str());
            }
            break;
        case afxconsole::Event::Position:
            m_engine.OnPercent(e.nValue);
            break;
        case afxconsole::Event::MessageBox:
            m_engine.OnMessage(e.text.Str());
            break;
        default:
            break;
        }
    }

    // Called with the channel's lock held.
    void Emit(const char* kind, const std::string& text, const int* percent) {
        if (m_output == Output::Json) {
            nlohmann::json event = {{"event", kind}, {"port", Port()}};
            if (percent != nullptr) {
                event["percent"] = *percent;
            } else {
                event[std::string(kind) == "message" ? "text" : "status"] = text;
            }
            PrintLine(event.dump());
        } else if (m_output == Output::Lines && percent == nullptr) {
            PrintLine(Port() + ": " + text);
        }
    }

    Output m_output;
    CStationChannel m_engine; // last: its window goes before the rest of the channel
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
            AfxMessageBox(loader.LoadFailedMessage(), MB_OK);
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
                        ch->Engine().Dlg().m_run.RequestStop();
                    }
                }
            }
        },
        afxconsole::kEveryInterrupt);

    CStationCounts total;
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
            if (auto box = ch->Engine().Poll(context, options.once)) {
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
            if (stopping && ch->Engine().Running() && ch->Engine().Idle()) {
                // No box on this channel yet: nothing to finish.
                ch->Engine().Dlg().m_run.RequestStop();
            }
            if (!stopping && !g_aborting && !ch->Engine().Done()) {
                ch->Engine().Start();
            }
            anyRunning = anyRunning || ch->Engine().Running();
            allDone = allDone && ch->Engine().Done();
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
            nlohmann::json c = ch->Engine().Counts().Json();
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
            PrintLine("  " + ch->Port() + ": " + ch->Engine().Counts().Text());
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
