// The station core: channels armed and stopped, ended runs recorded, records written before
// their channel arms again, and what the faces read: snapshots and numbered events.
#include "station_core.h"

#include "port_device.h"
#include "station_os.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace station {

namespace {

using namespace std::chrono_literals;

constexpr auto kRecordRetry = 1s; // records that did not go to the disk are tried again this often
// Boxes per hour is told once it means something: after this many boxes or this long.
constexpr int kRateAfterBoxes = 10;
constexpr auto kRateAfterTime = 10min;

// The file's facts with who signed it.
CFileFacts SignedFacts(const CLoadedImage& image, const std::string& file,
                       const CSignedBy& signedBy) {
    CFileFacts facts = FileFacts(image, file);
    facts.signerKeyId = signedBy.keyId;
    facts.signedComment = signedBy.comment;
    return facts;
}

} // namespace

// The loader runs to its end inside this call. On failure its own last message is added after the
// collected ones, so a failed load leaves at least one message, and image is filled only when ok
// is set.
CImageLoad LoadStationImage(const std::string& path) {
    CImageLoad load;
    CUpdateDlg loader;
    loader.m_strFile = path.c_str();
    // The loader's message boxes are collected, not shown: the face shows them its own way.
    AfxSetMessageBoxSink(&loader, [&load](const CString& text, UINT) {
        // IDOK answers each message box as a press on OK would, so the load goes on without
        // anybody at the screen.
        load.messages.push_back(text.Str());
        return IDOK;
    });
    {
        CThreadMainWnd mainWnd(&loader);
        load.ok = loader.LoadUpdateFile() != 0;
    }
    // The sink holds a reference to the local load, so it is taken out before this function
    // returns. LoadFailedMessage is asked for after that and is added by hand.
    AfxSetMessageBoxSink(&loader, nullptr);
    if (load.ok) {
        load.image = loader.ShareLoadedImage();
    } else {
        load.messages.push_back(loader.LoadFailedMessage().Str());
    }
    return load;
}

// These words go out as the "event" field of Json, so readers of the events depend on them. The
// switch has no default, which lets a compiler warn when a new kind is not handled; the last
// return covers a value outside the enum.
const char* EventName(EventKind kind) {
    switch (kind) {
    case EventKind::Status:
        return "status";
    case EventKind::Progress:
        return "progress";
    case EventKind::Message:
        return "message";
    case EventKind::BoxArrived:
        return "box-arrived";
    case EventKind::BoxRecord:
        return "box";
    case EventKind::BoxRemoved:
        return "box-removed";
    case EventKind::Channel:
        return "channel";
    case EventKind::RecordFault:
        return "record-fault";
    case EventKind::Warning:
        return "warning";
    case EventKind::Summary:
        return "summary";
    case EventKind::State:
        return "state";
    case EventKind::Serial:
        return "serial";
    }
    return "status";
}

// Ended is told as "idle": the station is still there and can be started again.
const char* StateName(StationState state) {
    switch (state) {
    case StationState::Running:
        return "running";
    case StationState::Stopping:
        return "stopping";
    case StationState::Ended:
        return "idle";
    }
    return "idle";
}

// The first five fields are in every event, with null for an empty port or slot. The rest depends
// on the kind, so a new kind needs its case here as well as in EventName.
nlohmann::json CStationEvent::Json() const {
    nlohmann::json j = {{"seq", seq},
                        {"time", IsoTime(time)},
                        {"event", EventName(kind)},
                        {"port", port.empty() ? nlohmann::json() : nlohmann::json(port)},
                        {"slot", slot.empty() ? nlohmann::json() : nlohmann::json(slot)}};
    switch (kind) {
    case EventKind::Status:
    case EventKind::Channel:
        j["status"] = text;
        break;
    case EventKind::Progress:
        j["percent"] = percent;
        // A channel may report progress without naming a phase; that counts as "stream".
        j["phase"] = phase != nullptr ? phase : "stream";
        break;
    case EventKind::Message:
    case EventKind::Warning:
        j["text"] = text;
        break;
    case EventKind::RecordFault:
        // null: the records are written again.
        j["text"] = text.empty() ? nlohmann::json() : nlohmann::json(text);
        break;
    case EventKind::BoxRecord:
        j["record"] = record;
        break;
    case EventKind::State:
        j["state"] = text;
        break;
    case EventKind::Summary:
        // The summary's items are laid beside the common fields, not under a key of their own. An
        // item called seq, time, event, port or slot would overwrite the event's field.
        for (const auto& item : record.items()) {
            j[item.key()] = item.value();
        }
        break;
    case EventKind::Serial:
        j["serial"] = text;
        // For a serial event, record is not a box record: it holds the id of the first good record
        // of that serial, or null when there is none.
        j["repeat_of"] = record.is_string() ? record : nlohmann::json();
        break;
    case EventKind::BoxArrived:
    case EventKind::BoxRemoved:
        break;
    }
    return j;
}

