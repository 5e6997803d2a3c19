// The records database against a real PostgreSQL 15 server of the test run's own: record lines
// as rows, database URIs, and the uploader through a database down at start, down mid-shift,
// restarted in the middle of a batch, a process killed between COMMIT and its cursor, two
// stations, ten thousand records, and a station whose database cannot be reached. After every
// case the database holds exactly the records of the files, each once.
#include "cli_process.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "pg_server.h"
#include "record_cursor.h"
#include "record_row.h"
#include "record_uploader.h"
#include "sample_records.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using recordsdb::CRecordUploader;
using recordsdb::CUploaderOptions;

constexpr auto kStationLimit = 60s; // generous: a loaded two-core machine
constexpr auto kDrainLimit = 60s;   // the uploader catching up after the database is back
constexpr auto kUploadLimit = 120s; // --upload-records of ten thousand records
constexpr char kSwapMs[] = "4000";  // a box swap, longer than the station's absence rule

// ---- record lines as rows --------------------------------------------------------------------

struct LineCase {
    const char* name;
    std::string line;
    bool record;
    // column index -> value expected (nullopt: NULL)
    std::vector<std::pair<std::size_t, std::optional<std::string>>> columns;
};

std::size_t Column(const char* name) {
    for (std::size_t i = 0; i < recordsdb::kColumnCount; ++i) {
        if (std::string(recordsdb::kColumnNames[i]) == name) {
            return i;
        }
    }
    ADD_FAILURE() << "no column " << name;
    return 0;
}

