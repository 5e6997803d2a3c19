// A long shift in one process: a station of four channels serves a long series of small boxes,
// and what the station process holds (descriptors, threads, resident memory) after the first
// part of the shift is what it holds at the end. Both checkpoints are taken with every channel
// idle and its port missing, so that no run of the moment is counted.
//
// Sizes (environment): STB_SOAK_BOXES boxes in all (default 100), STB_SOAK_CHECKPOINT the box
// after which the first figures are taken (default 20); scripts/soak.sh runs 1,000 and 100.
#include "cli_process.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "proc_usage.h"
#include "station_events.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr int kChannels = 4;
constexpr std::size_t kPayload = 1024;
// Longer than the station's 2 s absence rule, with room for a loaded machine (3 s was not
// enough once: the next box answered while the station still waited for the last to leave).
constexpr char kSwapMs[] = "4000";
// A series starts with the line silent: a channel that lost its port takes a box that is there
// when the port comes back for the one it last updated. The station tries the port every 2 s and
// then needs 2 s of silence; room for a loaded machine.
constexpr char kFirstBoxAfterMs[] = "8000";
constexpr auto kPerBoxLimit = 30s; // generous: a box takes about 4 s with its swap
constexpr auto kStatusLimit = 60s;
// Resident memory may differ by this much between the checkpoints (allocator noise); a
// station that kept something of every box would grow by more over a long shift.
constexpr long kRssMarginKiB = 1024;

long EnvNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

class StationSoak : public ::testing::Test {
protected:
    void SetUp() override {
        ImageRecipe recipe;
        recipe.payload = PatternPayload(kPayload, 3);
        m_file = m_dir.Write("flash.bin", BuildImage(recipe));
        for (int i = 0; i < kChannels; ++i) {
            m_links.push_back(m_dir.Path() + "/box" + std::to_string(i));
        }
    }

    // Waits until every channel has told its port missing `times` times.
    bool WaitAllMissing(CliProcess& station, int times) {
        const auto until = SteadyClock::now() + kStatusLimit;
        for (const std::string& link : m_links) {
            while (StatusCount(station.Output(), link, "port missing") < times &&
                   SteadyClock::now() < until) {
                std::this_thread::sleep_for(50ms);
            }
            if (StatusCount(station.Output(), link, "port missing") < times) {
                return false;
            }
        }
        // The last run's end has been handled by now; let the main loop settle.
        std::this_thread::sleep_for(500ms);
        return true;
    }

    // Serves `boxes` boxes spread over the channels and waits until all were served.
    void Serve(long boxes) {
        std::vector<std::unique_ptr<EmulatorProcess>> series;
        for (int i = 0; i < kChannels; ++i) {
            const long mine = boxes / kChannels + (i < boxes % kChannels ? 1 : 0);
            series.push_back(std::make_unique<EmulatorProcess>(std::vector<std::string>{
                "--serve", "--boxes", std::to_string(mine), "--swap-ms", kSwapMs, "--image", m_file,
                "--link", m_links[static_cast<std::size_t>(i)], "--progress-interval-ms", "10",
                "--first-box-after-ms", kFirstBoxAfterMs}));
            ASSERT_FALSE(series.back()->PtyPath().empty()) << series.back()->Output();
        }
        const auto limit = kPerBoxLimit * (boxes / kChannels + 1);
        for (auto& s : series) {
            const int status =
                s->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
            EXPECT_EQ(status, 0) << s->Output();
        }
    }

    TempDir m_dir;
    std::string m_file;
    std::vector<std::string> m_links;
};

TEST_F(StationSoak, ThousandBoxesLeaveTheStationAsItWas) {
    const long boxes = EnvNumber("STB_SOAK_BOXES", 100);
    const long checkpoint = EnvNumber("STB_SOAK_CHECKPOINT", 20);
    ASSERT_GT(boxes, checkpoint);
    const std::string record = m_dir.Path() + "/records.jsonl";
    std::vector<std::string> args = {STB_CLI_PATH, "--station", "--json", "--record", record};
    for (const std::string& link : m_links) {
        args.insert(args.end(), {"--port", link});
    }
    args.push_back(m_file);
    CliProcess station(args);
    ASSERT_TRUE(WaitAllMissing(station, 1)) << station.Output();
    const ProcUsage start = ReadProcUsage(station.Pid());

    const auto began = SteadyClock::now();
    Serve(checkpoint);
    ASSERT_TRUE(WaitAllMissing(station, 2)) << station.Output();
    const ProcUsage first = ReadProcUsage(station.Pid());

    Serve(boxes - checkpoint);
    ASSERT_TRUE(WaitAllMissing(station, 3)) << station.Output();
    const ProcUsage last = ReadProcUsage(station.Pid());
    const double took = std::chrono::duration<double>(SteadyClock::now() - began).count();

    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(60s), 0) << station.Output().substr(0, 4000);

    std::printf("station soak, %d channels, %ld boxes in %.0f s\n", kChannels, boxes, took);
    std::printf("  at the start:     %s\n", Describe(start).c_str());
    std::printf("  after box %-6ld %s\n", checkpoint, Describe(first).c_str());
    std::printf("  after box %-6ld %s\n", boxes, Describe(last).c_str());
    ASSERT_TRUE(start.valid && first.valid && last.valid);
    EXPECT_EQ(ExtraFds(first, last), std::vector<std::string>{});
    EXPECT_EQ(ExtraFds(start, last), std::vector<std::string>{});
    EXPECT_EQ(last.fds.size(), first.fds.size());
    EXPECT_EQ(last.threads, first.threads);
    EXPECT_LE(last.rssKiB, first.rssKiB + kRssMarginKiB);

    // Every box was updated once, and well.
    std::ifstream in(record);
    long good = 0;
    long lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        const json r = json::parse(line, nullptr, false);
        good += !r.is_discarded() && r["outcome"] == "ok" ? 1 : 0;
    }
    EXPECT_EQ(lines, boxes);
    EXPECT_EQ(good, boxes);
}

} // namespace