// The body reads m_setup, since the parameter has been moved from. The slot names are brought to
// the number of ports, with empty names for the rest, so that one index serves both lists
// everywhere below.
CStationCore::CStationCore(CStationSetup setup, MakeWindow makeWindow, EventSink sink)
    : m_setup(std::move(setup)), m_makeWindow(std::move(makeWindow)), m_sink(std::move(sink)) {
    m_context.host = HostName();
    m_context.file = m_setup.file;
    m_context.fileName = m_setup.fileOrigin.originalName;
    m_context.operatorName = m_setup.operatorName;
    m_context.signerKeyId = m_setup.signedBy.keyId;
    m_context.signedComment = m_setup.signedBy.comment;
    m_setup.slotNames.resize(m_setup.ports.size());
}

// The channels' callbacks publish through this object, so the channels must go while the event
// ring, its mutex and the sink still exist.
CStationCore::~CStationCore() {
    // Each channel stops and waits for its run before its window goes.
    m_channels.clear();
}

// Returns false only when a record path is given and cannot be opened. The order matters: the
// file's end is mended before the chain is read from it, and the chain is read before the key's
// sequence is compared with it.
bool CStationCore::Begin(std::string& reason) {
    if (!m_setup.recordPath.empty() && !m_records.Open(m_setup.recordPath, reason)) {
        return false;
    }
    m_context.station = m_setup.stationName.empty() ? m_context.host : m_setup.stationName;
    if (m_records.IsOpen()) {
        // A torn line left by a power cut is closed off before the first record follows it.
        const std::string mended = m_records.MendTornEnd();
        if (!mended.empty()) {
            CStationEvent e;
            e.kind = EventKind::Warning;
            e.text = mended;
            Publish(std::move(e));
        }
        // This station's records go on from its last one in the file.
        m_chain.Reset(m_setup.recordPath, m_context.station);
        m_chain.Refresh();
    }
    if (m_setup.signer) {
        // The key's sequence goes on from its head, or from the file when the head is behind.
        const CStationHead* head =
            FindHead(m_setup.signer->heads, m_context.station, m_setup.signer->keyId);
        // With the head at 41 and the file's last record by this key at 43, m_seq becomes 43 and
        // the next sealed record gets 44. With neither, it is 0 and the first record gets 1.
        m_seq = head != nullptr ? head->seq : 0;
        if (m_chain.LastEnd().keyId == m_setup.signer->keyId) {
            m_seq = std::max(m_seq, m_chain.LastEnd().seq);
        }
    }
    IndexOkSerials();
    {
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        m_snapshot.host = m_context.host;
        m_snapshot.station = m_context.station;
        m_snapshot.started = std::chrono::system_clock::now();
        if (m_setup.signer) {
            m_snapshot.keyId = m_setup.signer->keyId;
            m_snapshot.publicKey = m_setup.signer->publicKeyLine;
        }
    }
    m_startedAt = Clock::now();
    // With m_ended set, Tick does nothing but look for a Start. No channel objects exist yet, so
    // the rows that TakeSnapshot would fill from them are filled here from the setup.
    if (m_setup.idle) {
        // Rows for the ports, but nothing armed until a Start.
        m_ended = true;
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        m_snapshot.state = StationState::Ended;
        m_snapshot.channels.resize(m_setup.ports.size());
        for (std::size_t i = 0; i < m_setup.ports.size(); ++i) {
            m_snapshot.channels[i].slot = m_setup.slotNames[i];
            m_snapshot.channels[i].given = m_setup.ports[i];
            m_snapshot.channels[i].port = m_setup.ports[i];
            m_snapshot.channels[i].stable = portnames::StablePortName(m_setup.ports[i]);
            m_snapshot.channels[i].words = "idle";
        }
        // Start refuses to run while hasFile is false, so an idle station without a file needs
        // ReplaceImage first.
        if (!m_setup.file.empty()) {
            m_snapshot.hasFile = true;
            m_snapshot.file = SignedFacts(m_setup.image, m_setup.file, m_setup.signedBy);
            m_snapshot.file.origin = m_setup.fileOrigin;
        }
        return true;
    }
    // The channels are only made here; the first Tick arms them. MakeChannels must come first,
    // because TakeSnapshot writes into the rows it lays out.
    MakeChannels();
    TakeSnapshot();
    return true;
}