TEST(RecordRow, LinesAreRowsOrPassedOver) {
    const std::string full =
        R"({"id":"0190d5e6-1b2c-7d3e-8f40-123456789abc","outcome":"ok",)"
        R"("time_start":"2026-12-16T07:40:01.123Z","time_end":"2026-12-16T07:40:31.456Z",)"
        R"("attempts":3,"stream_bytes":12004,"file_size":12029,"phase_s":{"search":1.5,)"
        R"("digest":0.25,"stream":20,"flash":null},"slot":"A1","operator":"mk",)"
        R"("signer_key_id":"097DC3787F893748","signed_comment":"fw 3.2.1 release"})";
    const std::vector<LineCase> cases = {
        {"whole record",
         full,
         true,
         {{Column("id"), "0190d5e6-1b2c-7d3e-8f40-123456789abc"},
          {Column("attempts"), "3"},
          {Column("stream_bytes"), "12004"},
          {Column("phase_search_s"), "1.5"},
          {Column("phase_stream_s"), "20"},
          {Column("phase_flash_s"), std::nullopt},
          {Column("slot"), "A1"},
          {Column("\"operator\""), "mk"},
          {Column("serial"), std::nullopt},
          {Column("signer_key_id"), "097DC3787F893748"},
          {Column("signed_comment"), "fw 3.2.1 release"},
          {Column("record"), full}}},
        {"wrong types are NULL",
         R"({"outcome":"ok","time_start":"2026-12-16T07:40:01Z","attempts":"3",)"
         R"("stream_bytes":1.5,"time_end":"yesterday","repeat_of":"not-a-uuid","host":7})",
         true,
         {{Column("attempts"), std::nullopt},
          {Column("stream_bytes"), std::nullopt},
          {Column("time_end"), std::nullopt},
          {Column("repeat_of"), std::nullopt},
          {Column("host"), std::nullopt}}},
        {"attempts beyond integer",
         R"({"outcome":"ok","time_start":"2026-12-16T07:40:01Z",)"
         R"("attempts":4294967296})",
         true,
         {{Column("attempts"), std::nullopt}}},
        {"torn line", R"({"outcome":"ok","time_start":"2026-12-16T07:4)", false, {}},
        {"not an object", R"(["ok"])", false, {}},
        {"no outcome", R"({"time_start":"2026-12-16T07:40:01Z"})", false, {}},
        {"no start", R"({"outcome":"ok"})", false, {}},
        {"start no time", R"({"outcome":"ok","time_start":"2026-02-30T07:40:01Z"})", false, {}},
        {"text of another program", "Dec 16 07:40:01 pc7 kernel: usb 1-1: new device", false, {}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        recordsdb::CRecordRow row;
        ASSERT_EQ(recordsdb::ParseRecordLine(c.line, row), c.record);
        if (!c.record) {
            continue;
        }
        ASSERT_TRUE(row.values[0].has_value());
        EXPECT_TRUE(recordsdb::IsUuid(*row.values[0]));
        for (const auto& [column, value] : c.columns) {
            EXPECT_EQ(row.values[column], value) << recordsdb::kColumnNames[column];
        }
    }
}

TEST(RecordRow, RecordWithoutIdGetsTheSameIdEveryTime) {
    const std::string old = R"({"outcome":"ok","time_start":"2026-12-16T07:40:01.123Z"})";
    const std::string other = R"({"outcome":"ok","time_start":"2026-12-16T07:40:01.124Z"})";
    recordsdb::CRecordRow a;
    recordsdb::CRecordRow b;
    recordsdb::CRecordRow c;
    ASSERT_TRUE(recordsdb::ParseRecordLine(old, a));
    ASSERT_TRUE(recordsdb::ParseRecordLine(old, b));
    ASSERT_TRUE(recordsdb::ParseRecordLine(other, c));
    EXPECT_EQ(a.Id(), b.Id());
    EXPECT_NE(a.Id(), c.Id());
    // A UUID of version 8 and the RFC's variant.
    EXPECT_EQ(a.Id()[14], '8');
    EXPECT_NE(std::string("89ab").find(a.Id()[19]), std::string::npos);
}

// Integers of either sign reach their column when it holds them; a phase's seconds are NULL only
// when they are no number (0 s is a time), and the last of a repeated member holds.
TEST(RecordRow, SignedIntegersAndPhaseSecondsReachTheirColumns) {
    const std::string start = R"({"outcome":"ok","time_start":"2026-12-16T07:40:01Z",)";
    const std::vector<LineCase> cases = {
        {"negative integers",
         start + R"("attempts":-3,"file_size":-9223372036854775808,"stream_bytes":-0})",
         true,
         {{Column("attempts"), "-3"},
          {Column("file_size"), "-9223372036854775808"},
          {Column("stream_bytes"), "0"}}},
        {"beyond their columns",
         start + R"("attempts":-2147483649,"file_size":-9223372036854775809,)"
                 R"("stream_bytes":9223372036854775808})",
         true,
         {{Column("attempts"), std::nullopt},
          {Column("file_size"), std::nullopt},
          {Column("stream_bytes"), std::nullopt}}},
        {"zero seconds, none and not a number",
         start + R"("phase_s":{"search":0,"digest":null,"stream":"12"}})",
         true,
         {{Column("phase_search_s"), "0"},
          {Column("phase_digest_s"), std::nullopt},
          {Column("phase_stream_s"), std::nullopt},
          {Column("phase_flash_s"), std::nullopt}}},
        {"repeated members, the last holds",
         start + R"("phase_s":{"search":1,"search":null},"phase_s":{"flash":2.5},)"
                 R"("attempts":"x","attempts":2})",
         true,
         {{Column("phase_search_s"), std::nullopt},
          {Column("phase_flash_s"), "2.5"},
          {Column("attempts"), "2"}}},
        {"seconds of many digits",
         start +
             R"("phase_s":{"search":0.184467440737095516165,"flash":1234567890.1234567890123}})",
         true,
         {{Column("phase_search_s"), "0.18446744073709551"},
          {Column("phase_flash_s"), "1234567890.1234567"}}},
        {"phase_s not an object",
         start + R"("phase_s":[1,2,3,4]})",
         true,
         {{Column("phase_search_s"), std::nullopt}}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        recordsdb::CRecordRow row;
        ASSERT_EQ(recordsdb::ParseRecordLine(c.line, row), c.record);
        for (const auto& [column, value] : c.columns) {
            EXPECT_EQ(row.values[column], value) << recordsdb::kColumnNames[column];
        }
    }
}

TEST(RecordRow, TimesPostgresTakes) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"2026-12-16T07:40:01.123Z", true},    {"2026-12-16T07:40:01Z", true},
        {"2026-12-16T07:40:01.123456Z", true}, {"2026-12-16T07:40:01+01:00", true},
        {"2024-02-29T00:00:00Z", true},        {"2026-02-29T00:00:00Z", false},
        {"2026-12-16T24:00:00Z", false},       {"2026-12-16T07:40:01.1234567Z", false},
        {"2026-12-16T07:40:01", false},        {"2026-12-16", false},
        {"2026-13-01T00:00:00Z", false},       {"2026-12-16T07:40:01.Z", false},
        {"2026-12-16T07:40:01Zjunk", false},   {"", false},
    };
    for (const auto& [text, ok] : cases) {
        EXPECT_EQ(recordsdb::IsRecordTime(text), ok) << text;
    }
}

TEST(RecordsUri, PasswordsAreRefusedWithoutBeingRepeated) {
    struct UriCase {
        const char* uri;
        bool ok;
    };
    const std::vector<UriCase> cases = {
        {"postgresql://station@db.example:5432/records", true},
        {"postgresql://station@db.example/records?sslmode=verify-full", true},
        {"host=db.example dbname=records user=station", true},
        {"service=records", true},
        {"postgresql://station:Secret4711@db.example/records", false},
        {"postgresql://station@db.example/records?password=Secret4711", false},
        {"host=db.example password=Secret4711 dbname=records", false},
        {"postgresql://station@db.example/records?nonsense=Secret4711", false},
        {"postgresql://station:Secret4711@db.example:port/records", false},
        // The client key's passphrase is a secret as well, in either form, however spelt.
        {"postgresql://station@db.example/records?sslpassword=Secret4711", false},
        {"postgresql://station@db.example/records?sslmode=verify-full&sslpassword=Secret4711",
         false},
        {"postgresql://station@db.example/records?ssl%70assword=Secret4711", false},
        {"host=db.example sslkey=/etc/stb/key.pem sslpassword=Secret4711", false},
        {"host=db.example sslpassword='Secret 4711'", false},
        {"postgresql://station:Secret4711@db.example/records?sslmode=require", false},
        {"postgresql://station@db.example/records?oauth_client_secret=Secret4711", false},
        // Files that hold secrets are named, not the secrets: taken.
        {"postgresql://station@db.example/records?sslkey=/etc/stb/key.pem&passfile=/etc/stb/pgpass",
         true},
        {"host=db.example sslcert=/etc/stb/c.pem sslkey=/etc/stb/k.pem", true},
        {"postgresql://station:@db.example/records", true}, // an empty password is none
    };
    for (const UriCase& c : cases) {
        SCOPED_TRACE(c.uri);
        std::string problem;
        EXPECT_EQ(recordsdb::CheckRecordsUri(c.uri, problem), c.ok) << problem;
        EXPECT_EQ(problem.empty(), c.ok);
        EXPECT_EQ(problem.find("Secret4711"), std::string::npos) << problem;
    }
}

// The cursor sits beside the record file and says how far its records went: private as the
// records (user and group), also when a temporary file of an earlier run is left over.
TEST(RecordCursor, IsWrittenForItsUserAndGroupOnly) {
    TempDir dir;
    struct Case {
        const char* name;
        bool leftover; // a temporary file of 0666 from a run cut short
        mode_t umask;
        mode_t mode;
    };
    const Case cases[] = {
        {"a first cursor", false, 0022, 0640},
        {"a temporary left over", true, 0022, 0640},
        {"a narrower umask", false, 0077, 0600},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = recordsdb::CursorPath(dir.Path() + "/r" + std::to_string(++n));
        if (c.leftover) {
            std::ofstream(path + ".tmp") << "{}\n";
            ::chmod((path + ".tmp").c_str(), 0666);
        }
        recordsdb::CRecordCursor cursor;
        cursor.offset = 4711;
        cursor.lastId = "0194c2a0-0000-7000-8000-000000000001";
        std::string error;
        const mode_t saved = ::umask(c.umask);
        const bool written = recordsdb::SaveCursor(path, cursor, error);
        ::umask(saved);
        ASSERT_TRUE(written) << error;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        recordsdb::CRecordCursor back;
        ASSERT_TRUE(recordsdb::LoadCursor(path, back, error)) << error;
        EXPECT_EQ(back.offset, 4711u);
        EXPECT_EQ(back.lastId, cursor.lastId);
    }
}

// ---- against the server ----------------------------------------------------------------------

void AppendLines(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios::app);
    for (const std::string& line : lines) {
        out << line << "\n";
    }
}

// Records [from, to) of a station appended to its file.
void AppendRecords(const std::string& path, int station, int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) {
        lines.push_back(MakeRecord(station, i).dump());
    }
    AppendLines(path, lines);
}

