// A station channel: its run after run on its own CUpdateDlg, the end of each box and what the
// channel shows.
#include "station_channel.h"

#include "port_device.h"

#include <algorithm>
#include <cstdio>

namespace station {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPortRetry = 2s; // a port that does not open is tried again after this

} // namespace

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

int CStationCounts::Of(RunOutcome outcome) const {
    if (outcome == RunOutcome::Success) {
        return good;
    }
    const auto it = failed.find(outcome);
    return it == failed.end() ? 0 : it->second;
}

void CStationCounts::Add(RunOutcome outcome, double s) {
    ++boxes;
    seconds.push_back(s);
    if (outcome == RunOutcome::Success) {
        ++good;
    } else {
        ++failed[outcome];
    }
}

nlohmann::json CStationCounts::Json() const {
    nlohmann::json byOutcome = nlohmann::json::object();
    for (const auto& f : failed) {
        byOutcome[OutcomeName(f.first)] = f.second;
    }
    return {{"boxes", boxes}, {"good", good}, {"failed", byOutcome}, {"median_s", Median(seconds)}};
}

std::string CStationCounts::Text() const {
    std::string text = std::to_string(boxes) + (boxes == 1 ? " box, " : " boxes, ") +
                       std::to_string(good) + " good, " + std::to_string(Failed()) + " failed";
    if (!failed.empty()) {
        text += " (";
        for (auto it = failed.begin(); it != failed.end(); ++it) {
            text += (it == failed.begin() ? "" : ", ") + std::string(OutcomeName(it->first)) + " " +
                    std::to_string(it->second);
        }
        text += ")";
    }
    return text + ", median " + Seconds(Median(seconds));
}

CStationChannel::CStationChannel(std::string port, const CLoadedImage& image, Emit emit,
                                 std::string slot)
    : m_port(std::move(port)), m_slot(std::move(slot)), m_device(m_port), m_emit(std::move(emit)) {
    m_dlg.m_bStation = true;
    m_dlg.m_loaded = image;
    m_dlg.m_strPort = m_port.c_str();
}

CStationChannel::~CStationChannel() {
    m_dlg.m_run.RequestStop();
    m_dlg.m_run.WaitEnded();
    if (m_destroy) {
        m_destroy(m_dlg);
    }
}

std::string CStationChannel::Device() const {
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    return m_device;
}

void CStationChannel::RequireSerial(bool required) {
    m_bRequireSerial = required;
    m_dlg.m_bHoldSearch = m_bRequireSerial && m_serialNext.empty();
}

void CStationChannel::TakeSerialForBox() {
    if (m_serialBox.empty() && !m_serialNext.empty()) {
        m_serialBox = m_serialNext;
        m_serialNext.clear();
    }
}

bool CStationChannel::GiveSerial(const std::string& serial) {
    // A box on the line without a serial takes it: the operator scans the box in front of them.
    const bool forBox = m_bRunning && m_dlg.m_bBoxSeen && m_serialBox.empty();
    if (forBox) {
        m_serialBox = serial;
    } else {
        m_serialNext = serial;
        m_dlg.m_bHoldSearch = false;
        // The box on the line is scanned as another one than the box just updated: it is
        // taken now rather than after a leave the line may never see (a quick swap).
        if (m_dlg.m_bAwaitLeave && (m_bRequireSerial || serial != m_serialLast)) {
            m_dlg.m_bLeaveWaived = true;
        }
    }
    return forBox;
}

void CStationChannel::SetSerialSource(SerialSource source) {
    m_serialFrom = source;
}

void CStationChannel::Start() {
    if (m_bRunning || !m_retry.Expired()) {
        return;
    }
    // The search waits after the last box has left until the next one's serial is given.
    m_dlg.m_bHoldSearch = m_bRequireSerial && m_serialNext.empty();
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
        if (!m_slot.empty()) {
            // The socket's link may lead to another device after a replug: its records and
            // rows name the one that was opened.
            std::lock_guard<std::mutex> deviceLock(m_deviceMutex);
            m_device = portnames::DeviceIdentity(m_port);
        }
        m_bRunning = true;
        ++m_nStarted;
        m_lastMessage.clear();
        m_percent = 0;
        if (m_bPortMissing) {
            m_bPortMissing = false;
            m_emit(EventKind::Status, "port back", 0, nullptr);
        }
        return;
    }
    // Why the port does not open, as the open found it; told again only when it changes.
    const CSerialFailure& failure = m_dlg.m_serial.GetLastFailure();
    ChannelState state = ChannelState::PortMissing;
    std::string reason;
    if (failure.nKind == CSerialFailure::Busy) {
        state = ChannelState::PortInUse;
        reason = failure.strHolder.Str();
    } else if (failure.nKind == CSerialFailure::Permission) {
        state = ChannelState::PortDenied;
        reason = failure.strGroup == "root" ? std::string() : std::string(failure.strGroup.Str());
    }
    if (!m_bPortMissing || state != m_portState || reason != m_portReason) {
        m_bPortMissing = true;
        m_portState = state;
        m_portReason = reason;
        CChannelView view;
        view.state = state;
        view.result = reason;
        m_emit(EventKind::Status, StateWords(view), 0, nullptr);
    }
    m_retry.Restart(kPortRetry);
}

