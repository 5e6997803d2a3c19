// stb-update-cli as a production line runs it: against the box emulator, one outcome per exit
// code, with the message texts on their own lines.
#include "emulator_process.h"
#include "image_builder.h"
#include "stb_version.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ostream>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

struct RunResult {
    int status = -1;
    std::string output;
};

// Runs the front end with a clean COM mapping; stdout is a pipe, so it prints plain lines.
RunResult RunCli(const std::string& args, const std::string& com1 = "") {
    std::string command = "env -u STB_UPDATE_COM1 ";
    if (!com1.empty()) {
        command += "STB_UPDATE_COM1='" + com1 + "' ";
    }
    command += std::string("'") + STB_CLI_PATH + "' " + args + " 2>&1";
    RunResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        result.output.append(buf.data(), n);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool HasLine(const std::string& output, const std::string& line) {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

std::vector<std::uint8_t> Image(std::size_t payload) {
    ImageRecipe recipe;
    recipe.payload = PatternPayload(payload, 3);
    return BuildImage(recipe);
}

struct Outcome {
    const char* name;
    std::vector<std::string> boxOptions;
    int exitCode;
    const char* message;
};

// Test names and failure reports show the outcome's name, not its bytes.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.name;
}

class CliOutcomeTest : public ::testing::TestWithParam<Outcome> {};

TEST_P(CliOutcomeTest, ExitCodeAndMessage) {
    const Outcome& o = GetParam();
    TempDir dir;
    const std::string file = dir.Write("flash.bin", Image(9000));
    auto options = o.boxOptions;
    options.insert(options.end(), {"--image", file, "--progress-interval-ms", "10"});
    EmulatorProcess box(options);
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();

    const RunResult run = RunCli("--port COM1 " + file, box.PtyPath());
    EXPECT_EQ(run.status, o.exitCode) << run.output;
    EXPECT_TRUE(HasLine(run.output, o.message)) << run.output;
    if (o.exitCode == 0) {
        EXPECT_EQ(box.Wait(10s), 0) << box.Output();
    }
}

// The slow outcomes (protocol time-outs of 10 to 17 s) are separate tests, so they run side by
// side.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CliOutcomeTest,
    ::testing::Values(Outcome{"Success", {}, 0, "Update Successful !!"},
                      Outcome{"VersionError", {"--search-reply", "cc"}, 2, "STB Version Error!!"},
                      Outcome{"NoBox", {"--search-reply", "none"}, 2, "Can not find STB !!"},
                      Outcome{"WrongEcho", {"--echo", "wrong"}, 3, "Send Digest Error !!"},
                      Outcome{"NoAcknowledgement", {"--ack", "none"}, 4, "Send File Error !!"}),
    [](const ::testing::TestParamInfo<Outcome>& param) { return std::string(param.param.name); });

TEST(CliTest, RejectedFileGivesBothMessagesAndExitOne) {
    TempDir dir;
    auto bad = Image(100);
    bad[50] ^= 0x01;
    const std::string file = dir.Write("bad.bin", bad);
    EmulatorProcess box({});
    ASSERT_FALSE(box.PtyPath().empty());
    const RunResult run = RunCli("--port " + box.PtyPath() + " " + file);
    EXPECT_EQ(run.status, 1) << run.output;
    // The loader's own text ends in a line feed, which is dropped, not doubled.
    EXPECT_TRUE(HasLine(run.output, "Check File CRC Failed !!")) << run.output;
    EXPECT_TRUE(HasLine(run.output, "Open File Failed !!")) << run.output;
    EXPECT_EQ(run.output.find("\n\n"), std::string::npos) << run.output;
}

TEST(CliTest, FileThatCannotBeLoadedSaysWhyUnderTheMessageAndExitsOne) {
    TempDir dir;
    struct Case {
        std::string file;
        const char* reason;
    };
    const Case cases[] = {
        {dir.Path() + "/missing.bin", "no such file"},
        {dir.Path(), "is a directory"},
        {dir.Write("short.bin", {28, 1, 2, 3}), "too short for its header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EmulatorProcess box({});
        ASSERT_FALSE(box.PtyPath().empty());
        const RunResult run = RunCli("--port " + box.PtyPath() + " '" + c.file + "'");
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(
            ("\n" + run.output).find(std::string("\nOpen File Failed !!\n") + c.reason + "\n"),
            std::string::npos)
            << run.output;
    }
}

TEST(CliTest, PortThatCannotOpenGivesExitFive) {
    TempDir dir;
    const std::string file = dir.Write("flash.bin", Image(100));
    const RunResult run = RunCli("--port " + dir.Path() + "/no-such-port " + file);
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_NE(run.output.find("Failed !!"), std::string::npos) << run.output;
}

TEST(CliTest, UsageErrorsTouchNoPort) {
    TempDir dir;
    const std::string file = dir.Write("flash.bin", Image(100));
    EmulatorProcess box({});
    ASSERT_FALSE(box.PtyPath().empty());
    const std::string port = box.PtyPath();
    for (const std::string& args :
         {std::string(""), "--port " + port, file, "--port " + port + " " + file + " " + file,
          "--frobnicate --port " + port + " " + file, std::string("--port")}) {
        SCOPED_TRACE(args);
        const RunResult run = RunCli(args);
        EXPECT_EQ(run.status, 64) << run.output;
        EXPECT_NE(run.output.find("usage: stb-update-cli --port PORT FILE"), std::string::npos);
    }
    // Not a byte reached the box: it saw no request at all.
    EXPECT_EQ(box.Output().find("search request"), std::string::npos) << box.Output();
    EXPECT_EQ(RunCli("--help").status, 0);
    const RunResult version = RunCli("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("stb-update-cli ") + kStbVersion + "\n");
}

} // namespace
