// A station followed by two threads: one keeps its event stream open (changes come at once),
// one takes its answer (on a change, and on a clock that also tells when it is gone).
#include "station_follower.h"

#include "http_client.h"
#include "line_time.h"

namespace line {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kPollEvery = 1500ms;   // a quiet station is asked this often
constexpr auto kPollLimit = 2500ms;   // its answer's deadline: gone within kPollEvery + this
constexpr auto kChangeGap = 1000ms;   // changes told by events are fetched at most this often
constexpr auto kStreamOpen = 5000ms;  // connect and the stream's head
constexpr auto kStreamQuiet = 40s;    // a stream pings every 15 s: silence beyond this is death
constexpr auto kStreamRetry = 2000ms; // after a stream ended
// A stream is read at most this often: a busy station's progress waits in the socket meanwhile,
// so that ten of them cost a few wake-ups a second, not a hundred.
constexpr auto kStreamPace = 500ms;
constexpr std::size_t kMaxAnswer = 1048576;  // bytes of a station's answer
constexpr std::size_t kMaxPending = 1048576; // bytes of an unfinished event
constexpr std::size_t kMaxText = 300;        // characters of any text shown
constexpr std::size_t kMaxChannels = 64;

json Text(const json& object, const char* key) {
    if (!object.is_object()) {
        return json();
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return json();
    }
    std::string text = it->get<std::string>();
    if (text.size() > kMaxText) {
        text.resize(kMaxText);
        // Not half a character: back to the start of the last whole one.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
            text.pop_back();
        }
        if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) {
            text.pop_back();
        }
    }
    return text;
}

json Number(const json& object, const char* key) {
    if (!object.is_object()) {
        return json();
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return json();
    }
    if (it->is_number_integer()) {
        return *it;
    }
    const double value = it->get<double>();
    return value == value ? json(value) : json();
}

json Flag(const json& object, const char* key) {
    if (!object.is_object()) {
        return json();
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? *it : json();
}

const json& Member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) {
        return none;
    }
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// The event's name from its data line; empty when it is not one of a station's events.
std::string EventName(const std::string& data) {
    // Most events are a box's progress: told by their text as the station writes it, unparsed.
    if (data.find("\"event\":\"progress\"") != std::string::npos) {
        return "progress";
    }
    const json e = json::parse(data, nullptr, false);
    return e.is_object() && e.contains("event") && e["event"].is_string()
               ? e["event"].get<std::string>()
               : std::string();
}

} // namespace

json StationTile(const json& a) {
    if (!a.is_object() || !Member(a, "api").is_number() || !Member(a, "state").is_string() ||
        !Member(a, "channels").is_array()) {
        return json();
    }
    json channels = json::array();
    for (const json& c : Member(a, "channels")) {
        if (channels.size() == kMaxChannels) {
            break;
        }
        channels.push_back({{"slot", Text(c, "slot")},
                            {"port", Text(c, "port")},
                            {"state", Text(c, "state")},
                            {"words", Text(c, "words")},
                            {"percent", Number(c, "percent")},
                            {"good", Number(c, "good")},
                            {"failed", Number(c, "failed")}});
    }
    const json& file = Member(a, "file");
    const json& database = Member(a, "database");
    const json& total = Member(a, "total");
    return {{"station", Text(a, "station")},
            {"host", Text(a, "host")},
            {"version", Text(a, "version")},
            {"operator", Text(a, "operator")},
            {"state", Text(a, "state")},
            {"started", Text(a, "started")},
            {"boxes", Number(total, "boxes")},
            {"good", Number(total, "good")},
            {"boxes_per_hour", Number(a, "boxes_per_hour")},
            {"record_fault", Text(a, "record_fault")},
            {"pending_records", Number(a, "pending_records")},
            {"held", Flag(a, "held")},
            {"database", database.is_object() ? json{{"state", Text(database, "state")},
                                                     {"pending", Number(database, "pending")},
                                                     {"fault", Text(database, "fault")}}
                                              : json()},
            {"file", file.is_object() ? json{{"name", Text(file, "name")},
                                             {"sha256", Text(file, "sha256")},
                                             {"size", Number(file, "size")},
                                             {"signer_key_id", Text(file, "signer_key_id")},
                                             {"signed_comment", Text(file, "signed_comment")}}
                                      : json()},
            {"channels", channels}};
}

