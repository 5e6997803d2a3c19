// One station as the line sees it: its answer to GET /api/v1/station, taken again whenever its
// event stream tells of a change and at least every 1.5 s, so that a station that stops
// answering is known within a few seconds. Only GETs: the line never changes a station.
#pragma once

#include "line_config.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace line {

// The fields of a station's answer that a tile shows, each checked for its type and size:
// whatever a station sends, nothing else reaches the page. Null when it is not a station's answer.
nlohmann::json StationTile(const nlohmann::json& answer);

class CStationFollower {
public:
    // token: the station's (empty: none).
    CStationFollower(CStationEntry entry, std::string token);
    ~CStationFollower();
    CStationFollower(const CStationFollower&) = delete;
    CStationFollower& operator=(const CStationFollower&) = delete;

    void Start();
    // Asks the threads to end (at once) and waits for them.
    void Stop();

    const CStationEntry& Entry() const { return m_entry; }
    // The station's name in its records: the one it last told, else the configured one.
    std::string RecordName() const;
    // {"name", "url", "reachable", "problem", "since", "station": tile or null, "stream"}.
    nlohmann::json View() const;

private:
    void Poll();
    void Follow();
    void Wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds time);
    void Unreachable(const std::string& why);

    const CStationEntry m_entry;
    const std::string m_token;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_dirty = false;     // an event told of a change (m_mutex)
    nlohmann::json m_tile;    // the last good answer's tile (m_mutex)
    std::string m_recordName; // (m_mutex)
    bool m_reachable = false; // (m_mutex)
    bool m_answered = false;  // it has answered at least once (m_mutex)
    std::string m_problem;    // why it is not reachable (m_mutex)
    std::string m_since;      // when it became reachable or not (m_mutex)
    bool m_streaming = false; // its event stream is open (m_mutex)
    std::thread m_poller;
    std::thread m_follower;
};

} // namespace line
