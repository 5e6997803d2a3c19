// Reading the console station's --json output in tests: its lines are JSON objects whose keys
// (seq, time, ...) tests do not spell out.
#pragma once

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

// Every line of `output` that is a JSON object with the event name `event`, in order.
inline std::vector<nlohmann::json> StationEvents(const std::string& output,
                                                 const std::string& event) {
    std::vector<nlohmann::json> events;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
        if (e.is_object() && e.value("event", "") == event) {
            events.push_back(std::move(e));
        }
    }
    return events;
}

// How often the station told `status` for `port`.
inline int StatusCount(const std::string& output, const std::string& port,
                       const std::string& status) {
    int n = 0;
    for (const nlohmann::json& e : StationEvents(output, "status")) {
        if (e.value("port", nlohmann::json()) == port && e.value("status", "") == status) {
            ++n;
        }
    }
    return n;
}