// Makes one channel for each port, in the order of the setup, so that index i means the same port,
// slot name, channel and snapshot row everywhere. The old channels go before new ones for the same
// ports are made.
void CStationCore::MakeChannels() {
    m_channels.clear();
    for (std::size_t i = 0; i < m_setup.ports.size(); ++i) {
        const std::string port = m_setup.ports[i];
        const std::string slot = m_setup.slotNames[i];
        const int index = static_cast<int>(i);
        // The callback keeps its own copies of the index, port and slot, since the loop's locals
        // are gone by the time it is called. It turns whatever the channel reports into a numbered
        // event.
        auto channel = std::make_unique<CStationChannel>(
            port, m_setup.image,
            [this, index, port, slot](EventKind kind, const std::string& text, int percent,
                                      const char* phase) {
                CStationEvent e;
                e.kind = kind;
                e.channel = index;
                e.port = port;
                e.slot = slot;
                e.text = text;
                e.percent = percent;
                e.phase = phase;
                Publish(std::move(e));
            },
            slot);
        channel->RequireSerial(m_setup.requireSerial);
        // The channel lives on the heap, so the reference given here stays good when the vector
        // grows or its pointer is moved.
        if (m_makeWindow) {
            m_makeWindow(*channel);
        }
        m_channels.push_back(std::move(channel));
    }
    // The file is hashed once; every box's record carries the digest.
    CFileFacts facts = SignedFacts(m_setup.image, m_setup.file, m_setup.signedBy);
    facts.origin = m_setup.fileOrigin;
    m_context.fileSha256 = facts.sha256;
    // The file's facts are worked out before the lock is taken, so readers of the snapshot do not
    // wait for the hashing.
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    m_snapshot.hasFile = true;
    m_snapshot.file = facts;
    // Fresh rows, so that nothing of the last run's counts or messages shows in the new one.
    m_snapshot.channels.assign(m_channels.size(), CChannelSnapshot());
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        m_snapshot.channels[i].slot = m_channels[i]->Slot();
        m_snapshot.channels[i].given = m_channels[i]->Port();
        m_snapshot.channels[i].port = m_channels[i]->Port();
        m_snapshot.channels[i].stable = portnames::StablePortName(m_channels[i]->Port());
    }
}

// Only asks: the next Tick sees m_startAsked and does the work in Restart. It is refused while a
// run is on, without a file, or when a start is already waiting, so two quick calls start one run.
bool CStationCore::Start() {
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    if (m_snapshot.state != StationState::Ended || !m_snapshot.hasFile || m_startAsked) {
        return false;
    }
    // Told at once, so that whoever asked sees the station running from now on; a stop asked
    // after this answer belongs to the new run.
    m_snapshot.state = StationState::Running;
    m_stopAsked = false;
    m_abortAsked = false;
    {
        // The one place where both locks are held together, the snapshot's first. Code that took
        // them the other way round could deadlock with this.
        std::lock_guard<std::mutex> verbLock(m_verbMutex);
        m_abortWhy.clear();
    }
    // Set after the stop flags and the abort reason are cleared, because Tick looks at it without
    // this lock.
    m_startAsked = true;
    return true;
}

// The new image is put aside and not written into m_setup, which Tick's side reads without this
// lock; Restart moves it over. The snapshot shows the new file at once. Of several images given
// before a start, the last one counts.
bool CStationCore::ReplaceImage(const CLoadedImage& image, const std::string& file,
                                const CImageOrigin& origin, const CSignedBy& signedBy) {
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    if (m_snapshot.state != StationState::Ended || m_startAsked) {
        return false;
    }
    m_bNextImage = true;
    m_nextImage = image;
    m_nextFile = file;
    m_nextOrigin = origin;
    m_nextSignedBy = signedBy;
    m_snapshot.hasFile = true;
    m_snapshot.file = SignedFacts(image, file, signedBy);
    m_snapshot.file.origin = origin;
    return true;
}

// Parks an empty image the way ReplaceImage parks a full one, so an image parked earlier cannot
// come back at the next Restart. Start is refused until another image is given, because hasFile is
// now false.
bool CStationCore::DropImage() {
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    if (m_snapshot.state != StationState::Ended || m_startAsked) {
        return false;
    }
    m_bNextImage = true;
    m_nextImage = CLoadedImage();
    m_nextFile.clear();
    m_nextOrigin = CImageOrigin();
    m_nextSignedBy = CSignedBy();
    m_snapshot.hasFile = false;
    m_snapshot.file = CFileFacts();
    return true;
}

// Kept aside like the image, and copied by Restart into the context that the boxes' records are
// made with. One run therefore has one operator from start to end.
bool CStationCore::SetOperator(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    if (m_snapshot.state != StationState::Ended || m_startAsked) {
        return false;
    }
    m_bNextOperator = true;
    m_nextOperator = name;
    return true;
}

