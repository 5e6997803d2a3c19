// A station channel: one port updating box after box from one shared copy of the update file,
// the box presence rule (a box is updated once, then must leave the line), the record of every
// box and its counts. The station core drives it; the face that made its window (headless, or
// hidden inside a windowed program) feeds the window's status, progress and messages in.
#pragma once

#include "afxdeadline.h"
#include "run_record.h"
#include "update_dlg.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace station {

double Median(std::vector<double> values);
// "12.3 s"
std::string Seconds(double s);

// Boxes counted by outcome, with their update times.
struct CStationCounts {
    int boxes = 0;
    int good = 0;
    std::map<RunOutcome, int> failed;
    std::vector<double> seconds; // update time of every box

    int Failed() const;
    int Of(RunOutcome outcome) const;
    void Add(RunOutcome outcome, double s);
    nlohmann::json Json() const;
    // "3 boxes, 2 good, 1 failed (version-error 1), median 4.2 s"
    std::string Text() const;
};

// A box whose run has ended.
struct CBoxEnd {
    nlohmann::json record;
    RunOutcome outcome;
    double seconds;
};

// What a channel shows. RemoveBox: a box still answers while the channel waits for the last
// one to leave (it is taken for that box until it leaves or a new serial is given for it);
// PortLost: the line went away under a box (it needs another update); PortMissing, PortInUse,
// PortDenied: the port does not open, and is tried again.
enum class ChannelState {
    Waiting,
    RemoveBox,
    Searching,
    Digest,
    Sending,
    Flashing,
    Ok,
    Failed,
    PortLost,
    PortMissing,
    PortInUse,
    PortDenied,
};

// Where serial numbers can still come from, as the rows waiting for one say.
enum class SerialSource {
    Any,     // the face's own inputs
    ApiOnly, // the HTTP API alone
    None,    // nowhere: a row waiting for one stays waiting
};

struct CChannelView {
    ChannelState state = ChannelState::Waiting;
    // Ok, Failed, PortLost: "OK - remove box", "FAILED: <why> - remove box",
    // "port lost - update again" (RemoveBox: the last of them); PortInUse, PortDenied: the reason
    // ("minicom (pid 42)", the group to join), when known.
    std::string result;
    int percent = 0;
    double boxSeconds = -1.0; // time on the current box since its digest; < 0: no box
    double etaSeconds = -1.0; // sending: the rest of the stream; < 0: unknown
    int good = 0;
    int failed = 0;
    // Waiting: the next box is held until its serial number is given ("scan serial").
    bool serialWanted = false;
    SerialSource serialFrom = SerialSource::Any;
    // The serial number of the box on the line, else the one given for the next box.
    std::string serial;
};

// What the station tells; the channel tells the ones of its own.
enum class EventKind {
    Status,      // a channel's status line changed
    Progress,    // a channel's percent changed (stream or flash phase)
    Message,     // a channel's run showed a message
    BoxArrived,  // a box answered on a channel
    BoxRecord,   // a box's run ended: its record
    BoxRemoved,  // the box left the line
    Channel,     // a channel's state changed (its words in text)
    RecordFault, // records cannot be written (text: why), or can again (text empty)
    Warning,     // something the operator should know that is not a fault
    Summary,     // the station has ended
    State,       // the station's state changed: running, stopping, idle (text)
    Serial,      // a unit's serial number was given for a channel's box (text: the serial)
};
// The words of a channel's state, as rows, lines and events show them.
std::string StateWords(const CChannelView& view);

class CStationChannel {
public:
    // What the channel tells as it goes: Status, Message, Channel (text), Progress (percent and
    // phase: "stream" or "flash"), BoxArrived or BoxRemoved. Called with the channel's lock
    // held, on any thread.
    using Emit = std::function<void(EventKind kind, const std::string& text, int percent,
                                    const char* phase)>;

    // `slot`: the channel's name, empty for a channel known by its port alone.
    CStationChannel(std::string port, const CLoadedImage& image, Emit emit,
                    std::string slot = std::string());
    // Stops and waits for a run still in progress, then destroys the window (the front end's
    // destroy function). A windowed front end waits for the run's end first: its worker may be
    // waiting on the window's thread.
    ~CStationChannel();
    CStationChannel(const CStationChannel&) = delete;
    CStationChannel& operator=(const CStationChannel&) = delete;