// The ids the files' records stand for, sorted, each once.
std::vector<std::string> FileIds(const std::vector<std::string>& files) {
    std::vector<std::string> ids;
    for (const std::string& file : files) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            const json r = json::parse(line, nullptr, false);
            if (!r.is_object() || !r.contains("outcome")) {
                continue;
            }
            ids.push_back(r.contains("id") ? r["id"].get<std::string>()
                                           : recordsdb::StableRecordId(line));
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class RecordsDbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new PgServer(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override {
        if (!s_server->Ok()) {
            GTEST_SKIP() << "no PostgreSQL server for the test: " << s_server->Why();
        }
        // A database of its own for every case.
        m_database = "case_" + std::to_string(s_case++);
        m_uri = s_server->NewDatabase(m_database);
        setenv("PGPASSFILE", s_server->PassFile().c_str(), 1);
    }

    PgServer& Server() { return *s_server; }

    CUploaderOptions Options(const std::string& recordPath) const {
        CUploaderOptions options;
        options.recordPath = recordPath;
        options.uri = m_uri;
        options.look = 100ms;
        options.backoffFirst = 100ms;
        options.backoffMax = 1s;
        return options;
    }

    std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // The database holds exactly the records of the files, each once.
    void ExpectDatabaseHolds(const std::vector<std::string>& files) {
        const std::vector<std::string> expected = FileIds(files);
        const std::vector<std::string> ids = Server().Ids(m_database);
        EXPECT_EQ(ids.size(), expected.size());
        EXPECT_TRUE(ids == expected) << "the database's rows are not the files' records";
    }

    std::unique_ptr<CliProcess> Cli(std::vector<std::string> args) {
        args.insert(args.begin(), STB_CLI_PATH);
        return std::make_unique<CliProcess>(args);
    }

    static PgServer* s_server;
    static int s_case;
    TempDir m_dir;
    std::string m_database;
    std::string m_uri;
};

PgServer* RecordsDbTest::s_server = nullptr;
int RecordsDbTest::s_case = 0;

// Every column against the record's field, for every row.
void ExpectRowsEqualRecords(PgServer& server, const std::string& database,
                            const std::vector<json>& records) {
    std::vector<std::vector<std::string>> rows;
    std::string error;
    const char* iso = "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'";
    ASSERT_TRUE(server.Admin(std::string("SELECT id, tool_version, to_char(time_start AT TIME "
                                         "ZONE 'UTC', ") +
                                 iso + "), to_char(time_end AT TIME ZONE 'UTC', " + iso +
                                 "), host, port, port_stable, file, file_size, header_crc, "
                                 "image_crc, target_id, outcome, message, attempts, stream_bytes, "
                                 "phase_search_s, phase_digest_s, phase_stream_s, phase_flash_s, "
                                 "station, slot, serial, \"operator\", repeat_of, file_sha256, "
                                 "chain, signer_key_id, signed_comment, seq, sig, key_id, "
                                 "record::text FROM stb_records",
                             &rows, &error, database))
        << error;
    ASSERT_EQ(rows.size(), records.size());
    std::map<std::string, json> byId;
    for (const json& r : records) {
        byId[r["id"].get<std::string>()] = r;
    }
    const std::vector<std::string> fields = {
        "id",           "tool_version", "time_start",    "time_end",       "host",
        "port",         "port_stable",  "file",          "file_size",      "header_crc",
        "image_crc",    "target_id",    "outcome",       "message",        "attempts",
        "stream_bytes", "phase:search", "phase:digest",  "phase:stream",   "phase:flash",
        "station",      "slot",         "serial",        "operator",       "repeat_of",
        "file_sha256",  "chain",        "signer_key_id", "signed_comment", "seq",
        "sig",          "key_id"};
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), fields.size() + 1);
        ASSERT_EQ(byId.count(row[0]), 1u) << row[0];
        const json& r = byId[row[0]];
        for (std::size_t c = 0; c < fields.size(); ++c) {
            SCOPED_TRACE(fields[c] + " of " + row[0]);
            const bool phase = fields[c].compare(0, 6, "phase:") == 0;
            const json& holder = phase ? r["phase_s"] : r;
            const std::string key = phase ? fields[c].substr(6) : fields[c];
            const json value = holder.contains(key) ? holder[key] : json();
            if (value.is_null()) {
                EXPECT_EQ(row[c], "<null>");
            } else if (value.is_string()) {
                EXPECT_EQ(row[c], value.get<std::string>());
            } else if (value.is_number_float()) {
                EXPECT_EQ(std::stod(row[c]), value.get<double>());
            } else {
                EXPECT_EQ(row[c], value.dump());
            }
        }
        EXPECT_EQ(json::parse(row.back()), r);
    }
}

TEST_F(RecordsDbTest, StationRecordsArriveFieldForField) {
    ImageRecipe recipe;
    recipe.payload = PatternPayload(12000, 5);
    const std::string image = m_dir.Write("flash.bin", BuildImage(recipe));
    std::vector<std::unique_ptr<EmulatorProcess>> boxes;
    std::vector<std::string> ports;
    for (const char* name : {"a", "b"}) {
        ports.push_back(Path(name));
        boxes.push_back(std::make_unique<EmulatorProcess>(std::vector<std::string>{
            "--serve", "--boxes", "1", "--image", image, "--swap-ms", kSwapMs, "--link",
            ports.back(), "--progress-interval-ms", "20"}));
        ASSERT_FALSE(boxes.back()->PtyPath().empty()) << boxes.back()->Output();
    }
    const std::string record = Path("records.jsonl");
    const std::string state = Path("state");
    auto station =
        Cli({"--station", "--once", "--port", ports[0], "--port", ports[1], "--record", record,
             "--records-db", m_uri, "--station-name", "L1-S2", "--state-dir", state, image});
    ASSERT_EQ(station->Wait(kStationLimit), 0) << station->Output();
    EXPECT_NE(station->Output().find("database: every record is in the database"),
              std::string::npos)
        << station->Output();

    std::vector<json> records;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        records.push_back(json::parse(line));
    }
    ASSERT_EQ(records.size(), 2u);
    ExpectRowsEqualRecords(Server(), m_database, records);
    ExpectDatabaseHolds({record});

    // The station's public key and its head (its last record's seq and chain) are kept too.
    auto shown = Cli({"--station-key-show", "--state-dir", state});
    ASSERT_EQ(shown->Wait(kStationLimit), 0) << shown->Output();
    const std::string publicKey = shown->Output().substr(0, shown->Output().find('\n'));
    std::vector<std::vector<std::string>> rows;
    std::string error;
    ASSERT_TRUE(Server().Admin("SELECT key_id, station, public_key FROM stb_station_keys", &rows,
                               &error, m_database))
        << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{records[0]["key_id"], "L1-S2", publicKey}));
    ASSERT_TRUE(Server().Admin("SELECT station, key_id, seq, chain FROM stb_station_heads", &rows,
                               &error, m_database))
        << error;
    const json& last = records[1]["seq"] == 2 ? records[1] : records[0];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"L1-S2", last["key_id"], "2", last["chain"]}));

    // The head in the database names a record cut off the end of the file; the state folder's
    // head says the same.
    const std::string keyFile = Path("l1-s2.pub");
    std::ofstream(keyFile) << publicKey << "\n";
    auto whole =
        Cli({"--verify-records", record, "--trusted-keys", keyFile, "--records-db", m_uri});
    EXPECT_EQ(whole->Wait(kStationLimit), 0) << whole->Output();
    EXPECT_NE(whole->Output().find("L1-S2: the last record is the station's head (2, from the "
                                   "records database)"),
              std::string::npos)
        << whole->Output();
    const std::string cut = Path("cut.jsonl");
    AppendLines(cut, {(records[1]["seq"] == 2 ? records[0] : records[1]).dump()});
    for (const std::vector<std::string>& heads : {std::vector<std::string>{"--records-db", m_uri},
                                                  std::vector<std::string>{"--state-dir", state}}) {
        std::vector<std::string> args = {"--verify-records", cut, "--trusted-keys", keyFile};
        args.insert(args.end(), heads.begin(), heads.end());
        auto check = Cli(args);
        EXPECT_EQ(check->Wait(kStationLimit), 1) << check->Output();
        EXPECT_NE(check->Output().find("L1-S2: record 2 is missing at the end (the station's "
                                       "head is 2"),
                  std::string::npos)
            << check->Output();
    }

    // The fields the stations are being given (slot, serial, operator, ...) have their columns.
    const std::string made = Path("made.jsonl");
    std::vector<json> madeRecords;
    for (int i = 0; i < 12; ++i) {
        madeRecords.push_back(MakeRecord(3, i));
    }
    std::vector<std::string> lines;
    for (const json& r : madeRecords) {
        lines.push_back(r.dump());
    }
    AppendLines(made, lines);
    auto upload = Cli({"--upload-records", made, "--records-db", m_uri});
    ASSERT_EQ(upload->Wait(kUploadLimit), 0) << upload->Output();
    madeRecords.insert(madeRecords.end(), records.begin(), records.end());
    ExpectRowsEqualRecords(Server(), m_database, madeRecords);
    ExpectDatabaseHolds({record, made});
}