// Called by Tick alone. What was parked goes into m_setup and m_context before MakeChannels reads
// them. The counts and the clock begin anew, while the record chain, the key's sequence, the known
// serials and the hold carry over from run to run.
void CStationCore::Restart() {
    {
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        if (m_bNextOperator) {
            m_setup.operatorName = m_nextOperator;
            m_context.operatorName = m_nextOperator;
            m_bNextOperator = false;
        }
        if (m_bNextImage) {
            m_setup.image = m_nextImage;
            m_setup.file = m_nextFile;
            m_setup.fileOrigin = m_nextOrigin;
            m_context.file = m_nextFile;
            m_context.fileName = m_nextOrigin.originalName;
            m_setup.signedBy = m_nextSignedBy;
            m_context.signerKeyId = m_nextSignedBy.keyId;
            m_context.signedComment = m_nextSignedBy.comment;
            m_bNextImage = false;
            m_nextImage = CLoadedImage();
        }
        m_snapshot.started = std::chrono::system_clock::now();
    }
    // Only Tick's own marks are reset here. Start has already cleared the asked flags, so a stop
    // asked since then is kept and is taken by the next Tick.
    m_stopping = false;
    m_aborted = false;
    m_total = CStationCounts();
    m_startedAt = Clock::now();
    MakeChannels();
    m_ended = false;
    m_startAsked = false;
    TakeSnapshot();
    PublishState(StationState::Running);
}

void CStationCore::PublishState(StationState state) {
    CStationEvent e;
    e.kind = EventKind::State;
    e.text = StateName(state);
    Publish(std::move(e));
}

// Boxes being updated are allowed to finish; ArmChannels stops the channels that have none. Asked
// while idle, it leaves only a flag, which the next Start clears.
void CStationCore::Stop() {
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    // Told at once, as Start is.
    if (m_snapshot.state == StationState::Running && !m_startAsked) {
        m_snapshot.state = StationState::Stopping;
    }
    m_stopAsked = true;
}

// Unlike Stop, this ends running updates, too. The reason is stored before the flag is raised, so
// that TakeStopVerbs finds it when it sees the flag. The first reason that is not empty stays,
// whatever later calls say.
void CStationCore::Abort(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(m_verbMutex);
        if (m_abortWhy.empty()) {
            m_abortWhy = why;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        if (m_snapshot.state == StationState::Running && !m_startAsked) {
            m_snapshot.state = StationState::Stopping;
        }
    }
    m_abortAsked = true;
}

// Takes effect at the next arming: a channel already armed or in a run goes on.
void CStationCore::Hold(bool held) {
    m_held = held;
}

