// CStationCore: the station under every face. It owns the channels, the file's one checked copy,
// the totals, --once / --count, stop and abort, and the rule that a box's record is on disk
// before its channel arms again. Faces call its verbs and render what it reports: a snapshot
// taken under one lock and a stream of numbered events.
#pragma once

#include "image_trust.h"
#include "record_chain.h"
#include "record_file.h"
#include "record_seal.h"
#include "run_record.h"
#include "slot.h"
#include "station_channel.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace station {

// An update file read and checked once for a station, as the dialog's loader does it but with no
// window: the image every channel streams from, or the messages the loader has for a rejected
// file, in order (the last one "Open File Failed !!" with its reason).
struct CImageLoad {
    bool ok = false;
    CLoadedImage image;
    std::vector<std::string> messages;
};
CImageLoad LoadStationImage(const std::string& path);

// The records database's uploader as the faces show it; filled by the face that runs one.
struct CUploadView {
    bool enabled = false;
    std::size_t pending = 0;   // records in the record file that the database does not have yet
    std::string oldestPending; // the end time of the oldest of them (ISO 8601); empty: none
    bool connected = false;
    std::string fault; // why they do not go in now; empty while they do
};

struct CStationSetup {
    std::vector<std::string> ports;
    CLoadedImage image;
    std::string file;          // the update file's path, as records give it (absolute)
    CImageOrigin fileOrigin{}; // an uploaded file's origin; empty: named at the start
    bool once = false;
    long count = 0;          // end after this many good boxes in all; 0: no limit
    std::string recordPath;  // empty: no records
    std::string stationName; // the station's name in its records; empty: the host's name
    bool idle = false;       // Begin leaves the station idle until Start (a service with no file)
    // The records database's uploader, asked for each snapshot (any thread); empty: none.
    std::function<CUploadView()> uploadStatus;
    // The slot name of each port, by index (a name binds the channel to its socket's link);
    // missing or empty: the channel has no slot.
    std::vector<std::string> slotNames;
    std::string operatorName;   // recorded as "operator"; empty: null
    bool requireSerial = false; // no box is searched for before its serial number is given
    CSignedBy signedBy;         // who signed the file, when the station checks signatures
    // Signs each record (key_id, seq, sig) and keeps the station's head; null: unsigned records.
    std::shared_ptr<CRecordSigner> signer;
};

const char* EventName(EventKind kind);

struct CStationEvent {
    std::uint64_t seq = 0;
    std::chrono::system_clock::time_point time{};
    EventKind kind = EventKind::Status;
    int channel = -1; // index into the channels; -1: the station as a whole
    std::string port;
    std::string slot; // the channel's slot name; empty: none
    std::string text;
    int percent = -1;
    const char* phase = nullptr; // progress: "stream" or "flash"
    // BoxRecord: the record; Summary: the summary; Serial: the id of the serial's earlier ok
    // record (null when it has none).
    nlohmann::json record;
    double seconds = 0.0; // BoxRecord: the box's time on the station
    // The event as one JSON object: {"seq", "time", "event", "port", ...}.
    nlohmann::json Json() const;
};

struct CChannelSnapshot {
    std::string slot;   // empty: the channel has no slot
    std::string given;  // the port as the operator gave it (a COMn name, a path, a slot's link)
    std::string port;   // the device the channel opened last (a slot's link followed)
    std::string stable; // the port's stable name, when it has one
    CChannelView view;
    std::string words; // the state in words, as every face shows it
    std::string lastMessage;
    CStationCounts counts;
    // The id of an ok record of view.serial in this station's record file; empty: none.
    std::string repeatOf;
};

// Ended: stopped, aborted or its work done; a face that serves on may Start it again.
enum class StationState { Running, Stopping, Ended };
const char* StateName(StationState state); // "running", "stopping", "idle"

// What SetSerial did with a serial number.
enum class SerialResult { Taken, NoSuchChannel, Invalid };