TEST_F(RecordsDbTest, ForeignLinesAreSkippedAndOldRecordsKeepOneRow) {
    const std::string file = Path("old.jsonl");
    const std::string old = R"({"outcome":"ok","time_start":"2025-01-02T03:04:05.678Z",)"
                            R"("host":"pc1","port":"COM3","message":"Update Successful !!"})";
    AppendRecords(file, 1, 0, 3);
    AppendLines(file, {old, "", R"({"outcome":"ok","time_start":"2026-12-1)", "   ",
                       "kernel: usb 1-1: new device", R"({"note":"not a record"})"});
    AppendRecords(file, 1, 3, 5);
    // The same old record once more: the same content is the same record.
    AppendLines(file, {old});

    auto first = Cli({"--upload-records", file, "--records-db", m_uri});
    ASSERT_EQ(first->Wait(kUploadLimit), 0) << first->Output();
    EXPECT_NE(first->Output().find("7 sent, 6 new, 3 lines not records"), std::string::npos)
        << first->Output();
    ExpectDatabaseHolds({file});
    EXPECT_EQ(Server().Ids(m_database).size(), 6u);

    // Sent again from the start (the cursor gone): nothing new, nothing twice.
    ASSERT_EQ(unlink(recordsdb::CursorPath(file).c_str()), 0);
    auto again = Cli({"--upload-records", file, "--records-db", m_uri});
    ASSERT_EQ(again->Wait(kUploadLimit), 0) << again->Output();
    EXPECT_NE(again->Output().find("7 sent, 0 new"), std::string::npos) << again->Output();
    ExpectDatabaseHolds({file});
}

TEST_F(RecordsDbTest, DatabaseDownAtStartGetsTheBacklogWhenItComes) {
    ASSERT_TRUE(Server().Stop());
    const std::string file = Path("records.jsonl");
    AppendRecords(file, 1, 0, 40);
    CRecordUploader uploader(Options(file));
    uploader.Start();
    ASSERT_TRUE(WaitFor([&] { return !uploader.Status().fault.empty(); }, 20s));
    AppendRecords(file, 1, 40, 75);
    ASSERT_TRUE(WaitFor([&] { return uploader.Status().pending == 75; }, 20s))
        << uploader.Status().pending;
    const recordsdb::CUploaderStatus down = uploader.Status();
    EXPECT_FALSE(down.connected);
    EXPECT_NE(down.fault.find("cannot connect"), std::string::npos) << down.fault;

    ASSERT_TRUE(Server().Start());
    EXPECT_TRUE(uploader.WaitCaughtUp(kDrainLimit)) << uploader.Status().fault;
    const recordsdb::CUploaderStatus up = uploader.Status();
    EXPECT_TRUE(up.connected);
    EXPECT_TRUE(up.fault.empty()) << up.fault;
    EXPECT_EQ(up.uploaded, 75u);
    uploader.Stop();
    ExpectDatabaseHolds({file});
}