// Slot names are tried on all channels before any port. If channel 0 has the slot name COM3 and
// channel 1 is on port COM3, "COM3" finds channel 0. Ports must match exactly. Returns -1 when
// nothing fits.
int CStationCore::FindChannel(const std::string& slotOrPort) const {
    for (std::size_t i = 0; i < m_setup.ports.size(); ++i) {
        if (!m_setup.slotNames[i].empty() && SameSlotName(m_setup.slotNames[i], slotOrPort)) {
            return static_cast<int>(i);
        }
    }
    for (std::size_t i = 0; i < m_setup.ports.size(); ++i) {
        if (m_setup.ports[i] == slotOrPort) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The serial is only queued; GiveSerials hands it over on a Tick, as the channels are used without
// a lock. The index is checked against the ports, because an idle station may have no channels
// yet. A serial given while idle waits for the next run.
SerialResult CStationCore::SetSerial(std::size_t channel, const std::string& serial,
                                     std::string* error) {
    if (channel >= m_setup.ports.size()) {
        return SerialResult::NoSuchChannel;
    }
    std::string why;
    if (!ValidSerial(serial, why)) {
        if (error != nullptr) {
            *error = why;
        }
        return SerialResult::Invalid;
    }
    std::lock_guard<std::mutex> lock(m_verbMutex);
    m_serialsGiven.emplace_back(channel, serial);
    return SerialResult::Taken;
}

SerialResult CStationCore::SetSerial(const std::string& slotOrPort, const std::string& serial,
                                     std::string* error) {
    const int channel = FindChannel(slotOrPort);
    return channel < 0 ? SerialResult::NoSuchChannel
                       : SetSerial(static_cast<std::size_t>(channel), serial, error);
}

// The queue is swapped out under the lock and worked through without it, so callers of SetSerial
// do not wait for the channels or the event sink. Serials for the same channel are given in the
// order they came.
void CStationCore::GiveSerials() {
    std::vector<std::pair<std::size_t, std::string>> given;
    {
        std::lock_guard<std::mutex> lock(m_verbMutex);
        given.swap(m_serialsGiven);
    }
    for (const auto& [index, serial] : given) {
        if (index >= m_channels.size()) {
            continue;
        }
        CStationChannel& ch = *m_channels[index];
        ch.GiveSerial(serial);
        // Looked up as soon as the serial is given, so the face can tell of a repeat before the
        // box is updated.
        const std::string repeatOf = RepeatOf(serial);
        CStationEvent e;
        e.kind = EventKind::Serial;
        e.channel = static_cast<int>(index);
        e.port = ch.Port();
        e.slot = ch.Slot();
        e.text = serial;
        e.record = repeatOf.empty() ? nlohmann::json() : nlohmann::json(repeatOf);
        Publish(std::move(e));
    }
}

void CStationCore::IndexOkSerials() {
    // Only a regular file is read back: a record "file" may be a device or a pipe.
    std::error_code error;
    if (m_setup.recordPath.empty() ||
        !std::filesystem::is_regular_file(m_setup.recordPath, error)) {
        return;
    }
    std::ifstream in(m_setup.recordPath);
    for (std::string line; std::getline(in, line);) {
        // With exceptions turned off, a line that is not JSON gives a value that is no object, and
        // the next test skips it. One damaged line does not keep the rest from being read.
        const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        if (!r.is_object() || r.value("outcome", nlohmann::json()) != "ok") {
            continue;
        }
        const nlohmann::json serial = r.value("serial", nlohmann::json());
        const nlohmann::json id = r.value("id", nlohmann::json());
        if (serial.is_string() && id.is_string()) {
            // emplace leaves an entry that is already there. If a serial has good records with ids
            // A and then B, it keeps pointing to A.
            m_okSerials.emplace(serial.get<std::string>(), id.get<std::string>());
        }
    }
}

// Empty means that no good record of this serial is known.
std::string CStationCore::RepeatOf(const std::string& serial) const {
    const auto it = m_okSerials.find(serial);
    return it == m_okSerials.end() ? std::string() : it->second;
}

std::string CStationCore::ChannelName(const CStationChannel& ch) const {
    return ch.Slot().empty() ? ch.Port() : ch.Slot();
}

// The only place that numbers events, so the numbers have no gaps, which EventsAfter relies on.
// The sink is called with the lock held and must not publish or read events itself: the mutex is
// not recursive.
void CStationCore::Publish(CStationEvent event) {
    std::lock_guard<std::mutex> lock(m_eventMutex);
    event.seq = m_nextSeq++;
    event.time = std::chrono::system_clock::now();
    m_events.push_back(event);
    while (m_events.size() > kEventRing) {
        m_events.pop_front();
    }
    // Under the lock, so that the sink sees the events in their order.
    if (m_sink) {
        m_sink(m_events.back());
    }
    m_eventCv.notify_all();
}

std::uint64_t CStationCore::NewestEvent() const {
    std::lock_guard<std::mutex> lock(m_eventMutex);
    return m_nextSeq - 1;
}

// Returns the newest number in either case, and the caller compares. With after = 7 and 7 the
// newest, it waits; it returns 8 once that event is published, or 7 when the time runs out.
std::uint64_t CStationCore::WaitForEvent(std::uint64_t after,
                                         std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(m_eventMutex);
    m_eventCv.wait_for(lock, wait, [&] { return m_nextSeq - 1 > after; });
    return m_nextSeq - 1;
}

// missed tells the reader that events it wanted have already left the ring. With 101 the oldest
// one held, after = 100 misses nothing, while after = 90 has lost 91 to 100.
std::vector<CStationEvent> CStationCore::EventsAfter(std::uint64_t after, bool* missed) const {
    std::lock_guard<std::mutex> lock(m_eventMutex);
    std::vector<CStationEvent> events;
    if (missed != nullptr) {
        *missed = !m_events.empty() && m_events.front().seq > after + 1;
    }
    if (m_events.empty()) {
        return events;
    }
    // The ring holds consecutive numbers: the first event wanted is found by its number, not by
    // a walk through the whole ring on every read of every stream.
    const std::uint64_t first = m_events.front().seq;
    // With first = 101 and after = 104, four events are skipped and 105 leads. The test for after
    // < first keeps the unsigned subtraction from wrapping, and the minimum gives an empty list
    // when after lies beyond the newest event.
    const std::size_t skip =
        after < first
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(after - first + 1, m_events.size()));
    events.assign(m_events.begin() + static_cast<std::ptrdiff_t>(skip), m_events.end());
    return events;
}

// Turns the flags set by other callers into Tick's own marks, so that each request acts once. The
// abort reason is returned on every Tick after an abort, not just the first, because the runs may
// end some Ticks later. For a plain stop it is empty.
std::string CStationCore::TakeStopVerbs() {
    std::string stopWhy;
    if (m_abortAsked && !m_aborted) {
        m_aborted = true;
        m_stopping = true;
        // Each channel is asked to stop, busy or not; a plain stop leaves the busy ones alone.
        for (auto& ch : m_channels) {
            ch->RequestStop();
        }
    }
    if (m_aborted) {
        std::lock_guard<std::mutex> lock(m_verbMutex);
        stopWhy = m_abortWhy;
    }
    if (m_stopAsked && !m_stopping) {
        m_stopping = true;
        CStationEvent e;
        e.kind = EventKind::Status;
        e.text = "stopping: running updates finish";
        Publish(std::move(e));
        PublishState(StationState::Stopping);
    } else if (m_aborted && m_stopping && !m_stopAsked) {
        // Also marks the stop as told: on the next Tick neither branch is taken, and the state is
        // not published again.
        m_stopAsked = true;
        PublishState(StationState::Stopping);
    }
    return stopWhy;
}

// A unit that was updated well before is told as such, and the first time stays the one it
// points to.
void CStationCore::MarkRepeat(CBoxEnd& box) {
    // Reading with [] adds a null serial to a record that has none, so the field is there before
    // the record is chained.
    const nlohmann::json serial = box.record["serial"];
    if (!serial.is_string()) {
        return;
    }
    // Looked up before this box is entered below, or a first good box would point to itself.
    const std::string repeatOf = RepeatOf(serial.get<std::string>());
    box.record["repeat_of"] = repeatOf.empty() ? nlohmann::json() : nlohmann::json(repeatOf);
    // Only a good box enters the index. A failed one may still be marked as a repeat of an earlier
    // good one.
    if (box.outcome == RunOutcome::Success) {
        m_okSerials.emplace(serial.get<std::string>(), box.record["id"].get<std::string>());
    }
}

// Chained in the order the records go to the disk, after what another program of the same name
// may have appended since.
void CStationCore::ChainRecord(nlohmann::json& record) {
    // While records wait, the file does not hold them yet, so the new record follows the last one
    // chained in memory. Only with an empty queue is the end of the file the right place to go on
    // from.
    const std::string previous = m_pending.empty() ? m_chain.Refresh() : m_chain.Last();
    if (m_setup.signer) {
        SealRecord(record, previous);
    } else {
        // The link is worked out before the chain field is added, so it covers the record without
        // that field.
        m_chain.Set(ChainOf(previous, CanonicalRecord(record)));
        record["chain"] = m_chain.Last();
    }
}

// MarkRepeat and ChainRecord change the record, so they come before the event and the line are
// made; both then carry the same content. The line is queued after chaining, because ChainRecord
// looks at whether the queue is empty.
void CStationCore::TakeBoxEnd(std::size_t index, CBoxEnd& box) {
    const CStationChannel& ch = *m_channels[index];
    m_total.Add(box.outcome, box.seconds);
    MarkRepeat(box);
    if (!m_setup.recordPath.empty()) {
        ChainRecord(box.record);
    }
    CStationEvent e;
    e.kind = EventKind::BoxRecord;
    e.channel = static_cast<int>(index);
    e.port = ch.Port();
    e.slot = ch.Slot();
    e.record = box.record;
    e.seconds = box.seconds;
    Publish(std::move(e));
    if (!m_setup.recordPath.empty()) {
        m_pending.push_back(RecordLine(box.record));
    }
}

// Goes through the channels in port order. When several boxes end within one Tick, their records
// are chained and written in that order.
void CStationCore::PollChannels(const std::string& stopWhy) {
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        CStationChannel& ch = *m_channels[i];
        ch.SetSerialSource(m_serialFrom);
        ch.SyncProgress();
        // A box comes back only when there is an ended one to take; otherwise the channel is
        // simply passed over.
        if (auto box = ch.Poll(m_context, m_setup.once, stopWhy)) {
            TakeBoxEnd(i, *box);
        }
    }
}