CStationFollower::CStationFollower(CStationEntry entry, std::string token)
    : m_entry(std::move(entry)), m_token(std::move(token)), m_recordName(m_entry.name),
      m_problem("not asked yet"), m_since(NowIso()) {}

CStationFollower::~CStationFollower() {
    Stop();
}

void CStationFollower::Start() {
    m_poller = std::thread([this] { Poll(); });
    m_follower = std::thread([this] { Follow(); });
}

void CStationFollower::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_poller.joinable()) {
        m_poller.join();
    }
    if (m_follower.joinable()) {
        m_follower.join();
    }
}

std::string CStationFollower::RecordName() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recordName;
}

json CStationFollower::View() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {{"name", m_entry.name},     {"url", m_entry.address.text},
            {"reachable", m_reachable}, {"problem", m_reachable ? json() : json(m_problem)},
            {"since", m_since},         {"stream", m_streaming},
            {"station", m_tile}};
}

void CStationFollower::Wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds time) {
    m_wake.wait_for(lock, time, [this] { return m_stopping.load(); });
}

void CStationFollower::Unreachable(const std::string& why) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reachable || !m_answered) {
        m_since = NowIso();
    }
    m_reachable = false;
    m_answered = true;
    m_problem = why;
}

void CStationFollower::Poll() {
    CHttpClient client(m_entry.address, m_token, m_stopping);
    while (!m_stopping) {
        const auto asked = std::chrono::steady_clock::now();
        const CHttpAnswer answer = client.Get("/api/v1/station", kPollLimit, kMaxAnswer);
        if (m_stopping) {
            break;
        }
        if (!answer.ok) {
            Unreachable(answer.error);
        } else if (answer.status == 401) {
            Unreachable("the station does not take the line's token");
        } else if (answer.status != 200) {
            Unreachable("the station answered " + std::to_string(answer.status));
        } else {
            const json tile = StationTile(json::parse(answer.body, nullptr, false));
            if (tile.is_null()) {
                Unreachable("the answer is not a station's");
            } else {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_reachable) {
                    m_since = NowIso();
                }
                m_reachable = true;
                m_answered = true;
                m_problem.clear();
                m_tile = tile;
                if (tile["station"].is_string() && !tile["station"].get<std::string>().empty()) {
                    m_recordName = tile["station"].get<std::string>();
                }
            }
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_dirty = false;
        // The next question: when an event tells of a change (not sooner than kChangeGap after
        // this one), else after kPollEvery.
        const auto next = asked + kPollEvery;
        m_wake.wait_until(lock, asked + kChangeGap, [this] { return m_stopping.load(); });
        m_wake.wait_until(lock, next, [this] { return m_stopping || m_dirty; });
    }
}

void CStationFollower::Follow() {
    CHttpClient client(m_entry.address, m_token, m_stopping);
    std::string lastId;
    while (!m_stopping) {
        std::string reason;
        if (client.OpenStream("/api/v1/events", lastId, kStreamOpen, reason)) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_streaming = true;
                // Whatever happened while it was closed is in the next answer.
                m_dirty = true;
            }
            m_wake.notify_all();
            std::string pending;
            std::string data;
            std::string id;
            while (!m_stopping && client.ReadStream(pending, kStreamQuiet, reason)) {
                bool changed = false;
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    std::string field = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (!field.empty() && field.back() == '\r') {
                        field.pop_back();
                    }
                    if (field.empty()) {
                        // The event is complete: a change unless it is a box's progress, which
                        // the clock's answers show often enough.
                        if (!data.empty()) {
                            const std::string name = EventName(data);
                            changed = changed || name != "progress";
                            if (!id.empty()) {
                                lastId = id;
                            }
                        }
                        data.clear();
                        id.clear();
                    } else if (field.compare(0, 5, "data:") == 0) {
                        data += field.substr(field.size() > 5 && field[5] == ' ' ? 6 : 5);
                    } else if (field.compare(0, 3, "id:") == 0) {
                        id = field.substr(field.size() > 3 && field[3] == ' ' ? 4 : 3);
                    }
                }
                if (pending.size() + data.size() > kMaxPending) {
                    reason = "the event stream sent an event too large";
                    client.Close();
                    break;
                }
                std::unique_lock<std::mutex> lock(m_mutex);
                if (changed && !m_dirty) {
                    m_dirty = true;
                    m_wake.notify_all();
                }
                Wait(lock, kStreamPace);
            }
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_streaming = false;
        Wait(lock, kStreamRetry);
    }
}

} // namespace line