TEST_F(RecordsDbTest, DownMidShiftAndBackTheBacklogDrains) {
    const std::string file = Path("records.jsonl");
    CRecordUploader uploader(Options(file));
    uploader.Start();
    AppendRecords(file, 1, 0, 300);
    ASSERT_TRUE(uploader.WaitCaughtUp(kDrainLimit)) << uploader.Status().fault;
    EXPECT_EQ(Server().Ids(m_database).size(), 300u);

    ASSERT_TRUE(Server().Stop());
    // The station goes on writing; the uploader counts what waits.
    for (int i = 300; i < 1000; i += 100) {
        AppendRecords(file, 1, i, i + 100);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(WaitFor([&] { return uploader.Status().pending == 700; }, 20s))
        << uploader.Status().pending;
    EXPECT_FALSE(uploader.WaitCaughtUp(1s));
    EXPECT_FALSE(uploader.Status().fault.empty());
    // How old the backlog is: the first record the database lacks, by its end.
    std::ifstream in(file);
    std::string line;
    for (int i = 0; i <= 300; ++i) {
        std::getline(in, line);
    }
    const json firstWaiting = json::parse(line);
    EXPECT_EQ(uploader.Status().oldestPending, firstWaiting["time_end"].get<std::string>());

    ASSERT_TRUE(Server().Start());
    EXPECT_TRUE(uploader.WaitCaughtUp(kDrainLimit)) << uploader.Status().fault;
    EXPECT_EQ(uploader.Status().pending, 0u);
    EXPECT_EQ(uploader.Status().oldestPending, "");
    uploader.Stop();
    ExpectDatabaseHolds({file});
}

TEST_F(RecordsDbTest, SlowDatabaseBatchIsGivenUpAndSentAgain) {
    const std::string file = Path("records.jsonl");
    AppendRecords(file, 1, 0, 50);
    CUploaderOptions options = Options(file);
    options.statementLimit = 1s;
    CRecordUploader uploader(std::move(options));
    uploader.Start();
    ASSERT_TRUE(uploader.WaitCaughtUp(kDrainLimit)) << uploader.Status().fault;

    // Another session holds the table: the next batch waits on it and gets no answer in time.
    const std::string port = std::to_string(Server().Port());
    const char* keywords[] = {"host", "port", "user", "dbname", nullptr};
    const char* values[] = {"127.0.0.1", port.c_str(), "stb_station", m_database.c_str(), nullptr};
    std::unique_ptr<PGconn, void (*)(PGconn*)> holder(PQconnectdbParams(keywords, values, 0),
                                                      PQfinish);
    ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK) << PQerrorMessage(holder.get());
    PQclear(PQexec(holder.get(), "BEGIN"));
    std::unique_ptr<PGresult, void (*)(PGresult*)> lock(
        PQexec(holder.get(), "LOCK TABLE stb_records IN ACCESS EXCLUSIVE MODE"), PQclear);
    ASSERT_EQ(PQresultStatus(lock.get()), PGRES_COMMAND_OK) << PQerrorMessage(holder.get());

    AppendRecords(file, 1, 50, 120);
    ASSERT_TRUE(WaitFor(
        [&] { return uploader.Status().fault.find("no answer within") != std::string::npos; }, 30s))
        << uploader.Status().fault;
    EXPECT_EQ(uploader.Status().pending, 70u);

    holder.reset(); // the lock goes with its session
    EXPECT_TRUE(uploader.WaitCaughtUp(kDrainLimit)) << uploader.Status().fault;
    uploader.Stop();
    ExpectDatabaseHolds({file});
}

TEST_F(RecordsDbTest, RestartedInTheMiddleOfABatchTheBatchIsSentAgain) {
    const std::string file = Path("records.jsonl");
    AppendRecords(file, 1, 0, 1000);
    CUploaderOptions options = Options(file);
    options.batch = 200;
    int restarts = 0;
    // The second batch is inserted, not committed, when the server goes down and comes back.
    int batches = 0;
    options.beforeCommit = [&] {
        if (++batches == 2) {
            ++restarts;
            EXPECT_TRUE(Server().Stop());
            EXPECT_TRUE(Server().Start());
        }
    };
    CRecordUploader uploader(std::move(options));
    uploader.Start();
    EXPECT_TRUE(uploader.WaitCaughtUp(kDrainLimit)) << uploader.Status().fault;
    uploader.Stop();
    EXPECT_EQ(restarts, 1);
    // Five batches went in, and the one cut off was sent again.
    EXPECT_EQ(batches, 6);
    EXPECT_EQ(uploader.Status().inserted, 1000u);
    ExpectDatabaseHolds({file});
}

TEST_F(RecordsDbTest, KilledBetweenCommitAndCursorTheBatchIsSentAgainAndAbsorbed) {
    const std::string file = Path("records.jsonl");
    AppendRecords(file, 1, 0, 1200);
    setenv("STB_RECORDS_DB_HOLD_AFTER_COMMIT_MS", "60000", 1);
    auto held = Cli({"--upload-records", file, "--records-db", m_uri});
    unsetenv("STB_RECORDS_DB_HOLD_AFTER_COMMIT_MS");
    // The first batch (500) is committed; its cursor is not written yet.
    ASSERT_TRUE(WaitFor([&] { return Server().Ids(m_database).size() == 500; }, 60s))
        << held->Output();
    EXPECT_NE(access(recordsdb::CursorPath(file).c_str(), F_OK), 0);
    held->Signal(SIGKILL);
    EXPECT_EQ(held->Wait(10s), 128 + SIGKILL);

    auto rerun = Cli({"--upload-records", file, "--records-db", m_uri});
    ASSERT_EQ(rerun->Wait(kUploadLimit), 0) << rerun->Output();
    EXPECT_NE(rerun->Output().find("1200 sent, 700 new"), std::string::npos) << rerun->Output();
    ExpectDatabaseHolds({file});
}

