// --verify-records: every station's chain, file by file, in one pass over each file.
#include "records_verify.h"

#include "record_chain.h"
#include "record_keys.h"
#include "record_lines.h"
#include "record_seals.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

namespace cli {

namespace {

using nlohmann::json;
using station::ChainOf;

// One finding in a file. The chain checker, a damaged seal and the seal checker all fill this same
// type, so that Check can sort them into one list by line.
struct CProblem {
    std::uint64_t line = 0;
    std::string station;
    std::string kind; // changed, inserted, out-of-order, broken; a seal's (record_seals.h)
    std::string text;
    // PrintText leaves out its own "station ...:" prefix when this is set, so the name is not
    // printed twice.
    bool named = false; // the text names its station itself
};

// A record of a station that does not follow the chain before it: what it is comes out with the
// station's next record.
struct CSuspect {
    // Kept until the station's next record: the line for the message, the text and chain to test
    // that record against.
    std::uint64_t line = 0;
    std::string canonical;
    std::string chain;
};

// Starts with empty strings, so a station's first record in a file has to chain from the empty
// string.
struct CStationChain {
    std::string previous;       // the chain the next record must follow
    std::string beforePrevious; // the chain before that
    // Zero until a record is accepted; the line blamed when that record turns out to be the
    // inserted one.
    std::uint64_t previousLine = 0;
    std::uint64_t records = 0;
    std::optional<CSuspect> suspect;
};

// Everything PrintText and Json need about one file. The record count includes the unchained ones
// but not the skipped lines.
struct CFileFindings {
    std::string path;
    std::string readError;
    std::uint64_t records = 0;
    std::uint64_t unchained = 0; // records without a chain (single runs, older versions)
    std::uint64_t skipped = 0;   // lines that are not records
    std::uint64_t tornLine = 0;  // the torn last line's number; 0: the file ends whole
    std::size_t tornBytes = 0;
    std::map<std::string, std::uint64_t> stations; // records per station
    std::uint64_t sealed = 0;                      // chained records with key_id, seq and sig
    std::uint64_t verified = 0;                    // ... whose signature a trusted key vouches for
    std::uint64_t unsealed = 0; // chained records without them (an earlier release)
    std::map<std::pair<std::string, std::string>, records::CSealEnd> ends;
    std::vector<CProblem> problems;
};

// Follows each station's chain with one record of delay: a record that does not fit is held as a
// suspect, and the station's next record decides what to call it. Record must see the lines in
// file order, and End must follow the last one.
class CChainChecker {
public:
    explicit CChainChecker(CFileFindings& findings) : m_findings(findings) {}

    void Record(const records::CParsedLine& parsed) {
        const std::uint64_t line = parsed.number;
        const std::string& name = parsed.station;
        const std::string& chain = parsed.chain;
        const std::string& canonical = parsed.canonical;
        CStationChain& st = m_chains[name];
        // The reader may already have hashed this record after some chain. That result is reused
        // only if the chain was this station's current one; otherwise the hash is computed here.
        const std::string own = !parsed.hashed.empty() && parsed.hashedAfter == st.previous
                                    ? parsed.hashed
                                    : ChainOf(st.previous, canonical);
        if (st.suspect) {
            // Copied before the reset, which destroys the stored suspect; the tests below still
            // need its text, chain and line.
            const CSuspect s = *st.suspect;
            st.suspect.reset();
            if (ChainOf(s.chain, canonical) == chain) {
                // This record follows the suspect's chain: the chain is the writer's, its text
                // is not, or the suspect's own predecessor has gone.
                Problem(s.line, name, "changed",
                        "its content does not give its chain: changed, or a record of this "
                        "station before it was removed");
                // The suspect's chain becomes the one before the previous, so checking goes on
                // along the written chain and one changed record gives one problem.
                Accept(st, line, s.chain, chain);
                return;
            }
            // Tested before "inserted", whose condition is also true here: the extra test is that
            // the suspect follows this record.
            if (own == chain && ChainOf(chain, s.canonical) == s.chain) {
                Problem(s.line, name, "out-of-order",
                        "out of order: it belongs after line " + std::to_string(line));
                // Accepted in chain order, not file order: this record first, then the suspect,
                // whose chain the next record must follow.
                Accept(st, line, st.previous, chain);
                Accept(st, s.line, chain, s.chain);
                return;
            }
            if (own == chain) {
                Problem(s.line, name, "inserted",
                        "inserted: not part of the chain (the next record follows the one "
                        "before it)");
                // The suspect is dropped and leaves no trace in the chain; this record takes the
                // place right after the last accepted one.
                Accept(st, line, st.previous, chain);
                return;
            }
            Problem(s.line, name, "broken", "does not follow the record before it");
            // Checked on from the suspect: one break is not told again for every later record.
            Accept(st, s.line, st.previous, s.chain);
        }
        // The ordinary case. After a "broken" verdict the value of own still belongs to the chain
        // before the suspect, which was already found not to match, so this record goes on to
        // become the next suspect.
        if (own == chain) {
            Accept(st, line, st.previous, chain);
            return;
        }
        if (st.records > 0 && ChainOf(st.beforePrevious, canonical) == chain) {
            // Follows the record before the previous one: that one was put in, chain and all.
            Problem(st.previousLine, name, "inserted",
                    "inserted: the next record of this station follows the one before it");
            // Steps back over the inserted record: the chain before the previous one stays, and
            // this record becomes the previous.
            Accept(st, line, st.beforePrevious, chain);
            return;
        }
        st.suspect = CSuspect{line, canonical, chain};
    }

