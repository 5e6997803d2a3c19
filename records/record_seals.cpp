// The seals of signed records: sequences, signatures in windows, heads.
#include "record_seals.h"

#include <algorithm>

namespace records {

namespace {

// Records per signature window: the last one's signature is checked for all of them. A window
// is small enough to keep (some 40 KB) and to check one by one when its last one fails.
constexpr std::size_t kWindow = 256;

// The verb agrees with the count, and callers go on with "missing": 5 to 5 gives "record 5 is", 5
// to 7 gives "records 5–7 are".
std::string Range(std::uint64_t from, std::uint64_t to) {
    return from == to ? "record " + Grouped(from) + " is"
                      : "records " + Grouped(from) + "\u2013" + Grouped(to) + " are";
}

} // namespace

std::string Grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // Goes from the right, so a comma put in never shifts a place still to come: 1234567 becomes
    // 1234,567 at 7, then 1,234,567 at 4, and stops at 1.
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

// `seal` is written only when the whole seal is there; `damaged` must not be null, as it is set on
// every call.
bool ReadSeal(const nlohmann::json& record, CSeal& seal, bool* damaged) {
    *damaged = false;
    // A chain alone makes no seal: a record with a chain but no sig, seq or key_id counts as
    // unsigned.
    const bool any = record.contains("sig") || record.contains("seq") || record.contains("key_id");
    if (!any) {
        return false;
    }
    const auto text = [&record](const char* name) {
        return record.contains(name) && record[name].is_string();
    };
    // Sequences start at 1, and CSequence::last uses 0 for "no record yet", so a seq of 0 must not
    // get through.
    if (!text("sig") || !text("key_id") || !text("chain") || !record.contains("seq") ||
        !record["seq"].is_number_unsigned() || record["seq"].get<std::uint64_t>() == 0) {
        *damaged = true;
        return false;
    }
    seal.keyId = record["key_id"].get<std::string>();
    seal.seq = record["seq"].get<std::uint64_t>();
    seal.chain = record["chain"].get<std::string>();
    seal.sig = record["sig"].get<std::string>();
    return true;
}

// What is remembered of one station's records under one key. Its size is bounded by the signature
// window, not by the number of records.
struct CSealChecker::CSequence {
    struct CEntry {
        std::uint64_t line;
        std::string chain;
        std::string sig;
    };
    std::string keyId;
    std::uint64_t last = 0; // the highest seq so far
    std::uint64_t lastLine = 0;
    // Only one gap is held open; when a later one is found, the earlier is told and replaced.
    bool gap = false; // seqs gapFrom..gapTo not seen (yet) before gapLine
    std::uint64_t gapFrom = 0;
    std::uint64_t gapTo = 0;
    std::uint64_t gapLine = 0;
    std::vector<CEntry> window;
    bool failing = false; // a bad signature was told; told again only after a good one
    bool untrustedTold = false;
};

// The keys are not owned and the problems are held by reference, so both must outlive the checker.
CSealChecker::CSealChecker(const CSealKeys* keys, std::vector<CSealProblem>& problems)
    : m_keys(keys), m_problems(problems) {}

// Defined here, where CSequence is complete, because the map's unique_ptrs need its full type to
// delete it.
CSealChecker::~CSealChecker() = default;

void CSealChecker::Problem(std::uint64_t line, const std::string& station, const char* kind,
                           const std::string& text) {
    m_problems.push_back({line, station, kind, text});
}

// Checks the key, then the place in the sequence, then queues the signature. Signature problems
// are told when a window is flushed, so problems do not come in strict line order.
void CSealChecker::Record(std::uint64_t line, const std::string& station, const CSeal& seal) {
    ++m_signed;
    const std::string& name = station.empty() ? std::string("(unnamed)") : station;
    // A station signs with one key; another key starts its own sequence at 1 (a new key).
    auto known = m_stationKey.find(station);
    // A record with seq 1 makes its key the station's key from here on. A record by another key
    // with a higher seq is told, and the station's key stays as it was.
    if (known == m_stationKey.end() || seal.seq == 1) {
        m_stationKey[station] = seal.keyId;
    } else if (known->second != seal.keyId) {
        Problem(line, station, "other-key",
                "signed by key " + seal.keyId + ", not by " + name + "'s key " + known->second +
                    " that its records before it carry");
    }
    // Keyed by station and key, so the numbers of a station's old and new key are never compared
    // with each other.
    auto& slot = m_sequences[{station, seal.keyId}];
    if (!slot) {
        slot = std::make_unique<CSequence>();
        slot->keyId = seal.keyId;
    }
    CSequence& s = *slot;
    // The first record seen may have any seq: records that begin at 4,000 do not count 1 to 3,999
    // as missing.
    if (s.last != 0 && seal.seq != s.last + 1) {
        if (seal.seq > s.last + 1) {
            if (s.gap) {
                Problem(s.gapLine, station, "missing",
                        name + ": " + Range(s.gapFrom, s.gapTo) + " missing before this line");
            }
            // The gap is held rather than told at once, since its records may still come later.
            // After 5, a 9 opens the gap 6 to 8.
            s.gap = true;
            s.gapFrom = s.last + 1;
            s.gapTo = seal.seq - 1;
            s.gapLine = line;
        } else {
            const bool filled = s.gap && seal.seq >= s.gapFrom && seal.seq <= s.gapTo;
            // A late record at either end narrows the gap. With 6 to 8 open, 6 leaves 7 to 8, then
            // 8 leaves 7 to 7, and 7 empties it, so that nothing is told as missing.
            if (filled && seal.seq == s.gapFrom) {
                ++s.gapFrom;
            } else if (filled && seal.seq == s.gapTo) {
                --s.gapTo;
            }
            if (s.gap && s.gapFrom > s.gapTo) {
                s.gap = false;
            }
            Problem(line, station, filled ? "out-of-order" : "repeated",
                    filled ? name + ": record " + Grouped(seal.seq) + " is out of order (after " +
                                 Grouped(s.last) + ")"
                           : name + ": record " + Grouped(seal.seq) + " comes again (after " +
                                 Grouped(s.last) + ")");
        }
    }
    // Only a higher seq moves the end, so a late or repeated record never becomes the one compared
    // with the head.
    if (seal.seq > s.last) {
        s.last = seal.seq;
        s.lastLine = line;
        CSealEnd& end = m_ends[{station, seal.keyId}];
        // The file's name stays empty, as the checker is not told it; CompareHeads prints that
        // field.
        end = {station, seal.keyId, seal.seq, seal.chain, std::string(), line};
    }
    if (m_keys == nullptr) {
        return;
    }
    if (!m_keys->Trusted(seal.keyId)) {
        // Told once for each sequence, not for each record. These records never enter a window, so
        // they do not count as verified.
        if (!s.untrustedTold) {
            s.untrustedTold = true;
            Problem(line, station, "untrusted-key",
                    name + "'s record is signed by key " + seal.keyId +
                        ", which is not among the trusted keys");
        }
        return;
    }
    s.window.push_back({line, seal.chain, seal.sig});
    if (s.window.size() >= kWindow) {
        Flush(s, station);
    }
}

// Needs m_keys, which both callers check first. Leaves the window empty either way, so no record
// is counted twice.
void CSealChecker::Flush(CSequence& s, const std::string& station) {
    if (s.window.empty()) {
        return;
    }
    // One check can count 256 records as verified. It also ends a failing run, so the next bad
    // signature is told again.
    if (m_keys->Verify(s.keyId, s.window.back().chain, s.window.back().sig)) {
        m_verified += s.window.size();
        s.failing = false;
        s.window.clear();
        return;
    }
    for (const CSequence::CEntry& e : s.window) {
        if (m_keys->Verify(s.keyId, e.chain, e.sig)) {
            ++m_verified;
            s.failing = false;
            continue;
        }
        // Only the first of a run of bad signatures is told: with 10 and 11 bad, 12 good and 13
        // bad, 10 and 13 are. The flag is kept in the sequence, so a run that goes on into the
        // next window is not told anew.
        if (!s.failing) {
            s.failing = true;
            const std::string name = station.empty() ? std::string("(unnamed)") : station;
            // This is the station's key at the time of the flush, which may be newer than the
            // record's; the text then names the record's own key instead.
            const auto own = m_stationKey.find(station);
            Problem(e.line, station, "signature",
                    own != m_stationKey.end() && own->second == s.keyId
                        ? "signature does not match station " + name + "'s key " + s.keyId
                        : "signature does not match the key it names, " + s.keyId + " (station " +
                              name + ")");
        }
    }
    s.window.clear();
}

// Must be called after the last record, or the signatures of a window not yet full stay unchecked
// and an open gap untold. Windows and gaps are cleared, so a second call tells nothing again.
void CSealChecker::End() {
    for (auto& [id, s] : m_sequences) {
        if (m_keys != nullptr) {
            Flush(*s, id.first);
        }
        if (s->gap) {
            Problem(s->gapLine, id.first, "missing",
                    (id.first.empty() ? std::string("(unnamed)") : id.first) + ": " +
                        Range(s->gapFrom, s->gapTo) + " missing before this line");
            s->gap = false;
        }
    }
}

std::vector<CSealProblem>
CompareHeads(const std::vector<station::CStationHead>& heads,
             const std::map<std::pair<std::string, std::string>, CSealEnd>& ends,
             const std::vector<std::string>& stationsSeen) {
    std::vector<CSealProblem> problems;
    for (const station::CStationHead& head : heads) {
        // A station without records in these files is passed over; otherwise all its records would
        // be told as missing.
        if (std::find(stationsSeen.begin(), stationsSeen.end(), head.station) ==
            stationsSeen.end()) {
            continue;
        }
        const std::string& name = head.station;
        const std::string headText = "the station's head is " + Grouped(head.seq);
        const auto found = ends.find({head.station, head.keyId});
        // No record under the head's key counts as 0, so a head at 3 tells records 1 to 3 as
        // missing.
        const std::uint64_t last = found == ends.end() ? 0 : found->second.seq;
        if (last < head.seq) {
            std::string text =
                name + ": " + Range(last + 1, head.seq) + " missing at the end (" + headText;
            if (last + 1 == head.seq) {
                // The head is kept before its record: a crash between the two leaves this too.
                text += "; a crash between keeping the head and writing the record leaves the "
                        "same";
            }
            problems.push_back({0, name, "missing-at-end", text + ")"});
        } else if (found == ends.end()) {
            // A head of no record (seq 0) names nothing to compare.
            continue;
        } else if (last > head.seq) {
            // `found` points to a record here, as the branch before has taken the case of none.
            problems.push_back(
                {0, name, "head-behind",
                 name + ": the records go on past the station's head (" + Grouped(head.seq) +
                     "; the last record is " + Grouped(last) + ", " + found->second.file + ":" +
                     std::to_string(found->second.line) +
                     "): the head is stale, or these records are not the station's"});
        } else if (found->second.chain != head.chain) {
            // The numbers agree but the chains do not, so the last record or one before it differs
            // from what the head was kept for.
            problems.push_back({0, name, "head-differs",
                                name + ": the last record (" + Grouped(last) + ", " +
                                    found->second.file + ":" + std::to_string(found->second.line) +
                                    ") is not the one the station's head names (the chains "
                                    "differ)"});
        }
    }
    return problems;
}

} // namespace records