struct CStationSnapshot {
    StationState state = StationState::Running;
    std::vector<CChannelSnapshot> channels;
    bool hasFile = false; // idle with no image yet: `file` is empty
    CFileFacts file;      // the image the station runs, or the one its next start takes
    std::string host;
    std::string station;      // the station's name in its records (--station-name, else the host's)
    std::string operatorName; // who the running (or the next) run records; empty: nobody
    std::chrono::system_clock::time_point started{}; // the latest start
    CStationCounts total;
    double boxesPerHour = -1.0; // < 0: too early to mean anything
    double uptimeSeconds = 0.0;
    std::string recordFault;        // why records cannot be written; empty when they can
    std::size_t pendingRecords = 0; // records waiting to be written
    bool held = false;              // arming is held by a face (a question open)
    CUploadView upload;             // the records database, when the face runs an uploader
    std::string keyId;              // the key that signs the records; empty: unsigned
    std::string publicKey;          // its public key's base64 line
};

class CStationCore {
public:
    // The face makes each channel's window (headless on the console, hidden in a windowed
    // program) and feeds the window's events into the channel; it is called on the loop thread.
    using MakeWindow = std::function<void(CStationChannel&)>;
    // Called for every event on the thread that caused it; must not call back into the core.
    using EventSink = std::function<void(const CStationEvent&)>;

    static constexpr std::size_t kEventRing = 4096; // events kept for late readers

    CStationCore(CStationSetup setup, MakeWindow makeWindow, EventSink sink);
    ~CStationCore();
    CStationCore(const CStationCore&) = delete;
    CStationCore& operator=(const CStationCore&) = delete;

    // Loop thread: opens the record file and makes the channels; false with the reason when the
    // record file cannot be opened (nothing has touched a port then).
    bool Begin(std::string& reason);
    // Loop thread: one turn: ended runs recorded, records written, channels armed or stopped.
    void Tick();
    // Whether every channel has ended after a stop, an abort or the work asked for.
    bool Ended() const { return m_ended; }

    // Verbs, from any thread; carried out by the next Tick.
    // Stop: no channel takes a new box; running updates finish.
    void Stop();
    // Abort: stops every channel at once, updates in progress included; `why` goes into their
    // records ("aborted by Ctrl+C").
    void Abort(const std::string& why);
    // Hold: no channel takes a new box while held (a question is open); running ones go on.
    void Hold(bool held);
    // Start: an ended station starts again, with fresh channels and the latest image; false
    // (nothing changes) unless it has ended and has an image.
    bool Start();
    // The image and file the next start takes; false (nothing changes) unless the station has
    // ended.
    bool ReplaceImage(const CLoadedImage& image, const std::string& file,
                      const CImageOrigin& origin = CImageOrigin(),
                      const CSignedBy& signedBy = CSignedBy());
    // Idle only: the station has no file from now on (an upload dropped); a Start is refused
    // until another comes. False while a run is on or asked for.
    bool DropImage();
    // The operator the next start records (empty: none); false (nothing changes) unless the
    // station has ended.
    bool SetOperator(const std::string& name);
    // SetSerial: the unit serial number of the channel's box that has arrived and has none yet,
    // else of its next box. The channel by index, or by its slot name (else the port as given);
    // `error` says why a serial is Invalid.
    SerialResult SetSerial(std::size_t channel, const std::string& serial,
                           std::string* error = nullptr);
    SerialResult SetSerial(const std::string& slotOrPort, const std::string& serial,
                           std::string* error = nullptr);
    // Where serials can still come from, for the rows waiting for one to say (a face whose own
    // input has ended tells it).
    void SetSerialSource(SerialSource source) { m_serialFrom = source; }
    // Any thread: the channel a slot name (case ignored) or a port as given stands for; -1: none.
    int FindChannel(const std::string& slotOrPort) const;

    // Any thread: what the station is now.
    CStationSnapshot Snapshot() const;
    // Any thread: the events after `after`, oldest first; *missed is set when some of them are
    // no longer kept.
    std::vector<CStationEvent> EventsAfter(std::uint64_t after, bool* missed) const;
    // Any thread: the newest event's sequence number (0: none yet).
    std::uint64_t NewestEvent() const;
    // Any thread: waits until there is an event after `after`, at most `wait`; the newest
    // sequence number.
    std::uint64_t WaitForEvent(std::uint64_t after, std::chrono::milliseconds wait) const;

