// --verify-records: every station's chain, file by file, in one pass over each file.
#include "records_verify.h"

#include "record_chain.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>

namespace cli {

namespace {

using nlohmann::json;
using station::CanonicalRecord;
using station::ChainOf;

// Recomputes the chain of each station's records and reports where a record does not fit. Check
// reads a file line by line, sorts out torn, foreign and unchained lines and hands the rest to
// CChainChecker in file order; this keeps one CStationChain per station, so stations may be mixed.
// A record that does not fit is held back until the station's next record shows what happened, so
// End must follow the last record, and the problems are sorted by line afterwards. VerifyRecords
// starts anew for each file and prints its CFileFindings as text or JSON.
struct CProblem {
    std::uint64_t line = 0;
    std::string station;
    std::string kind; // changed, inserted, out-of-order, broken
    std::string text;
};

// A record of a station that does not follow the chain before it: what it is comes out with the
// station's next record.
struct CSuspect {
    std::uint64_t line = 0;
    // Kept so that Record can test this text against a later record's chain without reading the
    // line again.
    std::string canonical;
    std::string chain;
};

struct CStationChain {
    std::string previous;       // the chain the next record must follow
    // One step back is enough to notice that the record accepted last was put in between.
    std::string beforePrevious; // the chain before that
    std::uint64_t previousLine = 0;
    // Accepted records only; 0 tells End that the suspect is the station's first record.
    std::uint64_t records = 0;
    std::optional<CSuspect> suspect;
};

struct CFileFindings {
    std::string path;
    std::string readError;
    std::uint64_t records = 0;
    std::uint64_t unchained = 0; // records without a chain (single runs, older versions)
    std::uint64_t skipped = 0;   // lines that are not records
    std::uint64_t tornLine = 0;  // the torn last line's number; 0: the file ends whole
    std::size_t tornBytes = 0;
    std::map<std::string, std::uint64_t> stations; // records per station
    std::vector<CProblem> problems;
};

class CChainChecker {
public:
    explicit CChainChecker(CFileFindings& findings) : m_findings(findings) {}

    // The caller must have checked that `chain` is a string. A record fits when ChainOf, given the
    // chain before it and its own text, yields the chain it carries. The cases below take A, B and
    // C as written in that order.
    void Record(std::uint64_t line, const std::string& name, const json& record) {
        CStationChain& st = m_chains[name];
        const std::string chain = record["chain"].get<std::string>();
        const std::string canonical = CanonicalRecord(record);
        const std::string own = ChainOf(st.previous, canonical);
        if (st.suspect) {
            const CSuspect s = *st.suspect;
            st.suspect.reset();
            // A, changed B, C: B failed against A, but C fits the chain B carries. B is told and
            // the check goes on from C.
            if (ChainOf(s.chain, canonical) == chain) {
                // This record follows the suspect's chain: the chain is the writer's, its text
                // is not, or the suspect's own predecessor has gone.
                Problem(s.line, name, "changed",
                        "its content does not give its chain: changed, or a record of this "
                        "station before it was removed");
                Accept(st, line, s.chain, chain);
                return;
            }
            // A, C, B: C was held back, B fits A and C fits B. Both are accepted in chain order,
            // so the next record is checked against C.
            if (own == chain && ChainOf(chain, s.canonical) == s.chain) {
                Problem(s.line, name, "out-of-order",
                        "out of order: it belongs after line " + std::to_string(line));
                Accept(st, line, st.previous, chain);
                Accept(st, s.line, chain, s.chain);
                return;
            }
            // A, X, B with a chain in X that does not fit A: B follows A as if X were not there,
            // and X is dropped.
            if (own == chain) {
                Problem(s.line, name, "inserted",
                        "inserted: not part of the chain (the next record follows the one "
                        "before it)");
                Accept(st, line, st.previous, chain);
                return;
            }
            // Nothing explains the suspect. This record has already failed against both chains
            // that the tests below will use, so it becomes the next suspect itself.
            Problem(s.line, name, "broken", "does not follow the record before it");
            // Checked on from the suspect: one break is not told again for every later record.
            Accept(st, s.line, st.previous, s.chain);
        }
        // Computed again, since accepting a suspect above has moved st.previous.
        if (ChainOf(st.previous, canonical) == chain) {
            Accept(st, line, st.previous, chain);
            return;
        }
        // A, X, B where X does fit A: X was accepted, and only B, which also fits A, gives it
        // away. Without an accepted record there is no earlier chain to try.
        if (st.records > 0 && ChainOf(st.beforePrevious, canonical) == chain) {
            // Follows the record before the previous one: that one was put in, chain and all.
            Problem(st.previousLine, name, "inserted",
                    "inserted: the next record of this station follows the one before it");
            Accept(st, line, st.beforePrevious, chain);
            return;
        }
        st.suspect = CSuspect{line, canonical, chain};
    }

    // The file's end: a suspect without a later record is told as it is.
    void End() {
        for (auto& [name, st] : m_chains) {
            if (st.suspect) {
                Problem(st.suspect->line, name, "broken",
                        st.records == 0 ? "the station's first record here does not start a chain"
                                        : "does not follow the record before it (changed, or a "
                                          "record of this station removed or inserted)");
            }
        }
    }

private:
    void Accept(CStationChain& st, std::uint64_t line, const std::string& before,
                const std::string& chain) {
        // This must come first: `before` can be a reference to st.previous, which the next line
        // overwrites.
        st.beforePrevious = before;
        st.previous = chain;
        st.previousLine = line;
        ++st.records;
    }

