// Signed records: what --verify-records names when a careful editor changes, removes, reorders or
// forges signed records (the chain recomputed, the signature not), records cut off the end
// against the station's head, clean files of many records and of the earlier release, and a real
// station's records with its own key and head.
#include "cli_process.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "record_chain.h"
#include "record_seal.h"
#include "station_key.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace station;
using namespace std::chrono_literals;
using nlohmann::json;

// Result of one finished command-line run. The exit code starts at -1, so a run that was never
// waited for can't pass for a success (0) or a named problem (1).
struct CRun {
    int exitCode = -1;
    std::string output;
};

// Runs the command-line tool to its end. The arguments are taken by value because the program's
// path is put in front of them, so the caller's list stays as it was.
CRun Cli(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
    args.insert(args.begin(), STB_CLI_PATH);
    CliProcess cli(args);
    CRun run;
    run.exitCode = cli.Wait(limit);
    // Output is read after Wait; read earlier, it would hold just what the process had printed so
    // far.
    run.output = cli.Output();
    return run;
}

// An unsealed record whose varying fields all follow from n, so a test can tell beforehand what a
// line holds. Station, key_id, seq, chain and sig are left out; CSigner or the test adds them.
json Record(int n) {
    char time[40];
    // Minutes wrap at 60 and the milliseconds repeat n, so n = 125 gives 07:02:05.125. From n =
    // 3600 on the minutes start again, since the hour is fixed.
    std::snprintf(time, sizeof time, "2026-12-16T07:%02d:%02d.%03dZ", n / 60 % 60, n % 60,
                  n % 1000);
    return {{"id", "0194c2a0-0000-7000-8000-" + std::to_string(100000000000 + n)},
            {"tool_version", "1.2.0"},
            {"time_start", time},
            {"time_end", time},
            {"host", "pc7"},
            {"port", "/dev/ttyUSB" + std::to_string(n % 4)},
            {"port_stable", nullptr},
            {"file", "/srv/fw/fw.bin"},
            {"file_size", 12029},
            {"file_sha256", std::string(64, 'e')},
            {"header_crc", "0badcafe"},
            {"image_crc", "12345678"},
            {"target_id", "01020304050607"},
            {"outcome", n % 5 == 4 ? "stopped" : "ok"},
            {"message", "Update Successful !!"},
            {"attempts", 1},
            {"stream_bytes", 12004},
            {"slot", nullptr},
            {"serial", "SN" + std::to_string(4700 + n)},
            {"repeat_of", nullptr},
            {"operator", nullptr},
            {"phase_s", {{"search", 1.25}, {"digest", 0.5}, {"stream", 10.0}, {"flash", 4.5}}}};
}

// Seals records as a station does: its key id, the key's next seq, the chain after its station's
// last record, the key's signature of the chain.
class CSigner {
public:
    // The key is kept by reference and must outlive the signer; the fixture's member keys do. Use
    // one signer per station, since seq and chain run on from one line to the next.
    CSigner(const signing::CStationKey& key, std::string station)
        : m_key(key), m_station(std::move(station)) {}
    // Order matters here: station, key_id and seq go in before the canonical form is taken, chain
    // and sig after it. The signature is over the chain text, not over the record itself, so a
    // changed record shows as a bad signature once its chain is worked out again.
    std::string Line(json record) {
        record["station"] = m_station;
        record["key_id"] = signing::KeyIdText(m_key.Public().keyId);
        // Raised before use, so the first record has seq 1 and m_seq is afterwards the number of
        // the last record sealed.
        record["seq"] = ++m_seq;
        m_chain = ChainOf(m_chain, CanonicalRecord(record));
        record["chain"] = m_chain;
        record["sig"] = m_key.Sign(m_chain);
        return RecordLine(record);
    }
    // The head as of the last Line call, so take it after the last record is sealed. Before any
    // call it has seq 0 and an empty chain.
    CStationHead Head() const {
        return {m_station, signing::KeyIdText(m_key.Public().keyId), m_seq, m_chain};
    }

private:
    const signing::CStationKey& m_key;
    std::string m_station;
    std::uint64_t m_seq = 0;
    std::string m_chain;
};