    // After the end: the program's exit code, the summary as text lines, and the records that
    // could never be written (whole JSON lines, in order).
    int ExitCode() const;
    std::vector<std::string> SummaryLines() const;
    nlohmann::json SummaryJson() const;
    std::vector<std::string> UnwrittenRecords() const;

    // For the window face only: which channel stands for the port given at index i.
    CStationChannel& Channel(std::size_t i) { return *m_channels[i]; }
    std::size_t ChannelCount() const { return m_channels.size(); }

    // Publishes an event from the core or a channel (any thread).
    void Publish(CStationEvent event);

private:
    using Clock = std::chrono::steady_clock;
    void MakeChannels();
    void Restart();
    void PublishState(StationState state);

    // Tick's steps, on the loop thread.
    // The stop and abort asked since the last turn; what stopped the runs, for their records.
    std::string TakeStopVerbs();
    void PollChannels(const std::string& stopWhy);
    // A box's end: counted, marked as a repeat, chained, told and queued for the disk.
    void TakeBoxEnd(std::size_t index, CBoxEnd& box);
    void MarkRepeat(CBoxEnd& box);
    void ChainRecord(nlohmann::json& record);
    // Arms the channels that may take a box, stops the idle ones on a stop.
    void ArmChannels(bool& anyRunning, bool& allDone);
    // The station's end: the last records tried, the snapshot, the state and the summary.
    void EndStation();

    void WriteRecords();
    // Numbers, chains and signs a record after `previous`, its head kept first.
    void SealRecord(nlohmann::json& record, const std::string& previous);
    void TakeSnapshot();
    // Loop thread: the serials given since the last turn go to their channels.
    void GiveSerials();
    // Loop thread: the ok records of this station's record file, by serial number.
    void IndexOkSerials();
    // The id of the first ok record of `serial`; empty when it has none.
    std::string RepeatOf(const std::string& serial) const;
    // How summaries and notes name a channel: its slot, else its port.
    std::string ChannelName(const CStationChannel& ch) const;
    // What --once or --count still wanted when the station ended; empty when it was met.
    std::string Missing() const;

    CStationSetup m_setup;
    MakeWindow m_makeWindow;
    EventSink m_sink;
    CRecordContext m_context;
    CRecordFile m_records;
    CChainTail m_chain;      // this station's chain in the record file (loop thread)
    std::uint64_t m_seq = 0; // the last seq this station's key gave (loop thread)
    std::string m_headFault; // why the head cannot be kept; told once
    std::vector<std::unique_ptr<CStationChannel>> m_channels;
    CStationCounts m_total;
    Clock::time_point m_startedAt{};

    // Loop thread only.
    bool m_stopping = false;
    bool m_aborted = false;
    bool m_ended = false;
    std::deque<std::string> m_pending; // records waiting for the disk, in order
    std::string m_fault;
    CDeadline m_retry{std::chrono::seconds(0)};
    std::map<std::string, std::string> m_okSerials; // serial -> id of its first ok record

    // Verbs from any thread.
    std::atomic<bool> m_stopAsked{false};
    std::atomic<bool> m_abortAsked{false};
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_startAsked{false};
    std::atomic<SerialSource> m_serialFrom{SerialSource::Any};
    mutable std::mutex m_verbMutex;
    std::string m_abortWhy;
    std::vector<std::pair<std::size_t, std::string>> m_serialsGiven;

    mutable std::mutex m_snapshotMutex;
    CStationSnapshot m_snapshot;
    // Under m_snapshotMutex: the image a Start takes, when one was given while ended.
    bool m_bNextImage = false;
    CLoadedImage m_nextImage;
    std::string m_nextFile;
    CImageOrigin m_nextOrigin;
    CSignedBy m_nextSignedBy;
    bool m_bNextOperator = false;
    std::string m_nextOperator;

    mutable std::mutex m_eventMutex;
    std::deque<CStationEvent> m_events;
    std::uint64_t m_nextSeq = 1;
    mutable std::condition_variable m_eventCv;
};

} // namespace station