// Tick decides from the two results whether the run is over. Both are taken after the stops and
// starts of this pass, so a channel just armed counts as it then stands.
void CStationCore::ArmChannels(bool& anyRunning, bool& allDone) {
    anyRunning = false;
    allDone = true;
    // A record that is still waiting blocks all channels, not only its own, so no new box is begun
    // while the last ones are not on the disk.
    const bool mayArm = !m_stopping && m_pending.empty() && !m_held;
    for (auto& ch : m_channels) {
        if (m_stopping && ch->Running() && ch->Idle()) {
            // No box on this channel yet: nothing to finish.
            ch->RequestStop();
        }
        if (mayArm && !ch->Done()) {
            ch->Start();
        }
        anyRunning = anyRunning || ch->Running();
        allDone = allDone && ch->Done();
    }
}

void CStationCore::EndStation() {
    if (!m_pending.empty()) {
        // A last try before the end; what still fails is the end's to report.
        m_retry.Restart(0s);
        WriteRecords();
    }
    m_ended = true;
    // Taken before the state is published, so a reader who is woken by the event can find the
    // ended state in the snapshot.
    TakeSnapshot();
    // The summary stays the last word of a run.
    PublishState(StationState::Ended);
    CStationEvent e;
    e.kind = EventKind::Summary;
    e.record = SummaryJson();
    Publish(std::move(e));
}

