// The heads file of a station's state folder.
#include "record_seal.h"

#include <nlohmann/json.hpp>

namespace station {

// Collects the heads in an array before wrapping it, so an empty vector still gives a "heads"
// array, which ParseHeads accepts.
std::string HeadsFileText(const std::vector<CStationHead>& heads) {
    nlohmann::json list = nlohmann::json::array();
    for (const CStationHead& h : heads) {
        list.push_back(
            {{"station", h.station}, {"key_id", h.keyId}, {"seq", h.seq}, {"chain", h.chain}});
    }
    // A strict dump throws on a string that is not valid UTF-8; with replace such bytes become
    // U+FFFD and the text is still made.
    return nlohmann::json{{"heads", list}}.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace) +
           "\n";
}

// With exceptions off, text that is no JSON parses to a discarded value, which is no object and so
// fails the first check.
bool ParseHeads(const std::string& text, std::vector<CStationHead>& heads, std::string& error) {
    heads.clear();
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("heads") || !j["heads"].is_array()) {
        error = "not a heads file (a JSON object with \"heads\")";
        return false;
    }
    for (const nlohmann::json& h : j["heads"]) {
        // Types are checked before get, which throws on a wrong one. A negative or fractional seq
        // is refused; 0 passes.
        if (!h.is_object() || !h.contains("station") || !h["station"].is_string() ||
            !h.contains("key_id") || !h["key_id"].is_string() || !h.contains("seq") ||
            !h["seq"].is_number_unsigned() || !h.contains("chain") || !h["chain"].is_string()) {
            // All or nothing: the heads read before the bad one are dropped too.
            heads.clear();
            error = "a head without its station, key_id, seq and chain";
            return false;
        }
        heads.push_back({h["station"].get<std::string>(), h["key_id"].get<std::string>(),
                         h["seq"].get<std::uint64_t>(), h["chain"].get<std::string>()});
    }
    return true;
}

void SetHead(std::vector<CStationHead>& heads, const CStationHead& head) {
    for (CStationHead& h : heads) {
        if (h.station == head.station && h.keyId == head.keyId) {
            h = head;
            return;
        }
    }
    heads.push_back(head);
}

// The pointer is into `heads`, so a SetHead that adds a head may leave it dangling.
const CStationHead* FindHead(const std::vector<CStationHead>& heads, const std::string& station,
                             const std::string& keyId) {
    for (const CStationHead& h : heads) {
        if (h.station == station && h.keyId == keyId) {
            return &h;
        }
    }
    return nullptr;
}

} // namespace station
