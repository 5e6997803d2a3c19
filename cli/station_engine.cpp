// The channel engine: a channel's run after run on its own CUpdateDlg, the end of each box and
// what the channel shows. Shared by the console station and the station window.
#include "station_engine.h"

#include <algorithm>
#include <cstdio>

namespace cli {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPortRetry = 2s; // a port that does not open is tried again after this

} // namespace

// Takes the values by copy, so the sort leaves the caller's list in its order. An odd count gives
// the middle value, an even one the mean of the two in the middle: 1, 2, 3, 4 has mid = 2 and
// gives (2 + 3) / 2 = 2.5. An empty list gives 0.0, before mid - 1 could wrap below zero.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

int CStationCounts::Failed() const {
    int n = 0;
    for (const auto& f : failed) {
        n += f.second;
    }
    return n;
}

// Any outcome other than exactly "ok" counts as a failure under its own name, so boxes stays equal
// to good plus Failed(). The time is kept for failed boxes too, and therefore enters the median.
void CStationCounts::Add(const std::string& outcome, double s) {
    ++boxes;
    seconds.push_back(s);
    if (outcome == "ok") {
        ++good;
    } else {
        ++failed[outcome];
    }
}

nlohmann::json CStationCounts::Json() const {
    return {{"boxes", boxes}, {"good", good}, {"failed", failed}, {"median_s", Median(seconds)}};
}

std::string CStationCounts::Text() const {
    std::string text = std::to_string(boxes) + (boxes == 1 ? " box, " : " boxes, ") +
                       std::to_string(good) + " good, " + std::to_string(Failed()) + " failed";
    if (!failed.empty()) {
        text += " (";
        for (auto it = failed.begin(); it != failed.end(); ++it) {
            text +=
                (it == failed.begin() ? "" : ", ") + it->first + " " + std::to_string(it->second);
        }
        text += ")";
    }
    return text + ", median " + Seconds(Median(seconds));
}

CStationChannel::CStationChannel(std::string port, const CLoadedImage& image, Emit emit)
    : m_port(std::move(port)), m_emit(std::move(emit)) {
    m_dlg.m_bStation = true;
    m_dlg.m_loaded = image;
    m_dlg.m_strPort = m_port.c_str();
}

CStationChannel::~CStationChannel() {
    // The worker runs on m_dlg, so it is asked to stop and waited for before m_destroy takes the
    // window down.
    m_dlg.m_run.RequestStop();
    m_dlg.m_run.WaitEnded();
    if (m_destroy) {
        m_destroy(m_dlg);
    }
}

// Does nothing while a run is active or the retry pause lasts, so it can be called over and over.
void CStationChannel::Start() {
    if (m_bRunning || !m_retry.Expired()) {
        return;
    }
    {
        // The lock is released again before StartRun: OnMessage takes the same mutex and would
        // block if the start reported something on this thread.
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
        // Poll compares this count with the window's m_nRunsEnded to tell when this run's end has
        // been handled.
        ++m_nStarted;
        m_lastMessage.clear();
        m_percent = 0;
        if (m_bPortMissing) {
            m_bPortMissing = false;
            m_emit("status", "port back", nullptr);
        }
    } else {
        // Told on the change only; later failed retries just restart the pause.
        if (!m_bPortMissing) {
            m_bPortMissing = true;
            m_emit("status", "port missing", nullptr);
        }
        m_retry.Restart(kPortRetry);
    }
}

