// A hostile line: the emulator's boxes (--chaos SEED) damage their own side of the line at
// random, and every update, through single runs and through a station, must still end within
// the wait of the phase it was in, report success only for a box that says it received the
// whole correct image and completed, close its port, leave no descriptor or thread behind, and
// keep a record that agrees with the exit code. A failing seed is printed with what replays it.
//
// Sizes (environment): STB_CHAOS_SEEDS single runs (default 200), STB_CHAOS_STATION_SEEDS
// station channels, one seed each (default 24, four channels a station), STB_CHAOS_BOXES boxes
// per station channel (default 2), STB_CHAOS_FIRST_SEED (default 1), STB_CHAOS_RATE (default
// 0.1), STB_CHAOS_PARALLEL runs side by side (default 24).
#include "chaos.h"
#include "cli_process.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "proc_usage.h"
#include "station_events.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 2048;
constexpr char kReportEvery[] = "20"; // ms between flash reports: short updates
constexpr char kSwapMs[] = "3000";    // longer than the station's 2 s absence rule
// How long the PC may stay in a phase (update/: 50 search rounds of 200 ms and a 140 ms read;
// 16 s for the echo; 0.5 s and 500 reads of 20 ms for the acknowledgement; 120 s without a flash
// report, after ten reports a box may delay by up to 4 s each), with room for a loaded machine.
const std::map<std::string, double> kPhaseBound = {
    {"search", 30.0}, {"digest", 30.0}, {"stream", 25.0}, {"flash", 200.0}};
const char* const kPhases[] = {"search", "digest", "stream", "flash"};
constexpr auto kRunLimit = 300s;     // a single run that is still going then has hung
constexpr auto kStationLimit = 900s; // the same for a series of boxes
// After its boxes a channel may still wait out the flash phase: 120 s without a report.
constexpr auto kStatusLimit = 200s;

long EnvNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

std::string Rate() {
    const char* v = std::getenv("STB_CHAOS_RATE");
    return v != nullptr && *v != '\0' ? v : "0.1";
}

std::vector<json> ReadRecords(const std::string& path, std::vector<std::string>& problems) {
    std::ifstream in(path);
    std::vector<json> records;
    for (std::string line; std::getline(in, line);) {
        json record = json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.contains("outcome") || !record.contains("phase_s")) {
            problems.push_back("record is no whole JSON line: " + line);
        } else {
            records.push_back(record);
        }
    }
    return records;
}

// "2026-12-16T07:46:18.123Z" as milliseconds since 1970.
long long EpochMillis(const std::string& iso) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

// A box's life on the line, as the emulator tells it.
struct BoxLife {
    long long on = -1;
    long long done = -1;
    bool ok = false;
    bool intact = false;
};

std::vector<BoxLife> ParseBoxes(const std::string& output) {
    std::vector<BoxLife> boxes;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        long long number = 0;
        long long at = 0;
        char verdict[16] = {};
        char spoke[16] = {};
        if (std::sscanf(line.c_str(), "box %lld on the line at %lld", &number, &at) == 2 &&
            line.find(" done ") == std::string::npos) {
            boxes.resize(static_cast<std::size_t>(std::max<long long>(number, 1)));
            boxes[static_cast<std::size_t>(number - 1)].on = at;
        } else if (std::sscanf(line.c_str(), "box %lld done at %lld: %15[A-Z], spoke %15s", &number,
                               &at, verdict, spoke) == 4 &&
                   number >= 1 && static_cast<std::size_t>(number) <= boxes.size()) {
            BoxLife& box = boxes[static_cast<std::size_t>(number - 1)];
            box.done = at;
            box.ok = std::string(verdict) == "OK";
            box.intact = std::string(spoke) == "intact";
        }
    }
    return boxes;
}

// The exit code a single run's record calls for. A lost line ends the run as the stage it cut
// short: the search's, the digest's, or the transfer's once bytes were streamed or the stream
// phase is on the record.
int ExitCodeOf(const json& record) {
    static const std::map<std::string, int> codes = {
        {"ok", 0},           {"not-found", 2},      {"version-error", 2},
        {"digest-error", 3}, {"transfer-error", 4}, {"flash-timeout", 4},
        {"stopped", 130}};
    const std::string outcome = record["outcome"];
    if (outcome == "port-lost") {
        const json& phases = record["phase_s"];
        const auto reached = [&phases](const char* phase) {
            return phases.contains(phase) && phases[phase].get<double>() > 0.0;
        };
        if (reached("stream") || reached("flash") || record.value("stream_bytes", 0) > 0) {
            return 4;
        }
        return reached("digest") ? 3 : 2;
    }
    const auto it = codes.find(outcome);
    return it == codes.end() ? -2 : it->second;
}

