// stb-update-cli --station against several box emulators on pseudo-terminals: boxes taken one
// after another on every channel, their records, the ends (--once, --count, Ctrl+C once and
// twice, SIGTERM, SIGHUP), an adapter pulled while waiting, record files shared by two stations,
// and record files that stop taking records.
#include "cli_process.h"
#include "box_series.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "station_events.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <map>
#include <memory>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kStationLimit = 60s; // generous: a loaded two-core machine
// A box swap takes longer than the station's 2 s absence rule, with room for a loaded machine: a
// box connected sooner is taken for the one just updated, which is right, but not this test.
constexpr char kSwapMs[] = "4000";

std::vector<std::uint8_t> Image(std::size_t payload) {
    ImageRecipe recipe;
    recipe.payload = PatternPayload(payload, 5);
    return BuildImage(recipe);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Every line of the file is one whole JSON object.
std::vector<json> ReadRecords(const std::string& path) {
    std::ifstream in(path);
    std::vector<json> records;
    for (std::string line; std::getline(in, line);) {
        json record = json::parse(line, nullptr, false);
        EXPECT_FALSE(record.is_discarded()) << "not a whole JSON line: " << line;
        if (!record.is_discarded()) {
            records.push_back(record);
        }
    }
    return records;
}

class StationTest : public ::testing::Test {
protected:
    void SetUp() override { m_file = m_dir.Write("flash.bin", Image(12000)); }

    // A series of boxes behind the link `name`; extra options for the scenario.
    std::string AddBoxes(const std::string& name, int boxes, std::vector<std::string> extra = {}) {
        return StartBoxSeries(m_boxes, m_dir, name, m_file, kSwapMs, boxes, extra);
    }

    std::unique_ptr<CliProcess> Station(std::vector<std::string> args) {
        args.insert(args.begin(), {STB_CLI_PATH, "--station"});
        args.push_back(m_file);
        return std::make_unique<CliProcess>(args);
    }

    std::string Record() const { return m_dir.Path() + "/records.jsonl"; }

    TempDir m_dir;
    std::string m_file;
    std::vector<std::unique_ptr<EmulatorProcess>> m_boxes;
};

TEST_F(StationTest, FourChannelsTakeTheirBoxesOneAfterAnother) {
    const std::vector<std::string> ports = {
        AddBoxes("a", 2), AddBoxes("b", 2, {"--fail-box", "2", "--search-reply", "cc"}),
        AddBoxes("c", 2, {"--boot-chatter"}), AddBoxes("d", 2)};
    auto station = Station({"--port", ports[0] + "," + ports[1], "--port", ports[2], "--port",
                            ports[3], "--record", Record(), "--json"});
    // Each series ends after its second box; a box flashed twice would be a third update.
    for (std::size_t i = 0; i < m_boxes.size(); ++i) {
        SCOPED_TRACE(ports[i]);
        EXPECT_EQ(m_boxes[i]->Wait(kStationLimit), i == 1 ? 1 : 0)
            << m_boxes[i]->Output() << station->Output();
        EXPECT_NE(m_boxes[i]->Output().find(i == 1 ? "1 of 2 boxes" : "2 of 2 boxes"),
                  std::string::npos);
    }
    station->Signal(SIGINT);
    // A refused box fails the station.
    EXPECT_EQ(station->Wait(30s), 6) << station->Output();

    std::map<std::string, std::vector<std::string>> outcomes;
    for (const json& r : ReadRecords(Record())) {
        outcomes[r["port"]].push_back(r["outcome"]);
        for (const char* field :
             {"time_start", "time_end", "host", "port_stable", "file", "file_size", "header_crc",
              "image_crc", "target_id", "message", "attempts", "stream_bytes", "phase_s"}) {
            EXPECT_TRUE(r.contains(field)) << field << " missing in " << r.dump();
        }
        EXPECT_EQ(r["file"], m_file);
        EXPECT_EQ(r["target_id"], "01020304050607");
        EXPECT_EQ(r["file_size"], 12029);
        EXPECT_LE(r["time_start"].get<std::string>(), r["time_end"].get<std::string>());
        if (r["outcome"] == "ok") {
            EXPECT_EQ(r["stream_bytes"], 12004);
            EXPECT_EQ(r["message"], "Update Successful !!");
        } else {
            EXPECT_EQ(r["stream_bytes"], 0);
            EXPECT_EQ(r["message"], "STB Version Error!!");
        }
    }
    const std::vector<std::string> good = {"ok", "ok"};
    EXPECT_EQ(outcomes[ports[0]], good);
    EXPECT_EQ(outcomes[ports[1]], (std::vector<std::string>{"ok", "version-error"}));
    EXPECT_EQ(outcomes[ports[2]], good);
    EXPECT_EQ(outcomes[ports[3]], good);

    // --json: every line of standard output is an event object of its own.
    int boxEvents = 0;
    bool summary = false;
    for (const std::string& line : Lines(station->Output())) {
        const json event = json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << line;
        ASSERT_TRUE(event.contains("event") && event.contains("port")) << line;
        boxEvents += event["event"] == "box" ? 1 : 0;
        if (event["event"] == "summary") {
            summary = true;
            EXPECT_EQ(event["total"]["boxes"], 8);
            EXPECT_EQ(event["total"]["good"], 7);
            EXPECT_EQ(event["total"]["failed"]["version-error"], 1);
        }
    }
    EXPECT_EQ(boxEvents, 8);
    EXPECT_TRUE(summary);
}

TEST_F(StationTest, OnceEndsAfterOneBoxPerChannel) {
    const std::string a = AddBoxes("a", 1);
    const std::string b = AddBoxes("b", 1);
    auto station = Station({"--port", a, "--port", b, "--once", "--record", Record()});
    EXPECT_EQ(station->Wait(kStationLimit), 0) << station->Output();
    const auto records = ReadRecords(Record());
    ASSERT_EQ(records.size(), 2u);
    for (const json& r : records) {
        EXPECT_EQ(r["outcome"], "ok");
    }
    // Plain lines, each prefixed with its port, and the summary.
    EXPECT_NE(station->Output().find(a + ": Update Successful !!"), std::string::npos);
    EXPECT_NE(station->Output().find("all: 2 boxes, 2 good, 0 failed"), std::string::npos)
        << station->Output();
}

TEST_F(StationTest, CountEndsAfterThatManyGoodBoxes) {
    const std::string a = AddBoxes("a", 3);
    auto station = Station({"--port", a, "--count", "2"});
    EXPECT_EQ(station->Wait(kStationLimit), 0) << station->Output();
    EXPECT_NE(station->Output().find("all: 2 boxes, 2 good"), std::string::npos)
        << station->Output();
}

TEST_F(StationTest, AdapterPulledWhileWaitingIsTakenBackWhenItReturns) {
    const std::string link = m_dir.Path() + "/adapter";
    auto silent = std::make_unique<EmulatorProcess>(
        std::vector<std::string>{"--serve", "--search-reply", "none", "--link", link});
    ASSERT_FALSE(silent->PtyPath().empty());
    auto station = Station({"--port", link, "--once", "--record", Record()});
    ASSERT_TRUE(station->WaitForOutput("Searching STB", 30s)) << station->Output();
    silent.reset(); // pulled: the terminal and its name go away
    ASSERT_TRUE(station->WaitForOutput(link + ": port missing", 30s)) << station->Output();
    EmulatorProcess back({"--image", m_file, "--link", link, "--progress-interval-ms", "20"});
    EXPECT_EQ(station->Wait(kStationLimit), 0) << station->Output();
    EXPECT_EQ(back.Wait(10s), 0) << back.Output();
    const auto records = ReadRecords(Record());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"], "ok");
}

struct Interrupts {
    const char* name;
    int signo;
    int count;
    int exitCode;
    const char* outcome;
};

void PrintTo(const Interrupts& p, std::ostream* os) {
    *os << p.name;
}

class StationInterruptTest : public StationTest,
                             public ::testing::WithParamInterface<Interrupts> {};

TEST_P(StationInterruptTest, RunningUpdateFinishesOrIsStopped) {
    const Interrupts& p = GetParam();
    // A slow flash phase: about 4 s, in which the interrupts arrive.
    const std::string a = AddBoxes("a", 1, {"--progress-interval-ms", "400"});
    const std::string idle = m_dir.Path() + "/idle";
    EmulatorProcess empty({"--serve", "--search-reply", "none", "--link", idle});
    auto station = Station({"--port", a, "--port", idle, "--record", Record()});
    ASSERT_TRUE(station->WaitForOutput(a + ": Updating ... 10%", 60s)) << station->Output();
    for (int i = 0; i < p.count; ++i) {
        station->Signal(p.signo);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(station->Wait(60s), p.exitCode) << station->Output();
    const auto records = ReadRecords(Record());
    // The idle channel had no box: nothing to record there.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"], p.outcome);
    EXPECT_NE(station->Output().find("press Ctrl+C again"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Interrupts, StationInterruptTest,
                         ::testing::Values(Interrupts{"Once", SIGINT, 1, 0, "ok"},
                                           Interrupts{"Twice", SIGINT, 2, 130, "stopped"},
                                           // A closed terminal stops as SIGTERM does.
                                           Interrupts{"Terminate", SIGTERM, 1, 0, "ok"},
                                           Interrupts{"HangUp", SIGHUP, 1, 0, "ok"},
                                           Interrupts{"HangUpTwice", SIGHUP, 2, 130, "stopped"}),
                         [](const ::testing::TestParamInfo<Interrupts>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(StationTest, TwoStationsAppendWholeLinesToOneRecordFile) {
    std::vector<std::string> ports;
    for (const char* name : {"a", "b", "c", "d"}) {
        ports.push_back(AddBoxes(name, 1));
    }
    auto first = Station({"--port", ports[0] + "," + ports[1], "--once", "--record", Record()});
    auto second = Station({"--port", ports[2] + "," + ports[3], "--once", "--record", Record()});
    EXPECT_EQ(first->Wait(kStationLimit), 0) << first->Output();
    EXPECT_EQ(second->Wait(kStationLimit), 0) << second->Output();
    const auto records = ReadRecords(Record());
    ASSERT_EQ(records.size(), 4u);
    std::map<std::string, int> perPort;
    for (const json& r : records) {
        ++perPort[r["port"]];
    }
    for (const std::string& port : ports) {
        EXPECT_EQ(perPort[port], 1) << port;
    }
}

TEST_F(StationTest, NothingTouchesAPortBeforeTheFileAndTheRecordFileAreGood) {
    const std::string link = m_dir.Path() + "/box";
    EmulatorProcess box({"--serve", "--link", link});
    auto bad = Image(100);
    bad[60] ^= 0x01;
    const std::string badFile = m_dir.Write("bad.bin", bad);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {{STB_CLI_PATH, "--station", "--port", link, badFile}, 1, "Open File Failed !!"},
        {{STB_CLI_PATH, "--station", "--port", link, "--record", m_dir.Path(), m_file},
         64,
         "cannot open the record file"},
        {{STB_CLI_PATH, "--station", "--port", link, "--port", link, m_file}, 64, "given twice"},
        {{STB_CLI_PATH, "--station", "--port", link, "--once", "--count", "3", m_file},
         64,
         "exclude each other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        CliProcess run(c.args);
        EXPECT_EQ(run.Wait(30s), c.exitCode) << run.Output();
        EXPECT_NE(run.Output().find(c.says), std::string::npos) << run.Output();
    }
    EXPECT_EQ(box.Output().find("search request"), std::string::npos) << box.Output();
}

// A row whose port does not open says why: missing, or in use by which program.
TEST_F(StationTest, RowSaysWhyItsPortDoesNotOpen) {
    const std::string held = m_dir.Path() + "/held";
    EmulatorProcess box({"--serve", "--search-reply", "none", "--link", held});
    CliProcess holder({STB_CLI_PATH, "--port", held, m_file});
    ASSERT_TRUE(holder.WaitForOutput("Searching", 30s)) << holder.Output();
    const std::string missing = m_dir.Path() + "/missing";
    auto station = Station({"--port", missing + "," + held, "--json"});
    const std::string inUse = "port in use by stb-update-cli (pid " + std::to_string(holder.Pid());
    const auto told = [&] {
        bool busy = false;
        for (const json& e : StationEvents(station->Output(), "status")) {
            busy = busy || (e["port"] == held && e.value("status", "").rfind(inUse, 0) == 0);
        }
        return busy && StatusCount(station->Output(), missing, "port missing") >= 1;
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!told() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(told()) << station->Output();
    station->Signal(SIGINT);
    EXPECT_EQ(station->Wait(30s), 0) << station->Output();
}

// The adapter pulled while a box is flashed: the row says the box needs another update, the
// record says port-lost, and once the port is back the channel updates the box on it.
TEST_F(StationTest, BoxCutOffByAPulledAdapterIsUpdatedAgainWhenThePortIsBack) {
    const std::string link = m_dir.Path() + "/adapter";
    auto pulled = std::make_unique<EmulatorProcess>(std::vector<std::string>{
        "--image", m_file, "--unplug-in", "flash", "--link", link, "--progress-interval-ms", "20"});
    ASSERT_FALSE(pulled->PtyPath().empty()) << pulled->Output();
    auto station = Station({"--port", link, "--once", "--json", "--record", Record()});
    const auto lost = [&] {
        for (const json& e : StationEvents(station->Output(), "channel")) {
            if (e["port"] == link && e.value("status", "") == "port lost - update again") {
                return true;
            }
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!lost() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(lost()) << station->Output();
    pulled.reset();
    EmulatorProcess back({"--image", m_file, "--link", link, "--progress-interval-ms", "20"});
    // --once is met by the box that was updated, not by the one that was cut off; the cut-off
    // counts as a failed box.
    EXPECT_EQ(station->Wait(kStationLimit), 6) << station->Output();
    EXPECT_EQ(back.Wait(10s), 0) << back.Output();
    std::vector<std::string> outcomes;
    for (const json& r : ReadRecords(Record())) {
        outcomes.push_back(r["outcome"]);
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"port-lost", "ok"}));
}

// A box that stops taking data mid-stream holds only its own row: the row ends as a transfer
// error after the stall limit while another row finishes its box.
TEST_F(StationTest, FrozenBoxEndsItsRowWhileAnotherRowFinishes) {
    // At the line rate the stream takes far longer than the terminal buffers hold.
    ImageRecipe recipe;
    recipe.payload = PatternPayload(256 * 1024, 5);
    const std::string big = m_dir.Write("big.bin", BuildImage(recipe));
    const std::string frozen = m_dir.Path() + "/frozen";
    EmulatorProcess stuck({"--image", big, "--line-rate", "--link", frozen});
    const std::string fine = m_dir.Path() + "/fine";
    EmulatorProcess other({"--image", big, "--line-rate", "--link", fine});
    CliProcess station({STB_CLI_PATH, "--station", "--port", frozen + "," + fine, "--once",
                        "--record", Record(), big});
    ASSERT_TRUE(stuck.WaitForOutput("digest echoed", 30s)) << stuck.Output();
    std::this_thread::sleep_for(300ms);
    stuck.Signal(SIGSTOP);
    // The other row's stream takes about 23 s: it outlasts the stall limit.
    EXPECT_EQ(station.Wait(kStationLimit), 6) << station.Output();
    stuck.Signal(SIGCONT);
    std::map<std::string, json> byPort;
    for (const json& r : ReadRecords(Record())) {
        byPort[r["port"]] = r;
    }
    ASSERT_EQ(byPort.size(), 2u);
    EXPECT_EQ(byPort[frozen]["outcome"], "transfer-error");
    EXPECT_NE(byPort[frozen]["message"].get<std::string>().find("stopped taking data"),
              std::string::npos)
        << byPort[frozen].dump();
    EXPECT_EQ(byPort[fine]["outcome"], "ok");
    EXPECT_LT(byPort[frozen]["time_end"].get<std::string>(),
              byPort[fine]["time_end"].get<std::string>());
}

// Stopped before the work asked for was done: not a success, and the summary says what is
// missing.
TEST_F(StationTest, OnceOrCountStoppedBeforeItIsMetIsNoSuccess) {
    const std::string silent = m_dir.Path() + "/silent";
    EmulatorProcess box({"--serve", "--search-reply", "none", "--link", silent});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int signo;
        const char* missing;
    };
    const Case cases[] = {
        {"once, port missing, SIGTERM",
         {"--port", m_dir.Path() + "/none", "--once"},
         SIGTERM,
         "1 of 1 channel had no box"},
        {"once, port missing, SIGHUP",
         {"--port", m_dir.Path() + "/none", "--once"},
         SIGHUP,
         "1 of 1 channel had no box"},
        {"count, box never answers, SIGTERM",
         {"--port", silent, "--count", "5"},
         SIGTERM,
         "0 of 5 good boxes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto station = Station(c.args);
        ASSERT_TRUE(station->WaitForOutput(": ", 30s)) << station->Output();
        std::this_thread::sleep_for(500ms);
        station->Signal(c.signo);
        EXPECT_EQ(station->Wait(30s), 130) << station->Output();
        EXPECT_NE(station->Output().find(std::string("stopped before its end: ") + c.missing),
                  std::string::npos)
            << station->Output();
    }
}

// A record file that stops taking records: the fault is told, no channel takes a new box while
// it lasts, the records wait in order and go through once the file takes them again; no record
// is ever torn or glued to another. Never mended, the station ends with exit 7 and hands the
// records over on standard error.
struct RecordFault {
    const char* name;
    // Prepares the record file's place; false: the case cannot run here (it skips).
    std::function<bool(const std::string& dir, std::string& record)> prepare;
    std::function<void(const std::string& record)> breakIt;
    std::function<void(const std::string& record)> mend; // null: never mended
    bool fault;                                          // false: only a warning
};

void PrintTo(const RecordFault& p, std::ostream* os) {
    *os << p.name;
}

class StationRecordFaultTest : public StationTest,
                               public ::testing::WithParamInterface<RecordFault> {
protected:
    void TearDown() override {
        if (!m_mount.empty()) {
            umount2(m_mount.c_str(), MNT_DETACH);
        }
    }
    std::string m_mount;
};

std::string g_mountPoint; // the tmpfs of the running case, for its mend to free

bool FillUp(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const std::string block(512, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    return true;
}

TEST_P(StationRecordFaultTest, RecordsWaitArmingHoldsAndNothingIsTorn) {
    const RecordFault& p = GetParam();
    std::string record = Record();
    if (!p.prepare(m_dir.Path(), record)) {
        GTEST_SKIP() << "cannot set up " << p.name << " here (needs root for a small tmpfs)";
    }
    if (!g_mountPoint.empty()) {
        m_mount = g_mountPoint;
    }
    // The next box comes only after the fault has been mended: a box put in while arming is
    // held is taken for the one that was updated, and must leave first.
    const std::string port = m_dir.Path() + "/a";
    m_boxes.push_back(std::make_unique<EmulatorProcess>(
        std::vector<std::string>{"--serve", "--boxes", "2", "--image", m_file, "--swap-ms", "20000",
                                 "--link", port, "--progress-interval-ms", "150"}));
    auto station = Station({"--port", port, "--count", "2", "--json", "--record", record});
    // Broken while the first box is being flashed: its record is the first to meet the fault.
    ASSERT_TRUE(station->WaitForOutput("\"phase\":\"flash\"", 60s)) << station->Output();
    p.breakIt(record);
    const auto faults = [&station] { return StationEvents(station->Output(), "record-fault"); };
    if (p.fault) {
        ASSERT_TRUE(station->WaitForOutput("\"event\":\"record-fault\"", 60s)) << station->Output();
        ASSERT_FALSE(faults().front()["text"].is_null());
        EXPECT_NE(faults().front()["text"].get<std::string>().find(record), std::string::npos);
        // Longer than the absence rule (the line is silent while the box is swapped): without the
        // hold, the channel would be searching for its next box by now.
        std::this_thread::sleep_for(5s);
        EXPECT_EQ(faults().size(), 1u) << station->Output();
        const auto faultSeq = faults().front()["seq"].get<long>();
        for (const auto& e : StationEvents(station->Output(), "channel")) {
            if (e["seq"].get<long>() > faultSeq) {
                EXPECT_NE(e.value("status", ""), "searching") << "armed during the fault";
            }
        }
        if (!p.mend) {
            station->Signal(SIGTERM);
            EXPECT_EQ(station->Wait(60s), 7) << station->Output();
            const std::string out = station->Output();
            EXPECT_NE(out.find("could not be written"), std::string::npos) << out;
            // The box's record is handed over whole on standard error.
            EXPECT_NE(out.find("\n{\"attempts\""), std::string::npos) << out;
            return;
        }
        p.mend(record);
    }
    EXPECT_EQ(station->Wait(kStationLimit), 0) << station->Output();
    if (p.fault) {
        ASSERT_EQ(faults().size(), 2u) << station->Output();
        EXPECT_TRUE(faults().back()["text"].is_null()) << "the recovery is told";
    } else {
        EXPECT_EQ(faults().size(), 0u);
        EXPECT_EQ(StationEvents(station->Output(), "warning").size(), 1u) << station->Output();
    }
    // Every line of the file is whole; both boxes are there, once each, in order.
    std::ifstream in(record);
    std::vector<json> boxes;
    for (std::string line; std::getline(in, line);) {
        const json r = json::parse(line, nullptr, false);
        ASSERT_FALSE(r.is_discarded()) << "torn or glued: " << line;
        if (r.contains("outcome")) {
            boxes.push_back(r);
        }
    }
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0]["outcome"], "ok");
    EXPECT_EQ(boxes[1]["outcome"], "ok");
    EXPECT_LT(boxes[0]["time_end"].get<std::string>(), boxes[1]["time_end"].get<std::string>());
}

const auto kPlainFile = [](const std::string&, std::string&) { return true; };

INSTANTIATE_TEST_SUITE_P(
    Faults, StationRecordFaultTest,
    ::testing::Values(
        // Deleted under the station: written again at its path, with a warning.
        RecordFault{"Deleted", kPlainFile, [](const std::string& r) { std::remove(r.c_str()); },
                    nullptr, false},
        // Replaced by a folder: nothing can be written until the folder goes.
        RecordFault{"ReplacedByFolder", kPlainFile,
                    [](const std::string& r) {
                        std::remove(r.c_str());
                        mkdir(r.c_str(), 0755);
                    },
                    [](const std::string& r) { rmdir(r.c_str()); }, true},
        RecordFault{"NeverMended", kPlainFile,
                    [](const std::string& r) {
                        std::remove(r.c_str());
                        mkdir(r.c_str(), 0755);
                    },
                    nullptr, true},
        // A full disk: the record's write is cut short inside the file's last page, and must
        // neither stay as a fragment nor swallow the next record.
        RecordFault{
            "FullDisk",
            [](const std::string& dir, std::string& record) {
                g_mountPoint.clear();
                const std::string small = dir + "/small";
                if (geteuid() != 0 || mkdir(small.c_str(), 0755) != 0 ||
                    mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0) {
                    return false;
                }
                g_mountPoint = small;
                record = small + "/rec.jsonl";
                // Another program's line fills most of the first page.
                std::ofstream(record) << "{\"note\":\"" << std::string(3900, 'n') << "\"}\n";
                return true;
            },
            [](const std::string&) { FillUp(g_mountPoint + "/filler"); },
            [](const std::string&) { std::remove((g_mountPoint + "/filler").c_str()); }, true}),
    [](const ::testing::TestParamInfo<RecordFault>& param) {
        return std::string(param.param.name);
    });

// A config file's [slots] beside a --port: the slot's channel is known by its name in the live
// view, the summary and its records, and the live view's first column fits the longest name.
TEST_F(StationTest, SlotsFromTheConfigAndALiveViewThatFitsLongNames) {
    // A by-id name as long as udev makes them.
    const std::string longName = AddBoxes("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", 1);
    const std::string socket = AddBoxes("pci-0000:00:14.0-usb-0:2:1.0-port0", 1);
    const std::string config = m_dir.Path() + "/station.ini";
    {
        std::ofstream out(config);
        out << "record = " << Record() << "\noperator = Ann\n\n[slots]\nA1 = " << socket << "\n";
    }
    std::vector<std::string> args = {STB_CLI_PATH, "--station", "--config", config,
                                     "--port",     longName,    "--once",   m_file};
    CliProcess station(args, 200);
    EXPECT_EQ(station.Wait(kStationLimit), 0) << station.Output();
    const std::string output = station.Output();

    // The last frame of the live view: the rows, then the total.
    std::map<std::string, std::string> rows;
    std::size_t at = 0;
    while ((at = output.find("\r\033[K", at)) != std::string::npos) {
        at += 4;
        const std::string line = output.substr(at, output.find_first_of("\r\n", at) - at);
        for (const std::string& name : {longName, std::string("A1"), std::string("total")}) {
            if (line.rfind(name + " ", 0) == 0) {
                rows[name] = line;
            }
        }
    }
    ASSERT_EQ(rows.size(), 3u) << output;
    const std::size_t column = longName.size() + 1;
    for (const auto& [name, line] : rows) {
        SCOPED_TRACE(line);
        ASSERT_GT(line.size(), column);
        EXPECT_EQ(line.find_first_not_of(' ', name.size()), column);
    }
    EXPECT_EQ(rows[longName].substr(column, 15), "OK - remove box");
    EXPECT_EQ(rows["A1"].substr(column, 15), "OK - remove box");
    EXPECT_NE(output.find("  A1: 1 box, 1 good"), std::string::npos) << output;

    std::map<json, json> ports;
    for (const json& r : ReadRecords(Record())) {
        ports[r["slot"]] = r["port"];
        EXPECT_EQ(r["operator"], "Ann");
    }
    EXPECT_EQ(ports, (std::map<json, json>{{json(), longName}, {"A1", m_boxes[1]->PtyPath()}}));
}

TEST_F(StationTest, SlotsThatCannotBeUsedAreRefused) {
    const std::string config = m_dir.Path() + "/station.ini";
    {
        std::ofstream out(config);
        out << "[slots]\nA1 = /dev/ttyUSB0 /dev/ttyUSB1\n";
    }
    // A socket's link and the device it leads to are one port.
    const std::string link = m_dir.Path() + "/socket";
    ASSERT_EQ(symlink(m_file.c_str(), link.c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        const char* problem;
    };
    const Case cases[] = {
        {{"--station", "--slot", "A1=/dev/a", "--slot", "a1=/dev/b"}, "the slot a1 is given twice"},
        {{"--station", "--slot", "A1=" + link, "--port", m_file}, "are the same device"},
        {{"--station", "--slot", "A1"}, "a slot is NAME=PORT"},
        {{"--station", "--config", config}, "the slot A1 needs one port"},
        {{"--slot", "A1=/dev/a"}, "are station options"},
        {{"--list-ports", "--slot", "A1=/dev/a"}, "--list-ports takes no --slot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        std::vector<std::string> args = {STB_CLI_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(m_file);
        CliProcess cli(args);
        EXPECT_EQ(cli.Wait(30s), 64) << cli.Output();
        EXPECT_NE(cli.Output().find(c.problem), std::string::npos) << cli.Output();
    }
}

// Names go into every record and onto terminals and logs: a control character in one is a
// usage error, on the command line or in the config file, before any port is touched.
TEST_F(StationTest, NamesWithControlCharactersAreRefused) {
    const std::string config = m_dir.Path() + "/names.ini";
    std::ofstream(config) << "operator = Ann\x1B[2J\n";
    const std::string port = m_dir.Path() + "/no-such-port";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* problem;
    };
    const Case cases[] = {
        {"an operator with a terminal title sequence",
         {"--station", "--port", port, "--operator", "Ann\x1B]0;owned\x07"},
         "--operator: the name holds a control character (at byte 4)"},
        {"a station name with a forged line",
         {"--station", "--port", port, "--station-name", "line 3\nstation ok"},
         "--station-name: the name holds a control character"},
        {"an operator from the config file",
         {"--station", "--port", port, "--config", config},
         "--operator: the name holds a control character"},
        {"a station name in a single run",
         {"--port", port, "--station-name", "pc7\r"},
         "--station-name: the name holds a control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {STB_CLI_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(m_file);
        CliProcess cli(args);
        EXPECT_EQ(cli.Wait(30s), 64) << cli.Output();
        EXPECT_NE(cli.Output().find(c.problem), std::string::npos) << cli.Output();
    }
    // Other characters are names like any: the names pass, and the next check speaks.
    CliProcess accented({STB_CLI_PATH, "--station", "--port", port, "--operator", "J\xC3\xB6rg",
                         "--station-name", "L\xC3\xADnea 3"});
    EXPECT_EQ(accented.Wait(30s), 64) << accented.Output();
    EXPECT_NE(accented.Output().find("the update file is missing"), std::string::npos)
        << accented.Output();
}

// --require-serial on the console: the serials come on standard input, a "SLOT SERIAL" line
// each; nothing is searched for before, and a line for no slot is told and left.
TEST_F(StationTest, SerialsFromStandardInputReleaseTheirSlots) {
    const std::string socket = AddBoxes("pci-0000:00:14.0-usb-0:3:1.0-port0", 1);
    // The serials are written to the pipe only once the station has shown its waiting row.
    // It stays open until the station has ended.
    const std::string out = m_dir.Path() + "/out";
    const std::string script = "while ! grep -q 'A1: scan serial' '" + out +
                               "' 2>/dev/null; do sleep 0.1; done; sleep 2; "
                               "printf 'B9 SN0\\na1 SN-77\\n'; "
                               "while ! grep -q 'Summary' '" +
                               out + "'; do sleep 0.1; done";
    CliProcess station(
        {"/bin/sh", "-c",
         "(" + script + ") | '" + STB_CLI_PATH + "' --station --once --require-serial --record '" +
             Record() + "' --slot A1='" + socket + "' '" + m_file + "' 2>&1 | tee '" + out + "'"});
    // The pipe ends with the station (its summary).
    ASSERT_EQ(station.Wait(kStationLimit), 0) << station.Output();
    const std::string output = station.Output();
    EXPECT_NE(output.find("A1: box ok"), std::string::npos) << output;
    const std::size_t waiting = output.find("A1: scan serial");
    const std::size_t search = output.find("A1: Searching STB");
    ASSERT_NE(waiting, std::string::npos) << output;
    EXPECT_GT(search, output.find("A1: serial SN-77")) << output;
    EXPECT_NE(output.find("\"B9 SN0\" is not taken: no slot or port B9"), std::string::npos)
        << output;
    const auto records = ReadRecords(Record());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["serial"], "SN-77");
    EXPECT_EQ(records[0]["slot"], "A1");
}

// A box left on the line after its update is not taken again: its row says "remove box" (a plain
// line of its own) until a serial on standard input says the box there is another one.
TEST_F(StationTest, BoxLeftOnTheLineWaitsForANewSerialFromStandardInput) {
    const std::string link = m_dir.Path() + "/a";
    EmulatorProcess box({"--serve", "--boxes", "2", "--image", m_file, "--answer-every-search",
                         "--link", link, "--progress-interval-ms", "20"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    const std::string out = m_dir.Path() + "/out";
    const std::string script = "while ! grep -q 'A1: remove box' '" + out +
                               "' 2>/dev/null; do sleep 0.1; done; sleep 2; "
                               "printf 'A1 SN-2\\n'; "
                               "while ! grep -q 'Summary' '" +
                               out + "'; do sleep 0.1; done";
    CliProcess station({"/bin/sh", "-c",
                        "(" + script + ") | '" + STB_CLI_PATH + "' --station --count 2 --record '" +
                            Record() + "' --slot A1='" + link + "' '" + m_file + "' 2>&1 | tee '" +
                            out + "'"});
    ASSERT_EQ(station.Wait(kStationLimit), 0) << station.Output();
    EXPECT_EQ(box.Wait(30s), 0) << box.Output();
    const std::string output = station.Output();
    const std::size_t first = output.find("A1: box ok");
    const std::size_t waits = output.find("A1: remove box");
    const std::size_t given = output.find("A1: serial SN-2");
    ASSERT_NE(first, std::string::npos) << output;
    ASSERT_NE(waits, std::string::npos) << output;
    ASSERT_NE(given, std::string::npos) << output;
    EXPECT_LT(first, waits);
    EXPECT_LT(waits, given);
    // Nothing was searched for between the first box and the serial.
    EXPECT_EQ(output.find("A1: Searching STB", first), output.rfind("A1: Searching STB"));
    EXPECT_GT(output.rfind("A1: Searching STB"), given) << output;
    const auto records = ReadRecords(Record());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0]["serial"].is_null());
    EXPECT_EQ(records[1]["serial"], "SN-2");
}

// With --require-serial, standard input that ends leaves the rows waiting for serials that only
// the HTTP API can give, or none: a warning says so, and so do the rows.
struct InputEnds {
    const char* name;
    bool listen;
    const char* warning;
    const char* words;
};

class StationInputEndsTest : public StationTest, public ::testing::WithParamInterface<InputEnds> {};

TEST_P(StationInputEndsTest, WarningAndRowsSayWhereSerialsCanStillComeFrom) {
    const InputEnds& p = GetParam();
    const std::string link = AddBoxes("a", 1);
    std::string command = "exec '" + std::string(STB_CLI_PATH) +
                          "' --station --json --require-serial --slot A1='" + link + "' ";
    if (p.listen) {
        command += "--listen 127.0.0.1:0 --state-dir '" + m_dir.Path() + "/state' ";
    }
    // Standard input is a pipe that ends after the rows have waited for a while.
    command += "'" + m_file + "' < <(sleep 2)";
    CliProcess station({"/bin/bash", "-c", command});
    ASSERT_TRUE(station.WaitForOutput(p.words, kStationLimit)) << station.Output();
    station.Signal(SIGINT);
    ASSERT_NE(station.Wait(kStationLimit), -1) << station.Output();

    std::vector<json> events;
    for (const std::string& line : Lines(station.Output())) {
        const json e = json::parse(line, nullptr, false);
        if (e.is_object()) {
            events.push_back(e);
        }
    }
    const auto at = [&events](const std::function<bool(const json&)>& is) {
        return std::find_if(events.begin(), events.end(), is) - events.begin();
    };
    const auto waiting = at([](const json& e) {
        return e.value("event", "") == "channel" && e.value("status", "") == "scan serial" &&
               e.value("slot", json()) == "A1";
    });
    const auto warned = at([](const json& e) { return e.value("event", "") == "warning"; });
    const auto told = at([&p](const json& e) {
        return e.value("event", "") == "channel" && e.value("status", "") == p.words &&
               e.value("slot", json()) == "A1";
    });
    ASSERT_LT(warned, static_cast<std::ptrdiff_t>(events.size())) << station.Output();
    EXPECT_LT(waiting, warned) << "the row waited while the input was open";
    EXPECT_LT(warned, told);
    const std::string text = events[static_cast<std::size_t>(warned)]["text"];
    EXPECT_EQ(text.rfind("Standard input has ended", 0), 0u) << text;
    EXPECT_NE(text.find(p.warning), std::string::npos) << text;
    EXPECT_EQ(at([](const json& e) { return e.value("event", "") == "box-arrived"; }),
              static_cast<std::ptrdiff_t>(events.size()))
        << "no box was searched for";
}

INSTANTIATE_TEST_SUITE_P(
    InputEnds, StationInputEndsTest,
    ::testing::Values(
        InputEnds{"NoApi", false, "no serial can come", "scan serial (no source left)"},
        InputEnds{"Api", true, "serials now come only over the HTTP API (http://127.0.0.1:",
                  "scan serial (API only)"}),
    [](const ::testing::TestParamInfo<InputEnds>& c) { return std::string(c.param.name); });

} // namespace