// What an editor without the key does after changing a record: every chain of the station from
// line `from` (0-based) on is worked out again; the signatures stay as they were.
void Rechain(std::vector<std::string>& lines, std::size_t from, const std::string& station) {
    // Chain of the station's record before this one; empty ahead of its first, as in a new
    // CSigner.
    std::string previous;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        json record = json::parse(lines[i]);
        // Stations are chained apart from each other even when their lines are mixed in one file,
        // so another station's line neither changes nor becomes the previous link.
        if (record["station"] != station) {
            continue;
        }
        if (i >= from) {
            // The record still carries its old chain and sig here, whereas CSigner took the
            // canonical form before adding them. The two agree because that form leaves both out.
            record["chain"] = ChainOf(previous, CanonicalRecord(record));
            lines[i] = RecordLine(record);
        }
        // Done for lines before `from` too: their untouched chains lead up to the first one that
        // is worked out again.
        previous = record["chain"].get<std::string>();
    }
}

// Replaces the file's content and then sets its mode outright, so neither the umask nor the mode
// of an earlier file of that name counts. The temporary stream is closed at the end of its
// statement, so the text is on file before chmod and before the path is returned.
std::string WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
    return path;
}

// Ends each line with a newline, the last one included; an empty list makes an empty file.
std::string WriteLines(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return WriteText(path, text);
}