    void Problem(std::uint64_t line, const std::string& name, const char* kind,
                 const std::string& text) {
        m_findings.problems.push_back({line, name, kind, text});
    }

    CFileFindings& m_findings;
    std::map<std::string, CStationChain> m_chains;
};

CFileFindings Check(const std::string& path) {
    CFileFindings findings;
    findings.path = path;
    station::CLineReader reader;
    if (!reader.Open(path, findings.readError)) {
        return findings;
    }
    CChainChecker checker(findings);
    std::string_view text;
    bool torn = false;
    while (reader.Next(text, &torn)) {
        if (torn) {
            // A write cut short at the file's end is not a record, whatever it holds.
            findings.tornLine = reader.LineNumber();
            findings.tornBytes = text.size();
            break;
        }
        // The last argument turns exceptions off: broken JSON gives a discarded value, which is no
        // object and is counted as skipped.
        const json record = json::parse(text, nullptr, false);
        if (!record.is_object() || !record.contains("id") || !record.contains("outcome")) {
            ++findings.skipped;
            continue;
        }
        ++findings.records;
        // Not a problem in itself: the record is counted, but neither checked nor able to make
        // Holds false.
        if (!record.contains("chain") || !record["chain"].is_string()) {
            ++findings.unchained;
            continue;
        }
        const std::string name = record.contains("station") && record["station"].is_string()
                                     ? record["station"].get<std::string>()
                                     : std::string();
        ++findings.stations[name];
        checker.Record(reader.LineNumber(), name, record);
    }
    // Problems found before the error are kept: JSON lists them, PrintText gives the error alone.
    if (reader.Failed()) {
        findings.readError = "read error";
    }
    // Before the sort, since it can add problems for earlier lines.
    checker.End();
    std::stable_sort(findings.problems.begin(), findings.problems.end(),
                     [](const CProblem& a, const CProblem& b) { return a.line < b.line; });
    return findings;
}

bool Holds(const CFileFindings& f) {
    // Torn, skipped and unchained lines do not count against a file; only a read error or a
    // problem does.
    return f.readError.empty() && f.problems.empty();
}

void PrintText(const CFileFindings& f, std::FILE* out) {
    const char* path = f.path.c_str();
    if (!f.readError.empty()) {
        std::fprintf(out, "%s: cannot be read: %s\n", path, f.readError.c_str());
        return;
    }
    for (const CProblem& p : f.problems) {
        std::fprintf(out, "%s:%llu: station %s: %s\n", path,
                     static_cast<unsigned long long>(p.line),
                     p.station.empty() ? "(unnamed)" : p.station.c_str(), p.text.c_str());
    }
    if (f.tornLine != 0) {
        std::fprintf(out, "%s:%llu: the last line is torn (%zu bytes, a write cut short)\n", path,
                     static_cast<unsigned long long>(f.tornLine), f.tornBytes);
    }
    std::string stations;
    for (const auto& [name, n] : f.stations) {
        stations += (stations.empty() ? "" : ", ") + (name.empty() ? "(unnamed)" : name) + " " +
                    std::to_string(n);
    }
    std::fprintf(out, "%s: %llu records", path, static_cast<unsigned long long>(f.records));
    if (!stations.empty()) {
        std::fprintf(out, " (chained: %s)", stations.c_str());
    }
    if (f.unchained > 0) {
        std::fprintf(out, ", %llu without a chain", static_cast<unsigned long long>(f.unchained));
    }
    if (f.skipped > 0) {
        std::fprintf(out, ", %llu %s not records skipped",
                     static_cast<unsigned long long>(f.skipped), f.skipped == 1 ? "line" : "lines");
    }
    // The temporary string lives until fprintf returns, so its c_str() stays valid for the call.
    std::fprintf(out, ": %s\n",
                 f.problems.empty() ? "every chain holds"
                                    : ("chain broken (" + std::to_string(f.problems.size()) +
                                       (f.problems.size() == 1 ? " problem)" : " problems)"))
                                          .c_str());
}

json Json(const CFileFindings& f) {
    // Made an array at once, so that a file without problems prints [] and not null.
    json problems = json::array();
    for (const CProblem& p : f.problems) {
        problems.push_back(
            {{"line", p.line}, {"station", p.station}, {"problem", p.kind}, {"text", p.text}});
    }
    return {{"file", f.path},
            {"ok", Holds(f)},
            {"error", f.readError.empty() ? json() : json(f.readError)},
            {"records", f.records},
            {"stations", f.stations},
            {"unchained", f.unchained},
            {"skipped", f.skipped},
            {"torn_last_line",
             f.tornLine == 0 ? json() : json{{"line", f.tornLine}, {"bytes", f.tornBytes}}},
            {"problems", problems}};
}

} // namespace

// Returns 0 when every file holds and 1 otherwise; a bad file does not stop the ones after it.
// Text is printed file by file, JSON as one document at the end.
int VerifyRecords(const std::vector<std::string>& files, bool asJson, std::FILE* out) {
    bool all = true;
    json results = json::array();
    for (const std::string& path : files) {
        const CFileFindings findings = Check(path);
        all = all && Holds(findings);
        if (asJson) {
            results.push_back(Json(findings));
        } else {
            PrintText(findings, out);
        }
    }
    if (asJson) {
        std::fprintf(out, "%s\n", json{{"ok", all}, {"files", results}}.dump().c_str());
    }
    return all ? 0 : 1;
}

} // namespace cli
