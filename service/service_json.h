// What the service's answers say, as JSON (and the records as CSV): the one place that turns the
// core's snapshot, events and records into the API's words.
#pragma once
#include "station_core.h"

#include <nlohmann/json.hpp>

#include <string>

namespace service {

// "waiting", "sending", "ok", "port-lost", ... ("idle" for a row of a station not started).
std::string ChannelStateName(const station::CChannelSnapshot& channel,
                             station::StationState station);
nlohmann::json FileJson(const station::CFileFacts& facts);
// GET /api/v1/station; `seq` is the newest event the snapshot includes.
nlohmann::json StationJson(const station::CStationSnapshot& snapshot, std::uint64_t seq);
// One event as the event stream sends it.
nlohmann::json EventJson(const station::CStationEvent& event);
// The header line and one line per record of the CSV download.
std::string RecordsCsvHeader();
std::string RecordCsvLine(const nlohmann::json& record);

} // namespace service