    // The file's end: a suspect without a later record is told as it is.
    void End() {
        for (auto& [name, st] : m_chains) {
            if (st.suspect) {
                // With no accepted record, the suspect is the station's sole record in the file,
                // as a second one would have led to something being accepted.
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
        // This assignment must come first: callers pass st.previous itself as before, by
        // reference, and the next line overwrites it.
        st.beforePrevious = before;
        st.previous = chain;
        st.previousLine = line;
        ++st.records;
    }

    void Problem(std::uint64_t line, const std::string& name, const char* kind,
                 const std::string& text) {
        m_findings.problems.push_back({line, name, kind, text});
    }

    // Held by reference, so the findings must outlive the checker; in Check both are locals and
    // the findings are declared first.
    CFileFindings& m_findings;
    std::map<std::string, CStationChain> m_chains;
};

// Each call uses new checkers, so a station's chain starts afresh in every file. The keys are null
// when no trusted keys were given.
CFileFindings Check(const std::string& path, const records::CSealKeys* keys) {
    CFileFindings findings;
    findings.path = path;
    CChainChecker checker(findings);
    std::vector<records::CSealProblem> sealProblems;
    records::CSealChecker seals(keys, sealProblems);
    records::CReadEnd readEnd;
    const bool opened = records::ReadRecordLines(
        path,
        [&](const records::CParsedLine& line) {
            using Kind = records::CParsedLine::Kind;
            // A line that is not a record, or a record without a chain, is counted and goes no
            // further, so it does not disturb the chain around it.
            if (line.kind == Kind::NotRecord) {
                ++findings.skipped;
                return;
            }
            ++findings.records;
            if (line.kind == Kind::Unchained) {
                ++findings.unchained;
                return;
            }
            ++findings.stations[line.station];
            checker.Record(line);
            // The chain is checked whatever the seal looks like. A damaged seal becomes a problem
            // and is counted neither as signed nor as unsigned.
            if (line.sealed) {
                seals.Record(line.number, line.station, line.seal);
            } else if (line.damaged) {
                findings.problems.push_back({line.number, line.station, "damaged-seal",
                                             "its key_id, seq or sig is missing or not of its kind",
                                             false});
            } else {
                ++findings.unsealed;
            }
        },
        readEnd);
    findings.readError = readEnd.error;
    findings.tornLine = readEnd.tornLine;
    findings.tornBytes = readEnd.tornBytes;
    // Without an opened file there is nothing to finish; the read error alone makes Holds false.
    if (!opened) {
        return findings;
    }
    // Both checkers are closed before the problems are gathered and sorted, since the last
    // suspects are reported only at this point.
    checker.End();
    seals.End();
    findings.sealed = seals.Signed();
    findings.verified = seals.Verified();
    findings.ends = seals.Ends();
    // The path is added here so that it stays with each end once the ends of several files are
    // merged.
    for (auto& [id, end] : findings.ends) {
        end.file = path;
    }
    for (const records::CSealProblem& p : sealProblems) {
        findings.problems.push_back({p.line, p.station, p.kind, p.text, true});
    }
    std::stable_sort(findings.problems.begin(), findings.problems.end(),
                     [](const CProblem& a, const CProblem& b) { return a.line < b.line; });
    return findings;
}

// Decides both the "ok" value and the exit code. Torn last lines, skipped lines, and unchained or
// unsigned records do not count against a file, and one without records holds.
bool Holds(const CFileFindings& f) {
    return f.readError.empty() && f.problems.empty();
}

// What a file's check found, in words: only what was checked is said to hold.
std::string Verdict(const CFileFindings& f, bool keys) {
    // The order of the tests matters: problems outrank everything, and a file without chained
    // records must not be told that its chains are unbroken.
    if (!f.problems.empty()) {
        return "not intact (" + std::to_string(f.problems.size()) +
               (f.problems.size() == 1 ? " problem)" : " problems)");
    }
    if (f.stations.empty()) {
        return "no chained records to check";
    }
    if (!keys) {
        return "the chains are unbroken, but only the chains were checked (anyone can recompute "
               "a chain; --trusted-keys checks the stations' signatures)";
    }
    std::string verdict = "every chain holds";
    // Signatures are mentioned only if there were some, so a file of unsigned records gets no
    // claim about keys.
    if (f.sealed > 0) {
        verdict += " and every signed record is signed by its station's trusted key";
    }
    if (f.unsealed > 0) {
        verdict += "; " + std::to_string(f.unsealed) +
                   " unsigned records (an earlier release) were checked by their chain only";
    }
    return verdict;
}

// Prints one line for each problem, then a torn line if there is one, then a single summary line.
// An unreadable file gets just its error, as its counts would mean nothing.
void PrintText(const CFileFindings& f, bool keys, std::FILE* out) {
    const char* path = f.path.c_str();
    if (!f.readError.empty()) {
        std::fprintf(out, "%s: cannot be read: %s\n", path, f.readError.c_str());
        return;
    }
    for (const CProblem& p : f.problems) {
        if (p.named) {
            std::fprintf(out, "%s:%llu: %s\n", path, static_cast<unsigned long long>(p.line),
                         p.text.c_str());
            continue;
        }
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
        // Builds a list such as "A 6, B 2", in the map's order of names. The choice between the
        // placeholder and the name gives a std::string, which makes the joining with + valid.
        stations += (stations.empty() ? "" : ", ") + (name.empty() ? "(unnamed)" : name) + " " +
                    std::to_string(n);
    }
    // The summary is written in pieces and zero counts are left out. Ten records may read as "10
    // records (chained: A 6, B 2), 2 without a chain, 5 signed, 3 chained but unsigned": 8 chained
    // and 2 not make 10, and 5 and 3 make the 8.
    std::fprintf(out, "%s: %llu records", path, static_cast<unsigned long long>(f.records));
    if (!stations.empty()) {
        std::fprintf(out, " (chained: %s)", stations.c_str());
    }
    if (f.unchained > 0) {
        std::fprintf(out, ", %llu without a chain", static_cast<unsigned long long>(f.unchained));
    }
    if (f.sealed > 0) {
        std::fprintf(out, ", %llu signed", static_cast<unsigned long long>(f.sealed));
    }
    if (f.unsealed > 0) {
        std::fprintf(out, ", %llu chained but unsigned (an earlier release)",
                     static_cast<unsigned long long>(f.unsealed));
    }
    if (f.skipped > 0) {
        std::fprintf(out, ", %llu %s not records skipped",
                     static_cast<unsigned long long>(f.skipped), f.skipped == 1 ? "line" : "lines");
    }
    std::fprintf(out, ": %s\n", Verdict(f, keys).c_str());
}

json Json(const CFileFindings& f, bool keys) {
    // Made an array from the start, so that no problems gives [] and not null.
    json problems = json::array();
    for (const CProblem& p : f.problems) {
        problems.push_back(
            {{"line", p.line}, {"station", p.station}, {"problem", p.kind}, {"text", p.text}});
    }
    // A missing error or torn line is written as null, so every key is present for each file. An
    // empty station name stays empty here, unlike in the text output.
    return {{"file", f.path},
            {"ok", Holds(f)},
            {"error", f.readError.empty() ? json() : json(f.readError)},
            {"records", f.records},
            {"stations", f.stations},
            {"unchained", f.unchained},
            {"signed", f.sealed},
            {"unsigned", f.unsealed},
            {"signatures_checked", keys},
            {"verified", f.verified},
            {"verdict", Verdict(f, keys)},
            {"skipped", f.skipped},
            {"torn_last_line",
             f.tornLine == 0 ? json() : json{{"line", f.tornLine}, {"bytes", f.tornBytes}}},
            {"problems", problems}};
}

using SealEnds = std::map<std::pair<std::string, std::string>, records::CSealEnd>;

// The heads the stations' last records are: each such station named (plain text) and listed.
json MatchedHeads(const CVerifyOptions& options, const SealEnds& ends,
                  const std::vector<std::string>& stationsSeen,
                  const std::vector<records::CSealProblem>& found, std::FILE* out) {
    json matched = json::array();
    for (const station::CStationHead& head : options.heads) {
        const bool seen =
            std::find(stationsSeen.begin(), stationsSeen.end(), head.station) != stationsSeen.end();
        // A station with any disagreement is left out, even if one of its heads matches, so the
        // output does not both confirm and fault it.
        const bool wrong =
            std::any_of(found.begin(), found.end(), [&head](const records::CSealProblem& p) {
                return p.station == head.station;
            });
        // Looked up by station and key together: a head at 120 matches only an end of 120 under
        // the same key, and 119 or another key gives no match.
        const auto end = ends.find({head.station, head.keyId});
        if (seen && !wrong && end != ends.end() && end->second.seq == head.seq) {
            matched.push_back({{"station", head.station}, {"seq", head.seq}});
            if (!options.json) {
                std::fprintf(out, "%s: the last record is the station's head (%s, from %s)\n",
                             head.station.c_str(), records::Grouped(head.seq).c_str(),
                             options.headsFrom.c_str());
            }
        }
    }
    return matched;
}

// Signed stations the heads do not name: nothing tells whether their last records are all
// there, and the output says so rather than keep quiet.
json StationsWithoutHead(const CVerifyOptions& options, const SealEnds& ends, std::FILE* out) {
    json without = json::array();
    for (const auto& [id, end] : ends) {
        const bool named =
            std::any_of(options.heads.begin(), options.heads.end(),
                        [&id](const station::CStationHead& h) { return h.station == id.first; });
        // The map is sorted by station first, so a station's keys are neighbours and comparing
        // with the last name added is enough: (A, k1), (A, k2), (B, k1) gives A, B.
        if (!named && (without.empty() || without.back() != id.first)) {
            without.push_back(id.first);
            if (!options.json) {
                std::fprintf(out, "%s: no head in %s to compare its last record with\n",
                             id.first.c_str(), options.headsFrom.c_str());
            }
        }
    }
    return without;
}

// The stations' last records against their heads; false when they disagree.
bool CheckHeads(const CVerifyOptions& options, const SealEnds& ends,
                const std::vector<std::string>& stationsSeen, std::FILE* out, json& heads) {
    // Compared once; the same result feeds the problem list, the matched list and the return
    // value.
    const std::vector<records::CSealProblem> found =
        records::CompareHeads(options.heads, ends, stationsSeen);
    json problems = json::array();
    for (const records::CSealProblem& p : found) {
        problems.push_back({{"station", p.station}, {"problem", p.kind}, {"text", p.text}});
        if (!options.json) {
            std::fprintf(out, "%s\n", p.text.c_str());
        }
    }
    // This call and the one for stations without a head print while they build their lists, so the
    // text comes out as disagreements, matches, then stations without a head.
    json matched = MatchedHeads(options, ends, stationsSeen, found, out);
    heads = {{"from", options.headsFrom},
             {"matched", std::move(matched)},
             {"without_head", StationsWithoutHead(options, ends, out)},
             {"problems", std::move(problems)}};
    // A station without a head is mentioned but does not make the check fail.
    return found.empty();
}

} // namespace

// Returns 0 when everything holds, 1 when a file or a head does not, and 64 when the trusted keys
// cannot be loaded, in which case no record file is read.
int VerifyRecords(const CVerifyOptions& options, std::FILE* out, std::string& problem) {
    // Stays null without trusted keys, and that null is what tells the output that signatures were
    // not checked.
    std::unique_ptr<records::CSealKeys> keys;
    if (!options.trustedKeys.empty()) {
        keys = LoadTrustedKeys(options.trustedKeys, problem);
        if (!keys) {
            problem = "--trusted-keys: " + problem;
            return 64;
        }
    }
    bool all = true;
    json results = json::array();
    SealEnds ends;
    std::vector<std::string> stationsSeen;
    for (const std::string& path : options.files) {
        // A file that fails does not stop the loop; the later ones are still checked and reported.
        const CFileFindings findings = Check(path, keys.get());
        all = all && Holds(findings);
        if (options.json) {
            results.push_back(Json(findings, keys != nullptr));
        } else {
            PrintText(findings, keys != nullptr, out);
        }
        // Files are taken in the order given: a later file's records come after an earlier's.
        for (const auto& [id, end] : findings.ends) {
            // Keeps the furthest end for each station and key: 40 then 55 keeps 55, and so does 55
            // then 40. On a tie the later file's end is kept.
            auto& kept = ends[id];
            if (end.seq >= kept.seq) {
                kept = end;
            }
        }
        // Unsigned stations are gathered too, though they have no end, so the head comparison can
        // tell a station with records from one that is absent.
        for (const auto& [name, n] : findings.stations) {
            if (std::find(stationsSeen.begin(), stationsSeen.end(), name) == stationsSeen.end()) {
                stationsSeen.push_back(name);
            }
        }
    }
    // Stays null in the JSON when no heads were given, which differs from heads that were compared
    // without a disagreement.
    json heads = json();
    if (options.haveHeads) {
        // CheckHeads stands on the left so that it runs even after a file has failed; the other
        // way round, && would skip it and its output.
        all = CheckHeads(options, ends, stationsSeen, out, heads) && all;
    }
    // JSON is printed once, as a single document after all files, while text has been going out
    // file by file.
    if (options.json) {
        std::fprintf(out, "%s\n",
                     json{{"ok", all}, {"files", results}, {"heads", heads}}.dump().c_str());
    }
    return all ? 0 : 1;
}

} // namespace cli