// One step of the station, to be called again and again from one thread: channels, counts and
// waiting records are used without a lock. Stop requests come first, since the abort reason goes
// into the polling; new boxes are armed last, after the records and the count are dealt with.
void CStationCore::Tick() {
    if (m_ended) {
        if (m_startAsked) {
            // Restart only prepares the run; the channels are armed by the Tick after this one.
            Restart();
        }
        return;
    }
    const std::string stopWhy = TakeStopVerbs();
    GiveSerials();
    PollChannels(stopWhy);
    // On disk before any channel arms again; while they cannot be, no channel does.
    WriteRecords();
    // Only good boxes count, and a count of 0 means no limit. This stands before ArmChannels so
    // that no channel is armed once the number is reached. Boxes under way still finish, so with a
    // count of 50 the total may end above it.
    if (!m_stopping && m_setup.count > 0 && m_total.good >= m_setup.count) {
        m_stopping = true;
        PublishState(StationState::Stopping);
    }
    bool anyRunning = false;
    bool allDone = true;
    ArmChannels(anyRunning, allDone);
    // A run ends only when nothing runs any more: after a stop, or in a once run when every
    // channel has had its box. Otherwise the station goes on and arms again.
    if (!anyRunning && (m_stopping || (m_setup.once && allDone))) {
        EndStation();
        return;
    }
    TakeSnapshot();
}

// The order of the fields is the rule here: key_id and seq go in before the chain is worked out
// and are covered by it, then the signature is made over the chain. Changing a field afterwards
// would break both.
void CStationCore::SealRecord(nlohmann::json& record, const std::string& previous) {
    const CRecordSigner& signer = *m_setup.signer;
    // Another program with this key may have appended since: its numbers are taken, too.
    if (m_chain.LastEnd().keyId == signer.keyId) {
        m_seq = std::max(m_seq, m_chain.LastEnd().seq);
    }
    // With m_seq at 12 and the file's last record by the same key at 15, this record gets 16.
    ++m_seq;
    record["key_id"] = signer.keyId;
    record["seq"] = m_seq;
    const std::string chain = ChainOf(previous, CanonicalRecord(record));
    record["chain"] = chain;
    record["sig"] = signer.sign(chain);
    m_chain.Set(CChainEnd{chain, signer.keyId, m_seq});
    // The head goes to disk before its record: after a crash between the two the head is ahead
    // of the file, which the verifier tells, never the other way round.
    std::string reason;
    const CStationHead head{m_context.station, signer.keyId, m_seq, chain};
    // A head that cannot be saved does not hold back the record. The warning is given once for
    // each reason, and again if the same fault returns after a save that worked.
    if (signer.saveHead && !signer.saveHead(head, reason)) {
        if (reason != m_headFault) {
            m_headFault = reason;
            CStationEvent e;
            e.kind = EventKind::Warning;
            e.text = "The station's head cannot be kept (" + reason +
                     "): records missing at the end of the record file cannot be told.";
            Publish(std::move(e));
        }
    } else {
        m_headFault.clear();
    }
}

// After a failed try this does nothing until the retry time is over, though Tick calls it each
// time.
void CStationCore::WriteRecords() {
    if (m_pending.empty() || !m_retry.Expired()) {
        return;
    }
    // Oldest first, and a line leaves the queue only once it is written. The file thus keeps the
    // order in which the records were chained, and a failed line is the first to be tried again.
    while (!m_pending.empty()) {
        const CAppendResult result = m_records.AppendLine(m_pending.front());
        if (!result.warning.empty()) {
            CStationEvent e;
            e.kind = EventKind::Warning;
            e.text = result.warning;
            Publish(std::move(e));
        }
        if (!result.ok) {
            const std::string fault = "Records cannot be written to " + m_setup.recordPath + " (" +
                                      result.reason +
                                      "): no channel takes a new box until they can.";
            // The same fault is told once and not at every retry; a different reason gives a new
            // event.
            if (fault != m_fault) {
                m_fault = fault;
                CStationEvent e;
                e.kind = EventKind::RecordFault;
                e.text = m_fault;
                Publish(std::move(e));
            }
            m_retry.Restart(kRecordRetry);
            return;
        }
        m_pending.pop_front();
    }
    // Reached only with the queue empty. The event has no text, which Json turns into null.
    if (!m_fault.empty()) {
        m_fault.clear();
        CStationEvent e;
        e.kind = EventKind::RecordFault;
        Publish(std::move(e));
    }
}