// The last line of a public key file, without its newline. The final newline is dropped first, or
// the search would find that one and return nothing. With no other newline in the text, npos + 1
// wraps to 0 and the whole text is returned.
std::string PublicLine(const signing::CStationKey& key) {
    std::string text = signing::PublicKeyFileText(key.Public(), "test key");
    text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

using Lines = std::vector<std::string>;
using Heads = std::vector<CStationHead>;

// Two stations with keys of their own, a third key nobody trusts, the trusted keys in a folder
// and the stations' heads in a state folder, as the records of each case left them.
class SignedRecordsTest : public ::testing::Test {
public:
    // Public because the tampering lambdas are made in a free function and reach the fixture from
    // outside; they need these two keys to sign as somebody else.
    const signing::CStationKey& KeyB() const { return m_keyB; }
    const signing::CStationKey& KeyC() const { return m_keyC; }

protected:
    // The library is initialised before any key is made. The keys are new for each test, so key
    // ids differ from run to run and expected texts name stations instead.
    void SetUp() override {
        ASSERT_TRUE(signing::InitSodium());
        std::string error;
        for (signing::CStationKey* key : {&m_keyA, &m_keyB, &m_keyC}) {
            ASSERT_TRUE(key->Make(error)) << error;
        }
        m_trusted = m_dir.Path() + "/trusted";
        ::mkdir(m_trusted.c_str(), 0755);
        // The two trusted keys are stored in different forms, L1-S1's as a full key file and
        // L1-S2's as the bare key line, so both forms have to load from the folder. m_keyC is left
        // out on purpose: it is the untrusted one.
        WriteText(m_trusted + "/l1-s1.pub", signing::PublicKeyFileText(m_keyA.Public(), "L1-S1"));
        WriteText(m_trusted + "/l1-s2.pub", PublicLine(m_keyB) + "\n");
        m_state = m_dir.Path() + "/state";
        ::mkdir(m_state.c_str(), 0700);
    }

    // Twelve records: L1-S1 on every line but 3, 6, 9 and 12 (L1-S2's).
    std::vector<std::string> TwoStations(std::vector<CStationHead>& heads) {
        CSigner a(m_keyA, "L1-S1");
        CSigner b(m_keyB, "L1-S2");
        std::vector<std::string> lines;
        for (int n = 1; n <= 12; ++n) {
            lines.push_back(n % 3 == 0 ? b.Line(Record(100 + n)) : a.Line(Record(n)));
        }
        // The order is fixed: the cases change L1-S1's head as h[0] and L1-S2's as h[1].
        heads = {a.Head(), b.Head()};
        return lines;
    }

    // Writes the heads where a run given --state-dir m_state looks for them, replacing those of an
    // earlier call.
    void WriteHeads(const std::vector<CStationHead>& heads) {
        WriteText(m_state + "/records-head.json", HeadsFileText(heads), 0600);
    }

    TempDir m_dir;
    signing::CStationKey m_keyA;
    signing::CStationKey m_keyB;
    signing::CStationKey m_keyC;
    std::string m_trusted;
    std::string m_state;
};

// One expected finding. Line numbers start at 1, unlike the indexes the cases edit with, and an
// empty text matches whatever wording the finding has.
struct Named {
    std::uint64_t line; // 0: a head's finding
    const char* kind;
    const char* text; // a part of its text
};

// One edit and what must be said of it. The change works on the lines and heads in memory, before
// either is written to disk.
struct Tampering {
    const char* name;
    std::function<void(std::vector<std::string>&, std::vector<CStationHead>&,
                       const SignedRecordsTest&)>
        change;
    // A lower bound, not the full list: the test looks for each of these and lets further findings
    // pass.
    std::vector<Named> named; // empty: the file is clean
};

// Found by GoogleTest through the type's namespace; it makes a failing case print its name in
// place of the raw bytes of the struct.
void PrintTo(const Tampering& t, std::ostream* os) {
    *os << t.name;
}

class SignedTamperingTest : public SignedRecordsTest,
                            public ::testing::WithParamInterface<Tampering> {};

std::vector<Tampering> Tamperings() {
    return {
        {"untouched", [](Lines&, Heads&, const SignedRecordsTest&) {}, {}},
        {"stopped_made_ok_and_chain_recomputed",
         [](Lines& l, Heads& h, const SignedRecordsTest&) {
             // Line 4 (L1-S1's seq 3) was "stopped"; the head follows the edit too (a head
             // taken from the same hand proves nothing either).
             json r = json::parse(l[3]);
             ASSERT_EQ(r["outcome"], "stopped");
             r["outcome"] = "ok";
             l[3] = RecordLine(r);
             Rechain(l, 3, "L1-S1");
             // Index 10 is L1-S1's last record, seq 8. With the head following the new chain,
             // neither chain nor head gives the edit away and the signature has to.
             h[0].chain = json::parse(l[10])["chain"];
         },
         {{4, "signature", "signature does not match station L1-S1's key"}}},
        {"record_deleted_in_the_middle",
         [](Lines& l, Heads&, const SignedRecordsTest&) { l.erase(l.begin() + 4); },
         {{6, "changed", ""}, {6, "missing", "L1-S1: record 4 is missing"}}},
        {"record_deleted_and_chain_recomputed",
         [](Lines& l, Heads& h, const SignedRecordsTest&) {
             l.erase(l.begin() + 4);
             // Index 4 now holds an L1-S2 record, so seq 5 at index 5 is the first one chained
             // anew, straight onto seq 3. The chain is whole again, but the jump from 3 to 5
             // remains and the signature is still that of the old chain.
             Rechain(l, 4, "L1-S1");
             // The erased line moved L1-S1's last record from index 10 to 9.
             h[0].chain = json::parse(l[9])["chain"];
         },
         {{6, "missing", "L1-S1: record 4 is missing"},
          {6, "signature", "signature does not match station L1-S1's key"}}},
        {"last_three_deleted",
         [](Lines& l, Heads&, const SignedRecordsTest&) { l.resize(9); },
         {{0, "missing-at-end",
           "L1-S1: records 7\u20138 are missing at the end (the station's head is 8)"},
          {0, "missing-at-end",
           "L1-S2: record 4 is missing at the end (the station's head is 4; a crash"}}},
        {"two_swapped",
         [](Lines& l, Heads&, const SignedRecordsTest&) { std::swap(l[3], l[4]); },
         {{4, "out-of-order", ""}, {5, "out-of-order", "L1-S1: record 3 is out of order"}}},
        {"another_stations_record_inserted",
         [](Lines& l, Heads& h, const SignedRecordsTest&) {
             // L1-S2's seq 3 (line 9), signed by its own key, made L1-S1's and chained in.
             json r = json::parse(l[8]);
             // Just the station is rewritten; seq 3, key_id and sig remain L1-S2's. Rechaining
             // then replaces the chain that sig was made for, so it fails even against the key it
             // names.
             r["station"] = "L1-S1";
             l.insert(l.begin() + 5, RecordLine(r));
             Rechain(l, 5, "L1-S1");
             h[0].chain = json::parse(l[11])["chain"];
         },
         {{6, "other-key", "not by L1-S1's key"},
          {6, "signature", "signature does not match the key it names"},
          {8, "signature", "signature does not match station L1-S1's key"}}},
        {"re_signed_with_an_untrusted_key",
         [](Lines& l, Heads& h, const SignedRecordsTest& t) {
             json r = json::parse(l[4]);
             r["message"] = "edited";
             // The key id goes in before the chain is worked out and the signature comes last, the
             // same order as in CSigner::Line. The forged record is then consistent in itself, and
             // what is wrong is whose key signed it.
             r["key_id"] = signing::KeyIdText(t.KeyC().Public().keyId);
             r["chain"] = ChainOf(json::parse(l[3])["chain"], CanonicalRecord(r));
             r["sig"] = t.KeyC().Sign(r["chain"]);
             l[4] = RecordLine(r);
             Rechain(l, 5, "L1-S1");
             h[0].chain = json::parse(l[10])["chain"];
         },
         {{5, "other-key", "signed by key"},
          {5, "untrusted-key", "not among the trusted keys"},
          {7, "signature", "signature does not match station L1-S1's key"}}},
        {"re_signed_with_another_stations_key",
         [](Lines& l, Heads& h, const SignedRecordsTest& t) {
             json r = json::parse(l[4]);
             r["message"] = "edited";
             // Unlike the case before, this key is in the trusted folder and its signature fits.
             // The record must still be refused, because a trusted key vouches for its own station
             // and not for L1-S1.
             r["key_id"] = signing::KeyIdText(t.KeyB().Public().keyId);
             r["chain"] = ChainOf(json::parse(l[3])["chain"], CanonicalRecord(r));
             r["sig"] = t.KeyB().Sign(r["chain"]);
             l[4] = RecordLine(r);
             Rechain(l, 5, "L1-S1");
             // Keeps L1-S1's head in step with the rebuilt chain, so no head finding mixes with
             // those expected.
             h[0].chain = json::parse(l[10])["chain"];
         },
         {{5, "other-key", "not by L1-S1's key"},
          {7, "signature", "signature does not match station L1-S1's key"}}},
        {"signature_garbled",
         [](Lines& l, Heads&, const SignedRecordsTest&) {
             json r = json::parse(l[10]);
             std::string sig = r["sig"];
             // Picks a letter that differs from the present one, so the signature changes whatever
             // it was. The chain doesn't cover sig, so chain and head still fit and the signature
             // alone is wrong.
             sig[5] = sig[5] == 'A' ? 'B' : 'A';
             r["sig"] = sig;
             l[10] = RecordLine(r);
         },
         {{11, "signature", "signature does not match station L1-S1's key"}}},
        {"head_one_ahead_after_a_crash",
         [](Lines&, Heads& h, const SignedRecordsTest&) { ++h[1].seq; },
         {{0, "missing-at-end",
           "L1-S2: record 5 is missing at the end (the station's head is "
           "5; a crash between keeping the head and writing the record"}}},
        {"head_behind_the_file",
         [](Lines&, Heads& h, const SignedRecordsTest&) { --h[1].seq; },
         {{0, "head-behind", "L1-S2: the records go on past the station's head (3"}}},
    };
}

// The edit comes first, then heads and lines are written as it left them. The same files are
// checked twice, as JSON and as plain text, and both reports must agree on the exit code and name
// the finding.
TEST_P(SignedTamperingTest, EachIsNamed) {
    const Tampering& t = GetParam();
    Heads heads;
    Lines lines = TwoStations(heads);
    t.change(lines, heads, *this);
    WriteHeads(heads);
    const std::string path = WriteLines(m_dir.Path() + "/records.jsonl", lines);

    const CRun run = Cli(
        {"--verify-records", path, "--trusted-keys", m_trusted, "--state-dir", m_state, "--json"});
    // Parsing without exceptions gives a discarded value for bad JSON; the next check then fails
    // with the program's output instead of the test ending in a parse error.
    const json result = json::parse(run.output, nullptr, false);
    ASSERT_TRUE(result.is_object()) << run.output;
    const CRun text =
        Cli({"--verify-records", path, "--trusted-keys", m_trusted, "--state-dir", m_state});
    if (t.named.empty()) {
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(text.exitCode, 0) << text.output;
        EXPECT_EQ(result["files"][0]["signed"], 12) << run.output;
        EXPECT_EQ(result["files"][0]["verified"], 12) << run.output;
        EXPECT_EQ(result["heads"]["matched"].size(), 2u) << run.output;
        EXPECT_NE(text.output.find(": 12 records (chained: L1-S1 8, L1-S2 4), 12 signed: every "
                                   "chain holds and every signed record is signed by its "
                                   "station's trusted key"),
                  std::string::npos)
            << text.output;
        EXPECT_NE(text.output.find("L1-S2: the last record is the station's head (4, from "),
                  std::string::npos)
            << text.output;
        return;
    }
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(text.exitCode, 1) << text.output;
    json found = result["files"][0]["problems"];
    for (const json& p : result["heads"]["problems"]) {
        json head = p;
        head["line"] = 0;
        found.push_back(head);
    }
    for (const Named& n : t.named) {
        SCOPED_TRACE(std::string(n.kind) + " at " + std::to_string(n.line));
        const bool named = std::any_of(found.begin(), found.end(), [&n](const json& p) {
            return p["line"] == n.line && p["problem"] == n.kind &&
                   p["text"].get<std::string>().find(n.text) != std::string::npos;
        });
        EXPECT_TRUE(named) << run.output;
        // Plain text names it too: as file:line, or the station for a head.
        const std::string where = n.line == 0 ? "" : path + ":" + std::to_string(n.line) + ": ";
        std::istringstream printed(text.output);
        bool shown = false;
        for (std::string line; std::getline(printed, line);) {
            // Place and text must be in the same printed line, with the place at its start. For a
            // head `where` is empty, which matches at the start of any line, so its text alone
            // decides.
            shown = shown || (line.compare(0, where.size(), where) == 0 &&
                              line.find(n.text) != std::string::npos);
        }
        EXPECT_TRUE(shown) << text.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SignedTamperingTest, ::testing::ValuesIn(Tamperings()),
                         [](const ::testing::TestParamInfo<Tampering>& param) {
                             // GoogleTest takes this as the last part of the test's name, so each
                             // case name must be unique and made of letters, digits and
                             // underscores.
                             return std::string(param.param.name);
                         });

// Without trusted keys a clean file is never said to hold: only its chains were checked. With
// them, 2,000 records (eight signature windows and a part) are vouched for, one by one.
TEST_F(SignedRecordsTest, CleanFilesSayWhatWasChecked) {
    CSigner a(m_keyA, "L1-S1");
    CSigner b(m_keyB, "L1-S2");
    std::vector<std::string> lines;
    for (int n = 1; n <= 2000; ++n) {
        lines.push_back(n % 4 == 0 ? b.Line(Record(n)) : a.Line(Record(n)));
    }
    WriteHeads({a.Head(), b.Head()});
    const std::string path = WriteLines(m_dir.Path() + "/big.jsonl", lines);

    const CRun unkeyed = Cli({"--verify-records", path});
    EXPECT_EQ(unkeyed.exitCode, 0) << unkeyed.output;
    EXPECT_NE(unkeyed.output.find("2000 records (chained: L1-S1 1500, L1-S2 500), 2000 signed: "
                                  "the chains are unbroken, but only the chains were checked"),
              std::string::npos)
        << unkeyed.output;
    // The word must be absent from the whole output, so a new message that uses it in an unkeyed
    // run would fail here.
    EXPECT_EQ(unkeyed.output.find("holds"), std::string::npos) << unkeyed.output;

    const CRun keyed = Cli(
        {"--verify-records", path, "--trusted-keys", m_trusted, "--state-dir", m_state, "--json"});
    EXPECT_EQ(keyed.exitCode, 0) << keyed.output;
    const json result = json::parse(keyed.output, nullptr, false);
    ASSERT_TRUE(result.is_object()) << keyed.output;
    EXPECT_EQ(result["files"][0]["records"], 2000);
    EXPECT_EQ(result["files"][0]["signed"], 2000);
    EXPECT_EQ(result["files"][0]["verified"], 2000);
    EXPECT_EQ(result["heads"]["matched"].size(), 2u);

    // One key missing from the trusted ones: that station's records are named, not vouched for.
    const std::string onlyA = m_dir.Path() + "/l1-s1.pub";
    // A single key file is given here in place of a folder; --trusted-keys has to take both.
    WriteText(onlyA, PublicLine(m_keyA) + "\n");
    const CRun partly = Cli({"--verify-records", path, "--trusted-keys", onlyA, "--json"});
    EXPECT_EQ(partly.exitCode, 1) << partly.output;
    const json some = json::parse(partly.output, nullptr, false);
    ASSERT_TRUE(some.is_object()) << partly.output;
    EXPECT_EQ(some["files"][0]["verified"], 1500);
    ASSERT_EQ(some["files"][0]["problems"].size(), 1u) << partly.output;
    EXPECT_EQ(some["files"][0]["problems"][0]["problem"], "untrusted-key");
    EXPECT_EQ(some["files"][0]["problems"][0]["line"], 4);
}

// The earlier release's records (chained, unsigned; and a single run's, without a chain) are
// counted as such, never failed; garbage lines are skipped; a half-sealed record is named.
TEST_F(SignedRecordsTest, EarlierReleaseAndGarbage) {
    std::vector<std::string> lines;
    std::string chain;
    for (int n = 1; n <= 5; ++n) {
        json r = Record(n);
        // A chain with no key_id, seq or sig is what marks these as the earlier release's. Chain
        // is added last, as in CSigner::Line.
        r["station"] = "pc7";
        chain = ChainOf(chain, CanonicalRecord(r));
        r["chain"] = chain;
        lines.push_back(RecordLine(r));
    }
    json single = Record(9);
    lines.push_back(RecordLine(single));
    lines.push_back("{\"seq\":\"x\"");
    lines.push_back("\x01\xff garbage");
    CSigner a(m_keyA, "L1-S1");
    lines.push_back(a.Line(Record(20)));
    lines.push_back(a.Line(Record(21)));
    const std::string path = WriteLines(m_dir.Path() + "/old.jsonl", lines);

    const CRun run = Cli({"--verify-records", path, "--trusted-keys", m_trusted});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("8 records (chained: L1-S1 2, pc7 5), 1 without a chain, 2 signed, "
                              "5 chained but unsigned (an earlier release), 2 lines not records "
                              "skipped: every chain holds and every signed record is signed by "
                              "its station's trusted key; 5 unsigned records (an earlier "
                              "release) were checked by their chain only"),
              std::string::npos)
        << run.output;

    // A seal that is not whole (seq as text) is no signed record and no earlier one.
    json half = json::parse(lines.back());
    // The value stays 2 and just its type changes from number to text. Were such a record taken
    // for an unsigned one, spoiling a seal would be a way around the signature check.
    half["seq"] = "2";
    lines.back() = RecordLine(half);
    WriteLines(path, lines);
    const CRun damaged = Cli({"--verify-records", path, "--trusted-keys", m_trusted});
    EXPECT_EQ(damaged.exitCode, 1) << damaged.output;
    EXPECT_NE(damaged.output.find(":10: station L1-S1: its key_id, seq or sig is missing"),
              std::string::npos)
        << damaged.output;
}

// A heads file is outside input too: one that is not one is told, odd heads change nothing.
TEST_F(SignedRecordsTest, HeadsThatAreGarbageOrOdd) {
    Heads heads;
    // The heads filled in here are not written; each case below supplies its own heads file for
    // the same clean records.
    const std::string path = WriteLines(m_dir.Path() + "/records.jsonl", TwoStations(heads));
    struct Case {
        const char* name;
        std::string text;
        int exitCode;
        const char* says;
    };
    // A file that can't be read as heads ends the run with 64. Heads that are well formed but fit
    // no record leave the result at 0, and the stations without a head are told so.
    const Case cases[] = {
        {"garbage", "\x01{\"heads\":", 64, "not a heads file"},
        {"seq as text", R"({"heads":[{"station":"L1-S1","key_id":"X","seq":"8","chain":""}]})", 64,
         "a head without its station"},
        {"seq 0 of an unknown key",
         R"({"heads":[{"station":"L1-S1","key_id":"0000000000000000","seq":0,"chain":""}]})", 0,
         "every chain holds"},
        {"no heads file", "", 0, "L1-S1: no head in "},
        {"a station the file does not hold",
         R"({"heads":[{"station":"L9-S9","key_id":"0000000000000000","seq":7,"chain":""}]})", 0,
         "L1-S2: no head in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text stands for no file at all, not for an empty one. The file left by the case
        // before has to be removed, or it would be read again.
        if (c.text.empty()) {
            std::remove((m_state + "/records-head.json").c_str());
        } else {
            WriteText(m_state + "/records-head.json", c.text, 0600);
        }
        const CRun run =
            Cli({"--verify-records", path, "--trusted-keys", m_trusted, "--state-dir", m_state});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
}

TEST_F(SignedRecordsTest, OptionSlipsAreUsageErrors) {
    // An empty but existing record file, so that a refusal comes from the options and not from a
    // missing path. The state folder exists too but holds no key, which the --station-key-show
    // case needs.
    const std::string path = WriteLines(m_dir.Path() + "/r.jsonl", {});
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--verify-records", path, "--trusted-keys", m_dir.Path() + "/none"}, "--trusted-keys"},
        {{"--verify-records", path, "--state-dir", m_state, "--records-db", "dbname=x"},
         "exclude each other"},
        {{"--trusted-keys", m_trusted, "--report", path}, "go with --verify-records"},
        {{"--report", path, "--state-dir", m_state}, "--report reads record files only"},
        {{"--station-key-show", "--state-dir", m_state}, "the station has no key yet"},
        {{"--port", "COM1", "--state-dir", m_state, path}, "station options"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const CRun run = Cli(c.args);
        // All of these must end with the usage code 64, apart from the 1 that stands for problems
        // found in the records.
        EXPECT_EQ(run.exitCode, 64) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
}

// ---- A real station's records ----

class StationKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImageRecipe recipe;
        recipe.payload = PatternPayload(12000, 5);
        m_file = m_dir.Write("flash.bin", BuildImage(recipe));
        // Just a path: unlike the other fixture, this one does not make the folder, so the first
        // station run starts without it.
        m_state = m_dir.Path() + "/state";
        m_record = m_dir.Path() + "/records.jsonl";
    }

    // Serves one box with one station run. Calls within a test share the state folder and the
    // record file, so a second run has to carry on the key, the numbering and the chain; the name
    // gives each run its own port link.
    CRun OneBox(const std::string& name) {
        const std::string link = m_dir.Path() + "/" + name;
        EmulatorProcess box({"--serve", "--boxes", "1", "--image", m_file, "--link", link,
                             "--progress-interval-ms", "20"});
        // EXPECT and not ASSERT, because ASSERT needs a function that returns nothing. The
        // emulator is started first so that its port is there for the station.
        EXPECT_FALSE(box.PtyPath().empty()) << box.Output();
        CRun run = Cli({"--station", "--port", link, "--once", "--record", m_record,
                        "--station-name", "L1-S2", "--state-dir", m_state, m_file},
                       120s);
        EXPECT_EQ(box.Wait(30s), 0) << box.Output();
        return run;
    }

    TempDir m_dir;
    std::string m_file;
    std::string m_state;
    std::string m_record;
};

// The key is made at the first start (0600) and kept: two runs number their records 1 and 2
// under one key; its public key checks them; the head names the last one, and a record cut off
// the end is named against it.
TEST_F(StationKeyTest, RecordsAreSignedNumberedAndCheckedAgainstTheHead) {
    const CRun first = OneBox("a");
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("A new station key "), std::string::npos) << first.output;
    const CRun second = OneBox("b");
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(second.output.find("A new station key "), std::string::npos) << second.output;

    struct stat st {};
    ASSERT_EQ(::stat((m_state + "/station.key").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<json> records;
    std::ifstream in(m_record);
    for (std::string line; std::getline(in, line);) {
        records.push_back(json::parse(line));
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["seq"], 1);
    EXPECT_EQ(records[1]["seq"], 2);
    EXPECT_EQ(records[0]["key_id"], records[1]["key_id"]);
    // The two records come from separate processes, so this holds only if the second run picked up
    // the first one's chain.
    EXPECT_EQ(records[1]["chain"],
              ChainOf(records[0]["chain"].get<std::string>(), CanonicalRecord(records[1])));

    const CRun shown = Cli({"--station-key-show", "--state-dir", m_state});
    ASSERT_EQ(shown.exitCode, 0) << shown.output;
    // One line, which a key file may be on its own.
    EXPECT_EQ(std::count(shown.output.begin(), shown.output.end(), '\n'), 1) << shown.output;
    // The printed line is stored unchanged as a key file, which shows that the output can be
    // handed on as a trusted key without editing.
    const std::string pub = WriteText(m_dir.Path() + "/l1-s2.pub", shown.output);
    signing::CPublicKey key;
    std::string error;
    ASSERT_TRUE(signing::ParsePublicKey(shown.output, key, error)) << error;
    EXPECT_EQ(signing::KeyIdText(key.keyId), records[0]["key_id"]);

    const CRun verified =
        Cli({"--verify-records", m_record, "--trusted-keys", pub, "--state-dir", m_state});
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("every signed record is signed by its station's trusted key"),
              std::string::npos)
        << verified.output;
    EXPECT_NE(verified.output.find("L1-S2: the last record is the station's head (2, from "),
              std::string::npos)
        << verified.output;

    // The last record cut off.
    WriteText(m_record, records[0].dump() + "\n", 0640);
    // The file now ends at seq 1 while the state folder's head still says 2. The remaining record
    // is sound in itself, so the head is what reveals the cut.
    const CRun cut =
        Cli({"--verify-records", m_record, "--trusted-keys", pub, "--state-dir", m_state});
    EXPECT_EQ(cut.exitCode, 1) << cut.output;
    EXPECT_NE(cut.output.find("L1-S2: record 2 is missing at the end (the station's head is 2"),
              std::string::npos)
        << cut.output;
}

// A key given with --station-key signs instead of the state folder's; one that others may read,
// or that is not a key, stops the station before any port is touched.
TEST_F(StationKeyTest, GivenKeyIsCheckedBeforeAnyPort) {
    signing::CStationKey key;
    std::string error;
    ASSERT_TRUE(key.Make(error)) << error;
    const std::string keyFile = WriteText(m_dir.Path() + "/given.key", key.SecretFileText(), 0600);
    // The same valid key as given.key, differing in its mode; the junk file has the right mode and
    // wrong content. Each file thus fails for one reason.
    const std::string open = WriteText(m_dir.Path() + "/open.key", key.SecretFileText(), 0644);
    const std::string junk = WriteText(m_dir.Path() + "/junk.key", "not a key\n", 0600);
    for (const std::string& bad : {open, junk}) {
        SCOPED_TRACE(bad);
        // The port named here does not exist. Exit code 64 with a message about the key shows that
        // the key was refused first.
        const CRun run =
            Cli({"--station", "--port", m_dir.Path() + "/no-port", "--once", "--record", m_record,
                 "--state-dir", m_state, "--station-key", bad, m_file});
        EXPECT_EQ(run.exitCode, 64) << run.output;
        EXPECT_NE(run.output.find("the station's key"), std::string::npos) << run.output;
        // The secret is never shown, whatever is wrong with its file.
        EXPECT_EQ(run.output.find(key.SecretFileText().substr(49, 20)), std::string::npos);
    }
    // No state folder is given, so the key can come from the named file alone. The output is
    // compared whole: one key line and its newline, with nothing around it.
    const CRun shown = Cli({"--station-key-show", "--station-key", keyFile});
    EXPECT_EQ(shown.exitCode, 0) << shown.output;
    EXPECT_EQ(shown.output, PublicLine(key) + "\n");
}

} // namespace
