// Checks the seals of signed records: each record's place in its key's sequence (seq), its
// signature under the station's trusted key, and the station's last record against its head.
// Knows no face: it is given records and tells problems.
#pragma once

#include "record_seal.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace records {

struct CSealProblem {
    std::uint64_t line = 0; // 0: the file as a whole (a head)
    std::string station;
    std::string kind; // signature, untrusted-key, other-key, missing, out-of-order, head
    std::string text;
};

// A record's seal as a signed record carries it.
struct CSeal {
    std::string keyId;
    std::uint64_t seq = 0;
    std::string chain;
    std::string sig;
};

// Takes key_id, seq, chain and sig from a record; false when it has no seal (an unsigned
// record) or a seal that is not whole (then *damaged is set).
bool ReadSeal(const nlohmann::json& record, CSeal& seal, bool* damaged);

// Verifies signatures: given a key id and the station, whether `sig` is that key's signature of
// `chain`; Trusted says whether the key is known at all.
class CSealKeys {
public:
    virtual ~CSealKeys() = default;
    virtual bool Trusted(const std::string& keyId) const = 0;
    virtual bool Verify(const std::string& keyId, const std::string& chain,
                        const std::string& sig) const = 0;
};

// The last record of a station under one key in the files checked so far.
struct CSealEnd {
    std::string station;
    std::string keyId;
    std::uint64_t seq = 0;
    std::string chain;
    std::string file;
    std::uint64_t line = 0;
};

// One file's seals. Signatures are checked in windows of records: the last one of each window
// first; only when it fails are the others of the window checked, to name the first that does.
// A record's chain takes in every record of its station before it, so a good signature at the
// end of a window vouches for the window's content (the chains are checked apart).
class CSealChecker {
public:
    // keys: null when no keys are trusted (signatures are then not checked).
    CSealChecker(const CSealKeys* keys, std::vector<CSealProblem>& problems);
    ~CSealChecker();
    void Record(std::uint64_t line, const std::string& station, const CSeal& seal);
    // The file's end: the last windows are checked and the sequences' last gaps told.
    void End();
    std::uint64_t Signed() const { return m_signed; }
    // Records whose signature was vouched for by a trusted key (directly or by a later one).
    std::uint64_t Verified() const { return m_verified; }
    // Every station's key as the file ends it: its last record under each key.
    const std::map<std::pair<std::string, std::string>, CSealEnd>& Ends() const { return m_ends; }

private:
    struct CSequence;
    void Flush(CSequence& s, const std::string& station);
    void Problem(std::uint64_t line, const std::string& station, const char* kind,
                 const std::string& text);

    const CSealKeys* m_keys;
    std::vector<CSealProblem>& m_problems;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<CSequence>> m_sequences;
    std::map<std::string, std::string> m_stationKey; // the key a station's records began with
    std::map<std::pair<std::string, std::string>, CSealEnd> m_ends;
    std::uint64_t m_signed = 0;
    std::uint64_t m_verified = 0;
};

// Compares the stations' last records with their heads: what is missing at the end, a head
// behind the file, a last record that is not the head's. Only stations the files hold are
// compared. `source` names where the heads came from.
std::vector<CSealProblem>
CompareHeads(const std::vector<station::CStationHead>& heads,
             const std::map<std::pair<std::string, std::string>, CSealEnd>& ends,
             const std::vector<std::string>& stationsSeen);

// 4712 as "4,712".
std::string Grouped(std::uint64_t n);

} // namespace records