std::optional<CBoxEnd> CStationChannel::Poll(const CRecordContext& context, bool once) {
    // A run has ended once the window has handled its end: only then is its worker gone and the
    // window free for the next run.
    if (!m_bRunning || m_dlg.m_nRunsEnded != m_nStarted) {
        return std::nullopt;
    }
    m_bRunning = false;
    const RunOutcome outcome = m_dlg.m_outcome;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A run that saw no box leaves no record and no count; a lost port starts the same retry pause
    // as a failed open.
    if (!m_dlg.m_bBoxSeen) {
        if (outcome == RunOutcome::PortLost) {
            m_bPortMissing = true;
            m_emit("status", "port missing", nullptr);
            m_retry.Restart(kPortRetry);
        }
        return std::nullopt;
    }
    // m_emit and the record are handled with m_mutex held, so an emit callback must not call back
    // into a method that locks it.
    nlohmann::json record = MakeRecord(m_dlg, context, m_port, m_lastMessage);
    const std::string name = record["outcome"];
    const double seconds =
        std::chrono::duration<double>(m_dlg.m_times.end - m_dlg.m_times.search).count();
    m_counts.Add(name, seconds);
    m_bResultGood = name == "ok";
    m_result = m_bResultGood
                   ? "OK - remove box"
                   : "FAILED: " + (m_lastMessage.empty() ? name : m_lastMessage) + " - remove box";
    // The finished box is still connected, so the next run is told to wait for it to leave.
    m_dlg.m_bAwaitLeave = true;
    m_bDone = once;
    return CBoxEnd{record, name, seconds};
}

CChannelView CStationChannel::View() {
    std::lock_guard<std::mutex> lock(m_mutex);
    CChannelView view;
    view.good = m_counts.good;
    view.failed = m_counts.Failed();
    view.percent = m_percent;
    const auto now = SteadyClock::now();
    const RunPhase phase = m_dlg.m_phase;
    // The view keeps its own clock of the phases it saw: the run's times are the worker's until
    // the run has ended.
    if (phase != m_seenPhase) {
        // Tests for crossing into Digest or beyond, not for Digest itself, so a phase that passed
        // between two calls still starts the box's clock. This relies on the order of the RunPhase
        // values.
        if (phase >= RunPhase::Digest && m_seenPhase < RunPhase::Digest) {
            m_boxSince = now;
        }
        if (phase == RunPhase::Stream) {
            m_streamSince = now;
        }
        m_seenPhase = phase;
    }
    const auto showResult = [this, &view] {
        view.result = m_result;
        view.state = m_result.empty() ? ChannelState::Waiting
                     : m_bResultGood  ? ChannelState::Ok
                                      : ChannelState::Failed;
    };
    // A missing port hides the last result until a start succeeds.
    if (m_bPortMissing) {
        view.state = ChannelState::PortMissing;
        return view;
    }
    if (!m_bRunning) {
        showResult();
        return view;
    }
    switch (phase) {
    case RunPhase::Idle:
    case RunPhase::Leaving:
        showResult();
        break;
    case RunPhase::Searching:
        view.state = ChannelState::Searching;
        // The last box's result stays up through Idle and Leaving and goes once the search for the
        // next one begins.
        m_result.clear();
        break;
    case RunPhase::Digest:
        view.state = ChannelState::Digest;
        break;
    case RunPhase::Stream: {
        view.state = ChannelState::Sending;
        const double taken = std::chrono::duration<double>(now - m_streamSince).count();
        // Zero percent would divide by zero. Otherwise the time taken is scaled to the rest: 30 s
        // at 25 percent gives 30 * 75 / 25 = 90 s left.
        if (m_percent > 0 && m_percent < 100) {
            view.etaSeconds = taken * (100 - m_percent) / m_percent;
        }
        break;
    }
    case RunPhase::Flash:
        view.state = ChannelState::Flashing;
        break;
    }
    if (phase >= RunPhase::Digest) {
        view.boxSeconds = std::chrono::duration<double>(now - m_boxSince).count();
    }
    return view;
}

void CStationChannel::OnStatus(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (text != m_status) {
        m_status = text;
        m_emit("status", m_status, nullptr);
    }
}

void CStationChannel::OnPercent(int percent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (percent != m_percent) {
        m_percent = percent;
        // The pointer refers to the member itself, which is steady only while the lock is held.
        m_emit("progress", std::string(), &m_percent);
    }
}

void CStationChannel::OnMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A port that stays missing is told once, not every retry.
    if (m_bStarting && m_bPortMissing) {
        return;
    }
    m_lastMessage = text;
    if (!m_lastMessage.empty() && m_lastMessage.back() == '\n') {
        m_lastMessage.pop_back();
    }
    m_emit("message", m_lastMessage, nullptr);
}

} // namespace cli