std::optional<CBoxEnd> CStationChannel::Poll(const CRecordContext& context, bool once,
                                             const std::string& stopWhy) {
    // A run has ended once the window has handled its end: only then is its worker gone and the
    // window free for the next run.
    if (!m_bRunning || m_dlg.m_nRunsEnded != m_nStarted) {
        return std::nullopt;
    }
    m_bRunning = false;
    const RunOutcome outcome = m_dlg.m_outcome;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dlg.m_bBoxSeen) {
        if (outcome == RunOutcome::PortLost) {
            m_bPortMissing = true;
            m_portState = ChannelState::PortMissing;
            m_portReason.clear();
            m_emit(EventKind::Status, "port missing", 0, nullptr);
            m_retry.Restart(kPortRetry);
        }
        return std::nullopt;
    }
    // Every record says why its box ended as it did.
    std::string message = m_lastMessage;
    if (message.empty() && outcome == RunOutcome::Stopped) {
        message =
            "Stopped: " + (stopWhy.empty() ? std::string("the station was stopped") : stopWhy);
    }
    TakeSerialForBox();
    nlohmann::json record = MakeRecord(m_dlg, context, Device(), message);
    record["slot"] = m_slot.empty() ? nlohmann::json() : nlohmann::json(m_slot);
    record["serial"] = m_serialBox.empty() ? nlohmann::json() : nlohmann::json(m_serialBox);
    if (outcome == RunOutcome::PortLost && m_serialNext.empty()) {
        // The box cut off is taken again as it is, under its serial.
        m_serialNext = m_serialBox;
    }
    m_serialLast = m_serialBox;
    m_serialBox.clear();
    const double seconds =
        std::chrono::duration<double>(m_dlg.m_times.end - m_dlg.m_times.search).count();
    m_counts.Add(outcome, seconds);
    m_bResultGood = outcome == RunOutcome::Success;
    m_bResultLost = outcome == RunOutcome::PortLost;
    if (m_bResultGood) {
        m_result = "OK - remove box";
    } else if (m_bResultLost) {
        // The box was cut off: it needs another update, whatever the counts say.
        m_result = "port lost - update again";
        m_percent = 0;
        m_retry.Restart(kPortRetry);
    } else {
        m_result = "FAILED: " +
                   (m_lastMessage.empty() ? std::string(OutcomeName(outcome)) : m_lastMessage) +
                   " - remove box";
    }
    // A box must leave before the next is taken, so that none is flashed twice; a box whose line
    // went away was cut off and is taken again as it is.
    m_dlg.m_bAwaitLeave = !m_bResultLost;
    m_dlg.m_bLeaveWaived = false;
    m_bDone = once && !m_bResultLost;
    return CBoxEnd{record, outcome, seconds};
}

void CStationChannel::SyncProgress() {
    OnPercent(m_dlg.m_ctlProgress.GetPos());
}

std::string CStationChannel::LastMessage() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastMessage;
}

// The view keeps its own clock of the phases it saw: the run's times are the worker's until the
// run has ended.
void CStationChannel::NotePhase(RunPhase phase, SteadyClock::time_point now) {
    if (phase == m_seenPhase) {
        return;
    }
    if (phase >= RunPhase::Digest && m_seenPhase < RunPhase::Digest) {
        TakeSerialForBox();
        m_boxSince = now;
        m_emit(EventKind::BoxArrived, std::string(), 0, nullptr);
    }
    if (phase == RunPhase::Stream) {
        m_streamSince = now;
    }
    m_seenPhase = phase;
}

void CStationChannel::ShowResult(CChannelView& view) const {
    view.result = m_result;
    view.state = m_result.empty() ? ChannelState::Waiting
                 : m_bResultGood  ? ChannelState::Ok
                 : m_bResultLost  ? ChannelState::PortLost
                                  : ChannelState::Failed;
    if (view.state == ChannelState::PortLost) {
        view.percent = 0;
    }
}