// The phase a run ended in (the last it reached) must have ended within its bound.
void CheckPhaseBound(const json& record, bool station, std::vector<std::string>& problems) {
    const json& phases = record["phase_s"];
    std::string last;
    for (const char* phase : kPhases) {
        if (phases.contains(phase) && phases[phase].get<double>() > 0.0) {
            last = phase;
        }
    }
    // A station searches for as long as no box comes: its search has no bound.
    if (last.empty() || (station && last == "search")) {
        return;
    }
    const double took = phases[last].get<double>();
    if (took > kPhaseBound.at(last)) {
        problems.push_back("the " + last + " phase took " + std::to_string(took) +
                           " s, more than its bound of " + std::to_string(kPhaseBound.at(last)) +
                           " s");
    }
}

struct RunResult {
    std::vector<std::string> problems;
    std::vector<std::string> tallies; // "verdict -> outcome" of every box
    std::string replay;
    std::string log;
};

class ChaosRuns : public ::testing::Test {
protected:
    void SetUp() override {
        ImageRecipe recipe;
        recipe.payload = PatternPayload(kPayload, 9);
        m_file = m_dir.Write("flash.bin", BuildImage(recipe));
    }

    // Runs job(0..count-1), `parallel` at a time.
    static void RunAll(long count, const std::function<void(long)>& job) {
        const long parallel = std::max(1L, EnvNumber("STB_CHAOS_PARALLEL", 24));
        std::atomic<long> next{0};
        std::vector<std::thread> workers;
        for (long w = 0; w < std::min(parallel, count); ++w) {
            workers.emplace_back([&] {
                for (long i = next++; i < count; i = next++) {
                    job(i);
                }
            });
        }
        for (auto& w : workers) {
            w.join();
        }
    }

    // Reports every failing run with its replay, and what the runs came to.
    static void Report(const std::vector<RunResult>& results, const std::string& what) {
        std::map<std::string, int> tally;
        int failing = 0;
        int ok = 0;
        int failed = 0;
        for (const RunResult& r : results) {
            for (const std::string& t : r.tallies) {
                ++tally[t];
                (t.find("-> ok") != std::string::npos ? ok : failed) += 1;
            }
            if (r.problems.empty()) {
                continue;
            }
            ++failing;
            std::string text;
            for (const std::string& p : r.problems) {
                text += "  - " + p + "\n";
            }
            ADD_FAILURE() << r.replay << "\n" << text << r.log;
        }
        std::printf("%s: %zu runs, %d failing\n", what.c_str(), results.size(), failing);
        for (const auto& t : tally) {
            std::printf("  box verdict %-28s %d\n", t.first.c_str(), t.second);
        }
        // The line must really be hostile, and still let updates through.
        if (ok + failed >= 40) {
            EXPECT_GE(ok * 10, ok + failed) << "fewer than one update in ten succeeded";
            EXPECT_GE(failed * 10, ok + failed) << "fewer than one update in ten failed";
        }
    }

    RunResult SingleRun(long long seed) const {
        RunResult result;
        const std::string seedText = std::to_string(seed);
        TempDir dir;
        const std::string record = dir.Path() + "/record.jsonl";
        // The port is a name of this run's own: a run whose box hung up reopens its port by
        // name, and a terminal's number is soon another test's.
        const std::string link = dir.Path() + "/box";
        std::vector<std::string> boxArgs = {"--image", m_file, "--chaos", seedText, "--chaos-rate"};
        boxArgs.insert(boxArgs.end(),
                       {Rate(), "--progress-interval-ms", kReportEvery, "--link", link});
        result.replay = "seed " + seedText + " (single run): replay with stb-emulator";
        for (const auto& a : boxArgs) {
            result.replay += " " + a;
        }
        result.replay += ", then stb-update-cli --port " + link + " " + m_file;
        EmulatorProcess box(boxArgs);
        if (box.PtyPath().empty()) {
            result.problems.push_back("the emulator did not start: " + box.Output());
            return result;
        }
        CliProcess cli({STB_CLI_PATH, "--port", link, "--record", record, m_file});
        const int code = cli.Wait(kRunLimit);
        const int boxStatus = box.Wait(60s);
        const std::string boxOutput = box.Output();
        result.log = "emulator:\n" + boxOutput + "stb-update-cli (exit " + std::to_string(code) +
                     "):\n" + cli.Output();
        auto& problems = result.problems;
        if (code < 0) {
            problems.push_back("stb-update-cli did not end within its limit");
            return result;
        }
        if (boxStatus < 0) {
            problems.push_back("the emulator did not end after the run");
        }
        // The box saw the PC let go of the line (or pulled it itself).
        if (boxOutput.find("the PC closed the line") == std::string::npos &&
            boxOutput.find("hung up, as a pulled adapter") == std::string::npos) {
            problems.push_back("the emulator did not see the line closed");
        }
        const std::vector<BoxLife> boxes = ParseBoxes(boxOutput);
        if (boxes.size() != 1 || boxes[0].done < 0) {
            problems.push_back("the emulator gave no verdict for its box");
            return result;
        }
        const BoxLife& b = boxes[0];
        if (code == 0 && !b.ok) {
            problems.push_back("success reported for a box whose verdict is FAILED");
        }
        if (b.ok && b.intact && code != 0) {
            problems.push_back("the box spoke intact and completed, but the run failed");
        }
        const std::vector<json> records = ReadRecords(record, problems);
        if (records.size() != 1) {
            problems.push_back("expected one record, found " + std::to_string(records.size()));
        } else {
            const std::string outcome = records[0]["outcome"];
            if (ExitCodeOf(records[0]) != code) {
                problems.push_back("the record says " + outcome + ", the exit code is " +
                                   std::to_string(code));
            }
            CheckPhaseBound(records[0], false, problems);
            result.tallies.push_back(std::string(b.ok ? "OK" : "FAILED") +
                                     (b.intact ? " intact" : " damaged") + " -> " + outcome);
        }
        return result;
    }

    // A station with one channel per seed; each channel's box series draws from its seed.
    RunResult StationRun(const std::vector<long long>& seeds, long boxes) const {
        RunResult result;
        auto& problems = result.problems;
        TempDir dir;
        const std::string record = dir.Path() + "/records.jsonl";
        std::vector<std::string> links;
        std::vector<std::string> args = {STB_CLI_PATH, "--station", "--json", "--record", record};
        result.replay = "seeds";
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            links.push_back(dir.Path() + "/box" + std::to_string(i));
            args.insert(args.end(), {"--port", links.back()});
            result.replay += " " + std::to_string(seeds[i]);
        }
        args.push_back(m_file);
        result.replay += " (station, one channel each): replay with stb-emulator --serve --boxes " +
                         std::to_string(boxes) + " --swap-ms " + kSwapMs + " --image " + m_file +
                         " --chaos SEED --chaos-rate " + Rate() + " --progress-interval-ms " +
                         kReportEvery + " --link PORT for each, then stb-update-cli --station";

        // The station starts before its boxes: every port is missing, and what the process
        // holds then is what it must hold again at the end.
        CliProcess station(args);
        const auto missingEvents = [&station](const std::string& port) {
            return StatusCount(station.Output(), port, "port missing");
        };
        const auto waitMissing = [&](int times) {
            const auto until = SteadyClock::now() + kStatusLimit;
            for (const auto& link : links) {
                while (missingEvents(link) < times && SteadyClock::now() < until) {
                    std::this_thread::sleep_for(50ms);
                }
                if (missingEvents(link) < times) {
                    return false;
                }
            }
            return true;
        };
        if (!waitMissing(1)) {
            problems.push_back("the station did not report its ports missing at the start");
            result.log = station.Output();
            return result;
        }
        // What the station process holds with every port missing and no run going.
        std::this_thread::sleep_for(300ms);
        const ProcUsage before = ReadProcUsage(station.Pid());

        std::vector<std::unique_ptr<EmulatorProcess>> series;
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            series.push_back(std::make_unique<EmulatorProcess>(std::vector<std::string>{
                "--serve", "--boxes", std::to_string(boxes), "--swap-ms", kSwapMs, "--image",
                m_file, "--link", links[i], "--progress-interval-ms", kReportEvery, "--chaos",
                std::to_string(seeds[i]), "--chaos-rate", Rate()}));
        }
        std::vector<std::string> outputs;
        for (auto& s : series) {
            if (s->Wait(kStationLimit) < 0) {
                problems.push_back("a series of boxes did not end within its limit");
            }
            outputs.push_back(s->Output());
        }
        // Every series has ended and removed its link: each channel loses its port again.
        const bool allMissing = waitMissing(2);
        if (!allMissing) {
            problems.push_back("the station did not report every port missing after its boxes");
        }
        std::this_thread::sleep_for(300ms);
        const ProcUsage after = ReadProcUsage(station.Pid());
        if (allMissing && before.valid && after.valid) {
            for (const std::string& fd : ExtraFds(before, after)) {
                problems.push_back("descriptor left open: " + fd);
            }
            if (after.threads != before.threads) {
                problems.push_back("threads: " + std::to_string(before.threads) + " before, " +
                                   std::to_string(after.threads) + " after");
            }
        }
        station.Signal(SIGINT);
        const int code = station.Wait(60s);
        result.log =
            "stb-update-cli --station (exit " + std::to_string(code) + "):\n" + station.Output();
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            result.log += "emulator of seed " + std::to_string(seeds[i]) + ":\n" + outputs[i];
        }
        if (code < 0) {
            problems.push_back("the station did not end after Ctrl+C");
        }

        const std::vector<json> records = ReadRecords(record, problems);
        int expected = 0;
        for (const json& r : records) {
            const std::string outcome = r["outcome"];
            if (outcome == "stopped") {
                expected = 130;
            } else if (outcome != "ok" && expected == 0) {
                expected = 6;
            }
            CheckPhaseBound(r, true, problems);
        }
        if (code >= 0 && code != expected) {
            problems.push_back("the records call for exit code " + std::to_string(expected) +
                               ", the station gave " + std::to_string(code));
        }
        // Each record belongs to the box that was on the line when its search was answered.
        for (std::size_t i = 0; i < links.size(); ++i) {
            const std::vector<BoxLife> lives = ParseBoxes(outputs[i]);
            std::vector<std::vector<std::string>> outcomes(lives.size());
            for (const json& r : records) {
                if (r["port"] != links[i]) {
                    continue;
                }
                const long long at = EpochMillis(r["time_start"]);
                bool placed = false;
                for (std::size_t k = 0; k < lives.size() && !placed; ++k) {
                    const long long end = lives[k].done < 0 ? lives[k].on + 3600000 : lives[k].done;
                    if (at >= lives[k].on - 500 && at <= end + 100) {
                        outcomes[k].push_back(r["outcome"]);
                        placed = true;
                    }
                }
                if (!placed) {
                    problems.push_back("a record for no box on the line: " + r.dump());
                }
            }
            for (std::size_t k = 0; k < lives.size(); ++k) {
                const BoxLife& b = lives[k];
                const std::string name =
                    "seed " + std::to_string(seeds[i]) + " box " + std::to_string(k + 1);
                if (b.done < 0) {
                    problems.push_back(name + ": no verdict");
                    continue;
                }
                const auto oks = std::count(outcomes[k].begin(), outcomes[k].end(), "ok");
                if (oks > 0 && !b.ok) {
                    problems.push_back(name + ": success recorded for a box whose verdict is "
                                              "FAILED");
                }
                if (oks > 1) {
                    problems.push_back(name + ": updated twice");
                }
                if (b.ok && b.intact && (outcomes[k].size() != 1 || oks != 1)) {
                    problems.push_back(name + ": spoke intact and completed, but was not "
                                              "recorded once as ok");
                }
                std::string outcome = outcomes[k].empty() ? "no record" : outcomes[k].back();
                result.tallies.push_back(std::string(b.ok ? "OK" : "FAILED") +
                                         (b.intact ? " intact" : " damaged") + " -> " + outcome);
            }
        }
        return result;
    }

    TempDir m_dir;
    std::string m_file;
};

TEST_F(ChaosRuns, SingleRunsEndInTimeAndNeverClaimABoxThatFailed) {
    const long count = EnvNumber("STB_CHAOS_SEEDS", 200);
    const long first = EnvNumber("STB_CHAOS_FIRST_SEED", 1);
    std::vector<RunResult> results(static_cast<std::size_t>(count));
    RunAll(count, [&](long i) { results[static_cast<std::size_t>(i)] = SingleRun(first + i); });
    Report(results, "single runs");
}

TEST_F(ChaosRuns, StationChannelsEndInTimeAndLeaveNothingBehind) {
    const long seeds = EnvNumber("STB_CHAOS_STATION_SEEDS", 24);
    const long boxes = EnvNumber("STB_CHAOS_BOXES", 2);
    const long first = EnvNumber("STB_CHAOS_FIRST_SEED", 1) + 100000;
    constexpr long kChannels = 4;
    const long stations = (seeds + kChannels - 1) / kChannels;
    std::vector<RunResult> results(static_cast<std::size_t>(stations));
    RunAll(stations, [&](long s) {
        std::vector<long long> group;
        for (long c = 0; c < kChannels && s * kChannels + c < seeds; ++c) {
            group.push_back(first + s * kChannels + c);
        }
        results[static_cast<std::size_t>(s)] = StationRun(group, boxes);
    });
    Report(results, "station channels");
}

// The damage itself, without a line: what a seed decides is the same every time, and never
// forges an answer better than the one the box gave.
TEST(ChaosDamage, TheSameSeedAndBoxDecideTheSameEveryTime) {
    int differ = 0;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const emulator::Chaos a({seed, 0.5, 1});
        const emulator::Chaos again({seed, 0.5, 1});
        const emulator::Chaos otherBox({seed, 0.5, 2});
        for (std::size_t i = 0; i < 10; ++i) {
            const auto x = a.For(emulator::Message::Report, i, 2);
            const auto y = again.For(emulator::Message::Report, i, 2);
            EXPECT_EQ(x.fault, y.fault);
            EXPECT_EQ(x.delay, y.delay);
            EXPECT_EQ(x.at, y.at);
            EXPECT_EQ(x.mask, y.mask);
            differ += otherBox.For(emulator::Message::Report, i, 2).fault != x.fault ? 1 : 0;
        }
        EXPECT_EQ(a.At(emulator::Moment::Ack, 0), again.At(emulator::Moment::Ack, 0));
    }
    EXPECT_GT(differ, 200) << "the box's number hardly changes what happens";
}

TEST(ChaosDamage, NeverForgesAnAcknowledgementACompletionOrARefusal) {
    using emulator::Chaos;
    using emulator::Fault;
    using emulator::Message;
    std::map<Fault, int> seen;
    for (std::uint64_t seed = 1; seed <= 5000; ++seed) {
        const Chaos chaos({seed, 1.0, static_cast<long long>(seed % 7)});
        // A box that leaves before its last report: acknowledgement, then 10 % to 90 %.
        std::vector<std::uint8_t> line;
        const auto ack = chaos.For(Message::Ack, 0, 2);
        ++seen[ack.fault];
        const auto ackOut = Chaos::Apply(ack, {0xCC, 0x01});
        line.insert(line.end(), ackOut.begin(), ackOut.end());
        for (std::size_t i = 0; i < 9; ++i) {
            const auto report = chaos.For(Message::Report, i, 2);
            ++seen[report.fault];
            const auto out = Chaos::Apply(report, {0xDD, static_cast<std::uint8_t>(10 * (i + 1))});
            line.insert(line.end(), out.begin(), out.end());
        }
        // Lost or garbled in its marker: no acknowledgement went out (a NUL beside it leaves
        // the acknowledgement itself on the line).
        const bool ackDamaged = ack.fault == Fault::Drop || ack.fault == Fault::DropMarker ||
                                ack.fault == Fault::FlipBit;
        for (std::size_t k = 0; k + 1 < line.size(); ++k) {
            ASSERT_FALSE(line[k] == 0xDD && line[k + 1] >= 99)
                << "seed " << seed << ": a completion the box never reported";
            ASSERT_FALSE(ackDamaged && line[k] == 0xCC && line[k + 1] == 0x01)
                << "seed " << seed << ": an acknowledgement the box's damage made";
        }
        // A reply that said "present" never reads as a version refusal.
        std::vector<std::uint8_t> reply = {'T', 'E', 'L', 'V', 'A', '0', 1, 2, 3, 4, 5, 6, 7, 0xBB};
        const auto damaged = Chaos::Apply(chaos.For(Message::Reply, 0, reply.size()), reply);
        EXPECT_EQ(std::count(damaged.begin(), damaged.end(), 0xCC), 0) << "seed " << seed;
    }
    // Every kind of damage was drawn.
    for (Fault f : {Fault::Drop, Fault::DropMarker, Fault::FlipBit, Fault::Insert, Fault::Delay,
                    Fault::Stall}) {
        EXPECT_GT(seen[f], 50) << Chaos::Name(f);
    }
}

} // namespace