TEST_F(RecordsDbTest, TwoStationsIntoOneDatabase) {
    const std::string a = Path("st1.jsonl");
    const std::string b = Path("st2.jsonl");
    // Both start at once on an empty database: one makes the table, the other waits for it.
    CRecordUploader first(Options(a));
    CRecordUploader second(Options(b));
    first.Start();
    second.Start();
    for (int i = 0; i < 600; i += 50) {
        AppendRecords(a, 1, i, i + 50);
        AppendRecords(b, 2, i, i + 50);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(first.WaitCaughtUp(kDrainLimit)) << first.Status().fault;
    EXPECT_TRUE(second.WaitCaughtUp(kDrainLimit)) << second.Status().fault;
    first.Stop();
    second.Stop();
    EXPECT_EQ(first.Status().inserted, 600u);
    EXPECT_EQ(second.Status().inserted, 600u);
    ExpectDatabaseHolds({a, b});
    std::vector<std::vector<std::string>> migrations;
    ASSERT_TRUE(Server().Admin("SELECT version, name FROM schema_migrations ORDER BY version",
                               &migrations, nullptr, m_database));
    // Each migration once, though two uploaders met the empty database at once.
    EXPECT_EQ(migrations,
              (std::vector<std::vector<std::string>>{
                  {"1", "001_records"}, {"2", "002_station_keys"}, {"3", "003_signed_images"}}));
}

TEST_F(RecordsDbTest, TenThousandRecordsUploadedAndSentAgainAddNothing) {
    const std::string file = Path("records.jsonl");
    AppendRecords(file, 1, 0, 10000);
    auto upload = Cli({"--upload-records", file, "--records-db", m_uri});
    ASSERT_EQ(upload->Wait(kUploadLimit), 0) << upload->Output();
    EXPECT_NE(upload->Output().find("10000 sent, 10000 new"), std::string::npos)
        << upload->Output();
    ExpectDatabaseHolds({file});

    // With its cursor at the end, a second run has nothing to send.
    auto again = Cli({"--upload-records", file, "--records-db", m_uri});
    ASSERT_EQ(again->Wait(kUploadLimit), 0) << again->Output();
    EXPECT_NE(again->Output().find("0 sent, 0 new"), std::string::npos) << again->Output();
    ExpectDatabaseHolds({file});
}

TEST_F(RecordsDbTest, ReplacedRecordFileIsSentFromItsStart) {
    const std::string file = Path("records.jsonl");
    AppendRecords(file, 1, 0, 100);
    CRecordUploader uploader(Options(file));
    uploader.Start();
    ASSERT_TRUE(uploader.WaitCaughtUp(kDrainLimit)) << uploader.Status().fault;
    // Another file under the name, longer than the old one: its start is not the old cursor's.
    const std::string moved = Path("records-old.jsonl");
    ASSERT_EQ(rename(file.c_str(), moved.c_str()), 0);
    AppendRecords(file, 2, 0, 150);
    ASSERT_TRUE(WaitFor([&] { return uploader.Status().uploaded == 250; }, kDrainLimit))
        << uploader.Status().uploaded;
    EXPECT_TRUE(uploader.WaitCaughtUp(kDrainLimit));
    uploader.Stop();
    ExpectDatabaseHolds({moved, file});
}

TEST_F(RecordsDbTest, RecordTheDatabaseRefusesIsPassedOverAndTheRestGoIn) {
    const std::string file = Path("records.jsonl");
    AppendRecords(file, 1, 0, 20);
    // jsonb takes no NUL character: this record can never go in as it is.
    json bad = MakeRecord(1, 20);
    bad["message"] = std::string("cut\0off", 7);
    AppendLines(file, {bad.dump()});
    AppendRecords(file, 1, 21, 40);
    auto upload = Cli({"--upload-records", file, "--records-db", m_uri});
    EXPECT_EQ(upload->Wait(kUploadLimit), 7) << upload->Output();
    EXPECT_NE(upload->Output().find("refused by the database"), std::string::npos)
        << upload->Output();
    EXPECT_NE(upload->Output().find("1 refused"), std::string::npos) << upload->Output();
    std::vector<std::string> expected = FileIds({file});
    expected.erase(std::find(expected.begin(), expected.end(), bad["id"].get<std::string>()));
    EXPECT_EQ(Server().Ids(m_database), expected);
}

TEST_F(RecordsDbTest, UploadWithoutTheDatabaseFailsClearly) {
    const std::string file = Path("records.jsonl");
    AppendRecords(file, 1, 0, 10);
    struct Case {
        const char* name;
        std::string uri;
        std::string passFile;
        std::string says;
        int status;
    };
    const std::vector<Case> cases = {
        {"wrong password", m_uri, Server().WrongPassFile(), "password authentication failed", 7},
        {"nobody listening",
         "postgresql://stb_station@127.0.0.1:" + std::to_string(FreeLocalPort()) + "/" + m_database,
         Server().PassFile(), "Connection refused", 7},
        {"password in the URI", "postgresql://stb_station:Secret4711@127.0.0.1/x",
         Server().PassFile(), "carries a password", 64},
        {"client key's passphrase in the URI",
         "postgresql://stb_station@127.0.0.1/x?sslpassword=Secret4711", Server().PassFile(),
         "carries a secret (sslpassword); keep it in libpq's service file", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("PGPASSFILE", c.passFile.c_str(), 1);
        auto upload = Cli({"--upload-records", file, "--records-db", c.uri});
        EXPECT_EQ(upload->Wait(kUploadLimit), c.status) << upload->Output();
        EXPECT_NE(upload->Output().find(c.says), std::string::npos) << upload->Output();
        EXPECT_EQ(upload->Output().find("Secret4711"), std::string::npos) << upload->Output();
        if (c.status == 7) {
            EXPECT_NE(upload->Output().find("10 records not in the database"), std::string::npos)
                << upload->Output();
        }
    }
    EXPECT_TRUE(Server().Ids(m_database).empty());
    setenv("PGPASSFILE", Server().PassFile().c_str(), 1);
    auto upload = Cli({"--upload-records", file, "--records-db", m_uri});
    EXPECT_EQ(upload->Wait(kUploadLimit), 0) << upload->Output();
    ExpectDatabaseHolds({file});
}

// A station whose database cannot be reached updates its boxes as ever; the records wait in its
// file and go in with a later upload. The live view (on a terminal) keeps a line on the database,
// plain output tells its fault on standard error.
struct UnreachableCase {
    const char* name;
    bool wrongPassword; // else nothing listens at the URI's port
    bool terminal;
};

class UnreachableDatabaseTest : public RecordsDbTest,
                                public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(UnreachableDatabaseTest, StationStillRunsItsBoxes) {
    const UnreachableCase& c = GetParam();
    std::string uri = m_uri;
    std::string says;
    if (c.wrongPassword) {
        setenv("PGPASSFILE", Server().WrongPassFile().c_str(), 1);
        says = "password authentication failed";
    } else {
        uri = "postgresql://stb_station@127.0.0.1:" + std::to_string(FreeLocalPort()) + "/" +
              m_database;
        says = "Connection refused";
    }
    ImageRecipe recipe;
    recipe.payload = PatternPayload(12000, 5);
    const std::string image = m_dir.Write("flash.bin", BuildImage(recipe));
    std::vector<std::unique_ptr<EmulatorProcess>> boxes;
    std::vector<std::string> ports;
    for (const char* name : {"a", "b"}) {
        ports.push_back(Path(name));
        boxes.push_back(std::make_unique<EmulatorProcess>(std::vector<std::string>{
            "--serve", "--boxes", "2", "--image", image, "--swap-ms", kSwapMs, "--link",
            ports.back(), "--progress-interval-ms", "20"}));
        ASSERT_FALSE(boxes.back()->PtyPath().empty()) << boxes.back()->Output();
    }
    const std::string record = Path("records.jsonl");
    auto station = std::make_unique<CliProcess>(
        std::vector<std::string>{STB_CLI_PATH, "--station", "--port", ports[0] + "," + ports[1],
                                 "--record", record, "--records-db", uri, image},
        c.terminal ? 200 : 0);
    for (auto& box : boxes) {
        EXPECT_EQ(box->Wait(kStationLimit), 0) << box->Output() << station->Output();
    }
    station->Signal(SIGINT);
    EXPECT_EQ(station->Wait(30s), 0) << station->Output();
    EXPECT_EQ(FileIds({record}).size(), 4u);
    const std::string out = station->Output();
    EXPECT_NE(out.find("all: 4 boxes, 4 good"), std::string::npos) << out;
    EXPECT_NE(out.find("4 records are not in the database yet"), std::string::npos) << out;
    EXPECT_NE(out.find(says), std::string::npos) << out;
    EXPECT_NE(out.find(c.terminal ? "waiting (cannot connect to the records database"
                                  : "stb-update-cli: database: "),
              std::string::npos)
        << out;

    setenv("PGPASSFILE", Server().PassFile().c_str(), 1);
    auto upload = Cli({"--upload-records", record, "--records-db", m_uri});
    EXPECT_EQ(upload->Wait(kUploadLimit), 0) << upload->Output();
    ExpectDatabaseHolds({record});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnreachableDatabaseTest,
    ::testing::Values(UnreachableCase{"WrongPasswordOnATerminal", true, true},
                      UnreachableCase{"NobodyListeningPlainLines", false, false}),
    [](const ::testing::TestParamInfo<UnreachableCase>& param) { return param.param.name; });

} // namespace
