// stb-update-cli, a single run and a station, against a box that is pulled off the line in each
// phase of the update, and against one that stops reading in the middle of the stream: the run
// ends with the right outcome soon after, never by waiting out the phase's own limits.
#include "cli_process.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "station_events.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The flash phase alone waits 120 s for a report: a run that noticed nothing would take that.
constexpr auto kRunLimit = 150s;
// The loss is to be noticed within a second; a loaded machine may add to that.
constexpr auto kNoticeTolerance = 3s;
// The stream's stall limit (update/image_download.cpp) and what a loaded machine may add.
constexpr auto kStallLimit = 5s;
constexpr auto kStallTolerance = 3s;

const std::string kSendFileError = "Send File Error !!";
const std::string kLineLost = "The line to the box was lost (adapter gone or write failed).";
// The first lines of the stages' failures, and the status of a search that found no box.
const std::string kNotFound = "Can not find STB !!";
const std::string kDigestError = "Send Digest Error !!";
const std::string kNotFoundStatus = "Can not find STB or version error";
// A station row whose box was cut off, and one whose port went away with no box on it.
const std::string kRowPortLost = "port lost - update again";
const std::string kRowPortMissing = "port missing";

bool HasLine(const std::string& output, const std::string& line) {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

std::vector<std::uint8_t> Image(std::size_t payload) {
    ImageRecipe recipe;
    recipe.payload = PatternPayload(payload, 5);
    return BuildImage(recipe);
}

// The one record the run wrote.
nlohmann::json ReadRecord(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return nlohmann::json::parse(line, nullptr, false);
}

// The last phase the record says the run reached.
std::string LastPhase(const nlohmann::json& record) {
    std::string last;
    for (const char* phase : {"search", "digest", "stream", "flash"}) {
        if (record["phase_s"].contains(phase) && record["phase_s"][phase].get<double>() > 0.0) {
            last = phase;
        }
        // Bytes streamed say the stream began, even one shorter than the record's millisecond.
        if (std::string(phase) == "stream" && record.value("stream_bytes", 0) > 0) {
            last = phase;
        }
    }
    return last;
}

// Polls `done` until it holds or `limit` has passed; whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct Loss {
    const char* unplugIn; // the emulator's --unplug-in
    const char* phase;    // the phase the run is in then, as its record names it
    const char* message;  // the first line of the stage's failure; the loss is said under it
    bool notFoundStatus;  // the status line then says that no box was found
    int exitCode;         // the single run's, as the stage's failure gives it
    bool boxOnTheLine;    // a station has taken a box, which it records and must update again
};

void PrintTo(const Loss& loss, std::ostream* os) {
    *os << loss.unplugIn;
}

class LineLossTest : public ::testing::TestWithParam<Loss> {};

TEST_P(LineLossTest, SingleRunEndsAsPortLostAtOnce) {
    const Loss& loss = GetParam();
    TempDir dir;
    const std::string file = dir.Write("flash.bin", Image(20000));
    const std::string record = dir.Path() + "/record.jsonl";
    // The port is a name that goes away with the box: a terminal's number is soon another
    // test's.
    const std::string link = dir.Path() + "/box";
    // Reports a second apart: the PC reads the acknowledgement half a second after the stream,
    // so the box is pulled well inside the flash phase.
    EmulatorProcess box({"--image", file, "--unplug-in", loss.unplugIn, "--link", link,
                         "--progress-interval-ms", "1000"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    CliProcess cli({STB_CLI_PATH, "--port", link, "--record", record, file});
    ASSERT_TRUE(cli.Started());

    ASSERT_TRUE(box.WaitForOutput("hung up, as a pulled adapter", 60s)) << box.Output();
    const auto lost = Clock::now();
    const int status = cli.Wait(kRunLimit);
    const auto took = Clock::now() - lost;
    const std::string output = cli.Output();
    std::printf("unplugged in %s: the run ended %.3f s later\n", loss.unplugIn,
                std::chrono::duration<double>(took).count());

    const std::string told = std::string(loss.message) + "\n" + kLineLost;
    EXPECT_EQ(status, loss.exitCode) << output;
    EXPECT_LT(took, kNoticeTolerance) << "ideal under 1 s; " << output;
    EXPECT_TRUE(HasLine(output, told)) << output;
    // Only the stage's own words: no other stage's failure, and the search's status after the
    // search alone.
    for (const std::string& other : {kNotFound, kDigestError, kSendFileError}) {
        if (other != loss.message) {
            EXPECT_EQ(output.find(other), std::string::npos) << output;
        }
    }
    EXPECT_EQ(HasLine(output, kNotFoundStatus), loss.notFoundStatus) << output;
    const nlohmann::json written = ReadRecord(record);
    ASSERT_FALSE(written.is_discarded()) << "no record";
    EXPECT_EQ(written["outcome"], "port-lost");
    EXPECT_EQ(written["message"], told);
    EXPECT_EQ(LastPhase(written), loss.phase) << written.dump();
}

// The same losses on a station: a box cut off in any phase is recorded as port-lost and its row
// says it needs another update, the stage's failure with the loss under it as its message; a
// port that goes away while the search has no box answering is only missing. The station's
// exit code is its own: a failed box, whatever the stage.
TEST_P(LineLossTest, StationTellsTheLossAtOnce) {
    const Loss& loss = GetParam();
    TempDir dir;
    const std::string file = dir.Write("flash.bin", Image(20000));
    const std::string record = dir.Path() + "/records.jsonl";
    const std::string link = dir.Path() + "/box";
    EmulatorProcess box({"--image", file, "--unplug-in", loss.unplugIn, "--link", link,
                         "--progress-interval-ms", "1000"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    CliProcess station(
        {STB_CLI_PATH, "--station", "--json", "--port", link, "--record", record, file});
    ASSERT_TRUE(station.Started());

    ASSERT_TRUE(box.WaitForOutput("hung up, as a pulled adapter", 60s)) << box.Output();
    const auto lost = Clock::now();
    const std::string row = loss.boxOnTheLine ? kRowPortLost : kRowPortMissing;
    const auto rowTold = [&] {
        for (const nlohmann::json& e : StationEvents(station.Output(), "channel")) {
            if (e["port"] == link && e.value("status", "") == row) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil(rowTold, kRunLimit)) << station.Output();
    const auto took = Clock::now() - lost;
    std::printf("unplugged in %s: the station's row said \"%s\" %.3f s later\n", loss.unplugIn,
                row.c_str(), std::chrono::duration<double>(took).count());
    EXPECT_LT(took, kNoticeTolerance) << "ideal under 1 s; " << station.Output();

    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(60s), loss.boxOnTheLine ? 6 : 0) << station.Output();
    const std::string output = station.Output();
    std::vector<std::string> lossMessages;
    for (const nlohmann::json& e : StationEvents(output, "message")) {
        const std::string text = e.value("text", "");
        if (text.find(kLineLost) != std::string::npos) {
            lossMessages.push_back(text);
        }
    }
    std::vector<nlohmann::json> written;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        written.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    if (!loss.boxOnTheLine) {
        EXPECT_TRUE(lossMessages.empty()) << output;
        EXPECT_TRUE(written.empty()) << "a record for no box: " << output;
        return;
    }
    const std::string told = std::string(loss.message) + "\n" + kLineLost;
    EXPECT_EQ(lossMessages, std::vector<std::string>{told}) << output;
    ASSERT_EQ(written.size(), 1u) << output;
    ASSERT_FALSE(written[0].is_discarded());
    EXPECT_EQ(written[0]["outcome"], "port-lost");
    EXPECT_EQ(written[0]["message"], told);
    EXPECT_EQ(LastPhase(written[0]), loss.phase) << written[0].dump();
}

// A loss ends the run through the stage it cut short: the search's, the digest's, the transfer's
// (stream, acknowledgement and flash alike).
INSTANTIATE_TEST_SUITE_P(
    Phases, LineLossTest,
    ::testing::Values(Loss{"search", "search", "Can not find STB !!", true, 2, false},
                      Loss{"digest", "digest", "Send Digest Error !!", false, 3, true},
                      Loss{"stream", "stream", "Send File Error !!", false, 4, true},
                      Loss{"ack", "stream", "Send File Error !!", false, 4, true},
                      Loss{"flash", "flash", "Send File Error !!", false, 4, true}),
    [](const ::testing::TestParamInfo<Loss>& param) { return std::string(param.param.unplugIn); });

// A box that stops reading (frozen, the line still there) holds the stream's write; the run
// gives up after the stall limit, as a transfer error that says why.
TEST(FrozenBoxTest, StreamEndsAsTransferErrorAfterTheStallLimit) {
    TempDir dir;
    // At the line rate the stream takes about 23 s: far more than the terminal buffers.
    const std::string file = dir.Write("flash.bin", Image(256 * 1024));
    const std::string record = dir.Path() + "/record.jsonl";
    EmulatorProcess box({"--image", file, "--line-rate"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    CliProcess cli({STB_CLI_PATH, "--port", box.PtyPath(), "--record", record, file});
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(box.WaitForOutput("digest echoed", 20s)) << box.Output();
    std::this_thread::sleep_for(300ms);

    box.Signal(SIGSTOP);
    const auto frozen = Clock::now();
    const int status = cli.Wait(kRunLimit);
    const auto took = Clock::now() - frozen;
    box.Signal(SIGCONT);
    const std::string output = cli.Output();

    EXPECT_EQ(status, 4) << output;
    // The limit counts from the last byte the terminal took, just before the box froze.
    EXPECT_GE(took, kStallLimit - 500ms) << output;
    EXPECT_LT(took, kStallLimit + kStallTolerance) << output;
    EXPECT_TRUE(HasLine(output, kSendFileError)) << output;
    EXPECT_TRUE(HasLine(output, "The box stopped taking data: nothing was taken for 5 s."))
        << output;
    const nlohmann::json written = ReadRecord(record);
    ASSERT_FALSE(written.is_discarded()) << "no record";
    EXPECT_EQ(written["outcome"], "transfer-error");
    EXPECT_EQ(LastPhase(written), "stream") << written.dump();
}

} // namespace
