// The station core in-process, on headless channel windows against box emulators: how each end
// (--once, --count, stop, abort) maps to counts, records and the exit code, and the numbered
// events a face reads.
#include "afxconsole.h"
#include "emulator_process.h"
#include "headless_channel.h"
#include "image_builder.h"
#include "station_core.h"
#include "temp_dir.h"
#include "update_dlg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using station::CStationCore;
using station::CStationEvent;
using station::EventKind;

constexpr auto kLimit = 90s; // generous: a loaded two-core machine

// One run of the station: the emulator options and setup going in, the records and exit code
// expected out. The name becomes part of the test's name, so it must be unique and hold only
// letters and digits.
struct Case {
    const char* name;
    std::vector<std::string> box; // emulator options
    bool once;
    long count;
    // What the test does once the first box is being flashed: "" nothing, "stop", "abort";
    // "stop-early": stops after a second with no box at all.
    const char* verb;
    // Expected outcomes in the order the records are written. The size is also the expected box
    // total and number of BoxRecord events, so an empty list means no box was recorded.
    std::vector<std::string> outcomes;
    int exitCode;
};

// gtest finds this by argument-dependent lookup and prints the name for a failing case instead of
// the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class StationCoreTest : public ::testing::TestWithParam<Case> {};

TEST_P(StationCoreTest, EndsCountsRecordsAndEvents) {
    const Case& c = GetParam();
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(12000, 5);
    const std::string file = dir.Write("flash.bin", BuildImage(recipe));
    // The station is given this link as its port; the emulator's own PtyPath() only shows that it
    // came up.
    const std::string link = dir.Path() + "/box";
    std::vector<std::string> args = {"--serve", "--image",   file,  "--link",
                                     link,      "--swap-ms", "4000"};
    args.insert(args.end(), c.box.begin(), c.box.end());
    EmulatorProcess box(args);
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();

    CUpdateDlg loader;
    loader.m_strFile = file.c_str();
    ASSERT_TRUE(loader.LoadUpdateFile());
    station::CStationSetup setup;
    setup.ports = {link};
    setup.image = loader.ShareLoadedImage();
    setup.file = file;
    setup.once = c.once;
    setup.count = c.count;
    setup.recordPath = dir.Path() + "/records.jsonl";
    // Declared before the core: its callback holds both by reference, and locals are destroyed in
    // reverse order, so they outlive it.
    std::vector<CStationEvent> sunk;
    std::mutex sunkMutex;
    CStationCore core(setup, MakeHeadlessWindow, [&](const CStationEvent& e) {
        std::lock_guard<std::mutex> lock(sunkMutex);
        sunk.push_back(e);
    });
    std::string reason;
    ASSERT_TRUE(core.Begin(reason)) << reason;

    const auto until = std::chrono::steady_clock::now() + kLimit;
    const auto started = std::chrono::steady_clock::now();
    // An empty verb counts as already done, so neither branch in the loop can fire and the station
    // has to end by itself.
    bool verbDone = std::string(c.verb).empty();
    // Leaves on the end or on the time limit; the assertion after the loop tells the two apart.
    while (!core.Ended() && std::chrono::steady_clock::now() < until) {
        core.Tick();
        const station::CStationSnapshot s = core.Snapshot();
        // This verb goes by the clock, as no box ever gets to Flashing. Its case needs a box that
        // stays silent: one flashed within the first second would fall to the branch below and be
        // aborted.
        if (!verbDone && std::string(c.verb) == "stop-early" &&
            std::chrono::steady_clock::now() - started > 1s) {
            core.Stop();
            verbDone = true;
        } else if (!verbDone && s.channels[0].view.state == station::ChannelState::Flashing) {
            if (std::string(c.verb) == "stop") {
                core.Stop();
            } else {
                // This text comes back in the record as "Stopped: aborted by the test", which is
                // checked below.
                core.Abort("aborted by the test");
            }
            verbDone = true;
        }
        afxconsole::PumpMessages(20ms);
    }
    ASSERT_TRUE(core.Ended());
    EXPECT_EQ(core.ExitCode(), c.exitCode);

    // The records, in the file as in the events.
    std::vector<std::string> outcomes;
    std::ifstream in(setup.recordPath);
    // A version 7 UUID: the third group starts with 7, and the fourth with 8, 9, a or b for the
    // variant.
    const std::regex uuid7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (std::string line; std::getline(in, line);) {
        // A line that is not valid JSON throws here, which gtest reports as a failure.
        const nlohmann::json r = nlohmann::json::parse(line);
        outcomes.push_back(r["outcome"]);
        EXPECT_TRUE(std::regex_match(r["id"].get<std::string>(), uuid7)) << r["id"];
        EXPECT_FALSE(r["tool_version"].get<std::string>().empty());
        EXPECT_FALSE(r["message"].get<std::string>().empty()) << "every record says why";
        if (r["outcome"] == "stopped") {
            EXPECT_EQ(r["message"], "Stopped: aborted by the test");
        }
    }
    EXPECT_EQ(outcomes, c.outcomes);
    const station::CStationSnapshot s = core.Snapshot();
    EXPECT_EQ(s.state, station::StationState::Ended);
    EXPECT_EQ(s.total.boxes, static_cast<int>(c.outcomes.size()));

    // Events: numbered without a gap, in time order, the records among them, the summary last.
    bool missed = true;
    const std::vector<CStationEvent> events = core.EventsAfter(0, &missed);
    EXPECT_FALSE(missed);
    ASSERT_FALSE(events.empty());
    // Fatal on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(events.size(), sunk.size());
    int records = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].seq, i + 1);
        EXPECT_EQ(sunk[i].seq, i + 1);
        if (i > 0) {
            EXPECT_LE(events[i - 1].time, events[i].time);
        }
        records += events[i].kind == EventKind::BoxRecord ? 1 : 0;
    }
    EXPECT_EQ(records, static_cast<int>(c.outcomes.size()));
    EXPECT_EQ(events.back().kind, EventKind::Summary);
    EXPECT_EQ(events.back().Json()["exit_code"], c.exitCode);
    EXPECT_TRUE(core.EventsAfter(events.back().seq, &missed).empty());
    // The given number itself is excluded: with 10 events, asking after 8 returns 9 and 10. The
    // subtraction is unsigned, so it needs at least two events.
    EXPECT_EQ(core.EventsAfter(events.size() - 2, &missed).size(), 2u);
}

// The stop and abort cases report progress every 150 ms instead of 20, which keeps the box in
// Flashing long enough for the polling loop to see it.
INSTANTIATE_TEST_SUITE_P(
    Ends, StationCoreTest,
    ::testing::Values(
        Case{"OnceOk", {"--progress-interval-ms", "20"}, true, 0, "", {"ok"}, 0},
        Case{"OnceRefused",
             {"--search-reply", "cc"},
             true,
             0,
             "",
             {"version-error"},
             station::kExitBoxFailed},
        Case{"CountMet",
             {"--boxes", "2", "--progress-interval-ms", "20"},
             false,
             2,
             "",
             {"ok", "ok"},
             0},
        // Stopped while a box is flashed: the box finishes; an endless station ends well.
        Case{"StopFinishesTheBox", {"--progress-interval-ms", "150"}, false, 0, "stop", {"ok"}, 0},
        Case{"AbortStopsTheBox",
             {"--progress-interval-ms", "150"},
             false,
             0,
             "abort",
             {"stopped"},
             station::kExitStopped},
        // --count not met when stopped: not a success.
        Case{"CountNotMet",
             {"--search-reply", "none"},
             false,
             3,
             "stop-early",
             {},
             station::kExitStopped}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace
