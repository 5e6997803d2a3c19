// A station's seal on its records: each record carries its key id, its number in the key's
// sequence and the key's signature of its chain; the station's head (its last record's number
// and chain) is kept outside the record file, so records cut off at the end show as well.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace station {

// Where a station's records stood after its last one: the key, that record's seq and chain.
struct CStationHead {
    std::string station;
    std::string keyId; // as KeyIdText gives it
    std::uint64_t seq = 0;
    std::string chain;
};

// The heads file in a station's state folder: one JSON object, {"heads": [...]}, one head per
// station name and key.
std::string HeadsFileText(const std::vector<CStationHead>& heads);
// False with `error` when the text is not such a file.
bool ParseHeads(const std::string& text, std::vector<CStationHead>& heads, std::string& error);
// Puts `head` in place of the head of the same station and key, or adds it.
void SetHead(std::vector<CStationHead>& heads, const CStationHead& head);
// The head of `station` under `keyId`; null when there is none.
const CStationHead* FindHead(const std::vector<CStationHead>& heads, const std::string& station,
                             const std::string& keyId);

// What a station signs its records with, given by the face that holds the key; the core knows
// no key and no file of it.
struct CRecordSigner {
    std::string keyId;         // KeyIdText of the station's key
    std::string publicKeyLine; // the public key's base64 line
    // The base64 signature of a record's chain.
    std::function<std::string(const std::string& chain)> sign;
    // Keeps the head on disk (and fsync'd) before the record it names is appended; false with
    // the reason.
    std::function<bool(const CStationHead& head, std::string& reason)> saveHead;
    // The heads found when the station started.
    std::vector<CStationHead> heads;
};

} // namespace station