// Everything that calls into the channels or the upload status is gathered before the lock, so
// readers of the snapshot wait only for the copying. Writing to s.channels by index needs the rows
// that MakeChannels laid out.
void CStationCore::TakeSnapshot() {
    std::vector<CChannelView> views;
    std::vector<std::string> messages;
    std::vector<std::string> devices;
    for (auto& ch : m_channels) {
        views.push_back(ch->View());
        messages.push_back(ch->LastMessage());
        devices.push_back(ch->Device());
    }
    const double uptime = std::chrono::duration<double>(Clock::now() - m_startedAt).count();
    const CUploadView upload = m_setup.uploadStatus ? m_setup.uploadStatus() : CUploadView();
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    CStationSnapshot& s = m_snapshot;
    s.operatorName = m_bNextOperator ? m_nextOperator : m_context.operatorName;
    // m_ended is asked first, because a run that was stopped has both marks set.
    s.state = m_ended      ? StationState::Ended
              : m_stopping ? StationState::Stopping
                           : StationState::Running;
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        CChannelSnapshot& c = s.channels[i];
        c.view = views[i];
        c.port = devices[i];
        c.repeatOf = views[i].serial.empty() ? std::string() : RepeatOf(views[i].serial);
        c.words = StateWords(views[i]);
        c.lastMessage = messages[i];
        c.counts = m_channels[i]->Counts();
    }
    s.total = m_total;
    s.uptimeSeconds = uptime;
    // Ten boxes in 120 seconds give 10 * 3600 / 120 = 300 per hour. Three boxes after five minutes
    // give -1, meaning not known yet; after ten minutes the same three give 18.
    const bool rateMeans = m_total.boxes >= kRateAfterBoxes ||
                           uptime >= std::chrono::duration<double>(kRateAfterTime).count();
    s.boxesPerHour = rateMeans && uptime > 0.0 ? m_total.boxes * 3600.0 / uptime : -1.0;
    s.recordFault = m_fault;
    s.pendingRecords = m_pending.size();
    s.held = m_held;
    s.upload = upload;
}

CStationSnapshot CStationCore::Snapshot() const {
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    return m_snapshot;
}

// Tells in words what the run was asked for and did not reach, or nothing when it is complete: "2
// of 4 channels had no box (A, B)" in a once run, "47 of 50 good boxes" with a count. ExitCode and
// both summaries build on it, so an empty text means a complete run there.
std::string CStationCore::Missing() const {
    if (m_setup.once) {
        std::string without;
        int n = 0;
        for (const auto& ch : m_channels) {
            if (!ch->Done()) {
                without += (n++ == 0 ? "" : ", ") + ChannelName(*ch);
            }
        }
        if (n > 0) {
            return std::to_string(n) + " of " + std::to_string(m_channels.size()) +
                   (m_channels.size() == 1 ? " channel" : " channels") + " had no box (" + without +
                   ")";
        }
    }
    if (m_setup.count > 0 && m_total.good < m_setup.count) {
        return std::to_string(m_total.good) + " of " + std::to_string(m_setup.count) +
               " good boxes";
    }
    return std::string();
}

// The gravest result wins: records not written, then a stopped or incomplete run, then failed
// boxes. A run with a failed box and a record still waiting gives kExitRecordFailed.
int CStationCore::ExitCode() const {
    if (!m_pending.empty()) {
        return kExitRecordFailed;
    }
    if (m_total.Of(RunOutcome::Stopped) > 0 || !Missing().empty()) {
        return kExitStopped;
    }
    return m_total.Failed() > 0 ? kExitBoxFailed : kExitSuccess;
}

// The same facts as SummaryJson, as lines for people. The lines on the signer, the early end and
// the unwritten records appear only when there is something to tell.
std::vector<std::string> CStationCore::SummaryLines() const {
    std::vector<std::string> lines = {"Summary:"};
    for (const auto& ch : m_channels) {
        lines.push_back("  " + ChannelName(*ch) + ": " + ch->Counts().Text());
    }
    lines.push_back("  all: " + m_total.Text());
    if (m_setup.signedBy.Signed()) {
        lines.push_back("  file: " +
                        SignedByText(m_setup.signedBy.keyId, m_setup.signedBy.comment));
    }
    const std::string missing = Missing();
    if (!missing.empty()) {
        lines.push_back("  stopped before its end: " + missing);
    }
    if (!m_pending.empty()) {
        lines.push_back("  " + std::to_string(m_pending.size()) +
                        (m_pending.size() == 1 ? " record" : " records") +
                        " could not be written to " + m_setup.recordPath);
    }
    return lines;
}

// These keys land at the top level of the summary event, so they must differ from the fields that
// every event has. Port and slot are free to use inside the channels' entries.
nlohmann::json CStationCore::SummaryJson() const {
    nlohmann::json perChannel = nlohmann::json::array();
    for (const auto& ch : m_channels) {
        nlohmann::json c = ch->Counts().Json();
        c["port"] = ch->Port();
        c["slot"] = ch->Slot().empty() ? nlohmann::json() : nlohmann::json(ch->Slot());
        perChannel.push_back(c);
    }
    const std::string missing = Missing();
    return {{"channels", perChannel},
            {"total", m_total.Json()},
            {"missing", missing.empty() ? nlohmann::json() : nlohmann::json(missing)},
            {"unwritten_records", m_pending.size()},
            {"exit_code", ExitCode()}};
}

// Oldest first, and already chained, so whoever keeps them elsewhere must keep their order and
// content.
std::vector<std::string> CStationCore::UnwrittenRecords() const {
    return std::vector<std::string>(m_pending.begin(), m_pending.end());
}

} // namespace station