    // The front end destroys the window it made for Dlg() with this.
    void SetDestroyWindow(std::function<void(CUpdateDlg&)> destroy) {
        m_destroy = std::move(destroy);
    }

    const std::string& Port() const { return m_port; }
    const std::string& Slot() const { return m_slot; }
    // The device the channel's port led to when it was last opened (a slot's link followed);
    // the port as given for a channel without a slot, or before its first open.
    std::string Device() const;
    CUpdateDlg& Dlg() { return m_dlg; }
    bool Running() const { return m_bRunning; }
    bool Done() const { return m_bDone; }
    const CStationCounts& Counts() const { return m_counts; }
    // Whether the channel waits for a box to arrive (nothing to finish on a stop).
    bool Idle() const { return m_dlg.m_phase <= RunPhase::Searching && !m_dlg.m_bBoxSeen; }

    // Window's thread: arms the channel when its port may be tried again.
    void Start();
    // Window's thread: when the run has ended, handles its box; returns the box's record, if any.
    // `stopWhy` says what stopped a run that was stopped.
    std::optional<CBoxEnd> Poll(const CRecordContext& context, bool once,
                                const std::string& stopWhy);
    // Window's thread: takes the window's progress bar in (windows whose events are not
    // observed one by one).
    void SyncProgress();
    // Window's thread: whether the next box waits for its serial number.
    void RequireSerial(bool required);
    // Window's thread: the serial number of the box on the line when it has arrived and has
    // none yet, else of the next box (replacing one given before). True when it went to the box
    // on the line. While the channel waits for the last box to leave, a serial other than that
    // box's (with required serials, any) ends the wait: the box on the line is the next one.
    bool GiveSerial(const std::string& serial);
    // Window's thread: where serials can still come from, for the rows waiting for one.
    void SetSerialSource(SerialSource source);
    // Any thread: asks a run in progress to stop.
    void RequestStop() { m_dlg.m_run.RequestStop(); }
    // The last message the channel's run showed.
    std::string LastMessage();
    // Window's thread: what the channel shows now.
    CChannelView View();

    // The window's events, from any thread.
    void OnStatus(const std::string& text);
    void OnPercent(int percent);
    void OnMessage(const std::string& text);

private:
    // Window's thread: the serial given for the next box becomes the arrived box's.
    void TakeSerialForBox();
    // View's steps, under m_mutex as View is.
    void NotePhase(RunPhase phase, std::chrono::steady_clock::time_point now);
    void ShowResult(CChannelView& view) const;
    void ForgetShownBox();
    CChannelView Tell(const CChannelView& view);
    void ShowRunPhase(RunPhase phase, std::chrono::steady_clock::time_point now,
                      CChannelView& view);

    std::string m_port;
    std::string m_slot;
    mutable std::mutex m_deviceMutex;
    std::string m_device;
    // Window's thread: serial numbers (empty: none given).
    bool m_bRequireSerial = false;
    std::string m_serialNext;
    std::string m_serialBox;
    std::string m_serialLast; // the last box's, while the channel waits for it to leave
    SerialSource m_serialFrom = SerialSource::Any;
    Emit m_emit;
    std::function<void(CUpdateDlg&)> m_destroy;
    CUpdateDlg m_dlg;
    bool m_bRunning = false; // window's thread only
    int m_nStarted = 0;
    bool m_bDone = false;
    CDeadline m_retry{std::chrono::seconds(0)};
    CStationCounts m_counts;
    std::mutex m_mutex; // what the window's events change
    bool m_bStarting = false;
    bool m_bPortMissing = false;
    ChannelState m_portState = ChannelState::PortMissing; // why the port does not open
    std::string m_portReason;
    bool m_bResultLost = false; // the last box's line went away under it
    std::string m_status;
    int m_percent = 0;
    std::string m_lastMessage;
    std::string m_result;
    bool m_bResultGood = false;
    RunPhase m_seenPhase = RunPhase::Idle; // View only
    std::string m_shownWords;              // View only: the state last told
    std::chrono::steady_clock::time_point m_boxSince{};
    std::chrono::steady_clock::time_point m_streamSince{};
};

} // namespace station