// The box that was shown has left the line.
void CStationChannel::ForgetShownBox() {
    if (!m_result.empty()) {
        m_result.clear();
        m_bResultLost = false;
        m_emit(EventKind::BoxRemoved, std::string(), 0, nullptr);
    }
}

// A change of state is told once; percent changes go as progress.
CChannelView CStationChannel::Tell(const CChannelView& view) {
    CChannelView kind = view;
    kind.percent = 0;
    const std::string words = StateWords(kind);
    if (words != m_shownWords) {
        m_shownWords = words;
        m_emit(EventKind::Channel, StateWords(view), view.percent, nullptr);
    }
    return view;
}

void CStationChannel::ShowRunPhase(RunPhase phase, SteadyClock::time_point now,
                                   CChannelView& view) {
    switch (phase) {
    case RunPhase::Idle:
        ShowResult(view);
        break;
    case RunPhase::Leaving:
        if (m_dlg.m_bBoxStays && !m_dlg.m_bLeaveWaived) {
            // Told apart from a box that has left: the row would otherwise keep its verdict
            // over a box that is never taken.
            view.result = m_result;
            view.state = ChannelState::RemoveBox;
            break;
        }
        if (!m_dlg.m_bSearchHeld || !m_dlg.m_bHoldSearch) {
            ShowResult(view);
            break;
        }
        // The last box has left; the next one waits for its serial.
        view.serialWanted = true;
        ForgetShownBox();
        break;
    case RunPhase::Searching:
        view.state = ChannelState::Searching;
        ForgetShownBox();
        break;
    case RunPhase::Digest:
        view.state = ChannelState::Digest;
        break;
    case RunPhase::Stream: {
        view.state = ChannelState::Sending;
        const double taken = std::chrono::duration<double>(now - m_streamSince).count();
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
}

CChannelView CStationChannel::View() {
    std::lock_guard<std::mutex> lock(m_mutex);
    CChannelView view;
    view.serialFrom = m_serialFrom;
    view.serial = !m_serialBox.empty() ? m_serialBox : m_serialNext;
    view.good = m_counts.good;
    view.failed = m_counts.Failed();
    view.percent = m_percent;
    const auto now = SteadyClock::now();
    const RunPhase phase = m_dlg.m_phase;
    NotePhase(phase, now);
    if (m_bPortMissing && m_bResultLost && !m_result.empty()) {
        // Still gone after cutting a box off: the box's need comes first.
        ShowResult(view);
    } else if (m_bPortMissing) {
        view.state = m_portState;
        view.result = m_portReason;
        view.percent = 0;
    } else if (!m_bRunning) {
        ShowResult(view);
    } else {
        ShowRunPhase(phase, now, view);
    }
    return Tell(view);
}

void CStationChannel::OnStatus(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (text != m_status) {
        m_status = text;
        m_emit(EventKind::Status, m_status, 0, nullptr);
    }
}

void CStationChannel::OnPercent(int percent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (percent != m_percent) {
        m_percent = percent;
        m_emit(EventKind::Progress, std::string(), m_percent,
               m_dlg.m_phase == RunPhase::Flash ? "flash" : "stream");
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
    m_emit(EventKind::Message, m_lastMessage, 0, nullptr);
}

} // namespace station

namespace station {

std::string StateWords(const CChannelView& view) {
    switch (view.state) {
    case ChannelState::Waiting:
        if (!view.serialWanted) {
            return "waiting";
        }
        switch (view.serialFrom) {
        case SerialSource::Any:
            break;
        case SerialSource::ApiOnly:
            return "scan serial (API only)";
        case SerialSource::None:
            return "scan serial (no source left)";
        }
        return "scan serial";
    case ChannelState::RemoveBox:
        return "remove box";
    case ChannelState::Searching:
        return "searching";
    case ChannelState::Digest:
        return "digest";
    case ChannelState::Sending:
        return "sending " + std::to_string(view.percent) + "%";
    case ChannelState::Flashing:
        return "flashing " + std::to_string(view.percent) + "%";
    case ChannelState::Ok:
    case ChannelState::Failed:
    case ChannelState::PortLost:
        return view.result;
    case ChannelState::PortMissing:
        return "port missing";
    case ChannelState::PortInUse:
        return view.result.empty() ? "port in use" : "port in use by " + view.result;
    case ChannelState::PortDenied:
        return view.result.empty() ? "no permission for the port"
                                   : "no permission: join the group " + view.result;
    }
    return std::string();
}

} // namespace station
