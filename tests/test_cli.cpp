// stb-update-cli as a production line runs it: against the box emulator, one outcome per exit
// code, with the message texts on their own lines.
#include "emulator_process.h"
#include "image_builder.h"
#include "shell_command.h"
#include "stb_version.h"
#include "temp_dir.h"

#include "cli_process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <map>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using RunResult = ShellRun;

// Runs the front end with a clean COM mapping; stdout is a pipe, so it prints plain lines.
RunResult RunCli(const std::string& args, const std::string& com1 = "") {
    std::string command = "env -u STB_UPDATE_COM1 ";
    if (!com1.empty()) {
        command += "STB_UPDATE_COM1='" + com1 + "' ";
    }
    command += std::string("'") + STB_CLI_PATH + "' " + args + " 2>&1";
    return RunShellCommand(command);
}

// Runs a bash script, for the ways a careless caller leaves the front end's output.
int RunScript(const TempDir& dir, const std::string& script) {
    const std::string path = dir.Path() + "/run.sh";
    std::ofstream(path) << script << "\n";
    const int status = std::system(("bash '" + path + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
                      Outcome{"CorruptedStream",
                              {"--corrupt-stream-byte", "4000"},
                              4,
                              "No acknowledgement from the box."},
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
          "--frobnicate --port " + port + " " + file, std::string("--port"),
          // A repeated port, an option where the port belongs, options after "--".
          "--port " + port + " --port " + port + " " + file,
          "--port " + port + "," + port + " " + file, "--port --station " + file,
          "-- --port " + port + " " + file, "--once --port " + port + " " + file}) {
        SCOPED_TRACE(args);
        const RunResult run = RunCli(args);
        EXPECT_EQ(run.status, 64) << run.output;
        EXPECT_NE(run.output.find("usage: stb-update-cli --port PORT FILE"), std::string::npos);
        // The problem and where the rest is, not a page of usage.
        EXPECT_NE(run.output.find("try --help"), std::string::npos) << run.output;
        EXPECT_LE(std::count(run.output.begin(), run.output.end(), '\n'), 2) << run.output;
    }
    // Not a byte reached the box: it saw no request at all.
    EXPECT_EQ(box.Output().find("search request"), std::string::npos) << box.Output();
    EXPECT_EQ(RunCli("--help").status, 0);
    const RunResult version = RunCli("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("stb-update-cli ") + kStbVersion + "\n");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

TEST(CliTest, LogGetsAStatusLineOnlyWhenItChanges) {
    TempDir dir;
    // 50 blocks: each percentage of the stream once, each flash report once.
    const std::string file = dir.Write("flash.bin", Image(200000));
    EmulatorProcess box({"--image", file, "--progress-interval-ms", "10"});
    ASSERT_FALSE(box.PtyPath().empty());
    const RunResult run = RunCli("--port " + box.PtyPath() + " " + file);
    ASSERT_EQ(run.status, 0) << run.output;
    std::map<std::string, int> seen;
    for (const std::string& line : Lines(run.output)) {
        ++seen[line];
    }
    for (const auto& entry : seen) {
        EXPECT_EQ(entry.second, 1) << "printed " << entry.second << " times: " << entry.first;
    }
    EXPECT_EQ(seen.count("Updating ... 50%"), 1u);
    EXPECT_EQ(seen.count("Update Successful !!"), 1u);
}

struct TerminalCase {
    const char* name;
    std::vector<std::string> boxOptions;
    int exitCode;
    const char* lastLine;
};

void PrintTo(const TerminalCase& c, std::ostream* os) {
    *os << c.name;
}

class CliTerminalTest : public ::testing::TestWithParam<TerminalCase> {};

// On a terminal of 50 columns: no drawn line is wider than the terminal, and the run's result
// is the last line, with the bar kept after a success and cleared after a failure.
TEST_P(CliTerminalTest, LiveLineFitsAndTheResultIsLast) {
    const TerminalCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.Write("flash.bin", Image(40000));
    auto options = c.boxOptions;
    options.insert(options.end(), {"--image", file, "--progress-interval-ms", "10"});
    EmulatorProcess box(options);
    ASSERT_FALSE(box.PtyPath().empty());
    CliProcess run({STB_CLI_PATH, "--port", box.PtyPath(), file}, 50);
    EXPECT_EQ(run.Wait(60s), c.exitCode) << run.Output();
    const std::string out = run.Output();
    // What a terminal shows: each redraw starts at column 0 and clears the line first.
    // The terminal turns each line feed into CR LF; a CR alone starts a redraw.
    const std::string plain = std::regex_replace(
        std::regex_replace(out, std::regex("\x1b\\[K"), ""), std::regex("\r\n"), "\n");
    std::vector<std::string> shown;
    for (const std::string& line : Lines(plain)) {
        const std::size_t lastReturn = line.rfind('\r');
        std::string segment;
        for (std::size_t from = 0; from <= line.size();) {
            const std::size_t end = std::min(line.find('\r', from), line.size());
            segment = line.substr(from, end - from);
            EXPECT_LT(segment.size(), 50u) << "wider than the terminal: " << segment;
            from = end + 1;
        }
        shown.push_back(lastReturn == std::string::npos ? line : line.substr(lastReturn + 1));
    }
    while (!shown.empty() && shown.back().empty()) {
        shown.pop_back();
    }
    ASSERT_FALSE(shown.empty()) << out;
    EXPECT_EQ(shown.back(), c.lastLine) << out;
    if (c.exitCode == 0) {
        ASSERT_GE(shown.size(), 2u);
        EXPECT_NE(shown[shown.size() - 2].find("100%"), std::string::npos) << out;
    } else {
        for (const std::string& line : shown) {
            EXPECT_EQ(line.find("] "), std::string::npos) << "a bar stayed: " << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Results, CliTerminalTest,
                         ::testing::Values(TerminalCase{"Success", {}, 0, "Update Successful !!"},
                                           TerminalCase{"VersionError",
                                                        {"--search-reply", "cc"},
                                                        2,
                                                        "STB Version Error!!"}),
                         [](const ::testing::TestParamInfo<TerminalCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(CliTest, SingleRunAppendsItsRecordAndTakesLowerCaseComNames) {
    TempDir dir;
    const std::string file = dir.Write("flash.bin", Image(9000));
    const std::string records = dir.Path() + "/records.jsonl";
    struct Case {
        std::vector<std::string> boxOptions;
        int exitCode;
        const char* outcome;
    };
    for (const Case& c : {Case{{}, 0, "ok"}, Case{{"--search-reply", "cc"}, 2, "version-error"}}) {
        auto options = c.boxOptions;
        options.insert(options.end(), {"--image", file, "--progress-interval-ms", "10"});
        EmulatorProcess box(options);
        ASSERT_FALSE(box.PtyPath().empty());
        // "com3" is COM3; "--" ends the options.
        const std::string command = std::string("env STB_UPDATE_COM3='") + box.PtyPath() + "' '" +
                                    STB_CLI_PATH + "' --record '" + records + "' --port com3 -- '" +
                                    file + "' >/dev/null 2>&1";
        EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), c.exitCode);
    }
    std::ifstream in(records);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["outcome"], "ok");
    EXPECT_EQ(lines[0]["port"], "COM3");
    EXPECT_EQ(lines[0]["stream_bytes"], 9004);
    EXPECT_EQ(lines[0]["file_size"], 9029);
    EXPECT_EQ(lines[0]["message"], "Update Successful !!");
    EXPECT_EQ(lines[1]["outcome"], "version-error");
    EXPECT_EQ(lines[1]["message"], "STB Version Error!!");
    EXPECT_EQ(lines[1]["stream_bytes"], 0);
}

// A record that cannot be written is the caller's to hear of, after the box's own result.
TEST(CliTest, RecordThatCannotBeWrittenEndsWithExitSeven) {
    TempDir dir;
    const std::string file = dir.Write("flash.bin", Image(9000));
    EmulatorProcess box({"--image", file, "--progress-interval-ms", "10"});
    ASSERT_FALSE(box.PtyPath().empty());
    // The device that is always full takes the open, never the line.
    const RunResult run = RunCli("--record /dev/full --port " + box.PtyPath() + " " + file);
    EXPECT_EQ(run.status, 7) << run.output;
    EXPECT_NE(run.output.find("Update Successful !!"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("stb-update-cli: the record could not be written to /dev/full"),
              std::string::npos)
        << run.output;
}

// However the caller leaves standard input, output and error, the port never takes their place
// and output that goes nowhere never ends the run: the box gets the whole image.
struct CarelessCaller {
    const char* name;
    const char* redirection; // appended to the command line
};

void PrintTo(const CarelessCaller& c, std::ostream* os) {
    *os << c.name;
}

class CliCarelessCallerTest : public ::testing::TestWithParam<CarelessCaller> {};

TEST_P(CliCarelessCallerTest, UpdateSucceedsWithACorrectImage) {
    TempDir dir;
    const std::string file = dir.Write("flash.bin", Image(64 * 1024));
    const std::string flashOut = dir.Path() + "/flash-out.bin";
    EmulatorProcess box(
        {"--image", file, "--flash-out", flashOut, "--progress-interval-ms", "100"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();

    const int status =
        RunScript(dir, std::string("'") + STB_CLI_PATH + "' --port '" + box.PtyPath() + "' '" +
                           file + "' " + GetParam().redirection);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(box.Wait(10s), 0) << box.Output();
    EXPECT_NE(box.Output().find("verdict: OK"), std::string::npos) << box.Output();
}

INSTANTIATE_TEST_SUITE_P(
    Callers, CliCarelessCallerTest,
    ::testing::Values(CarelessCaller{"StdoutClosed", ">&-"},
                      CarelessCaller{"AllStandardDescriptorsClosed", "<&- >&- 2>&-"},
                      CarelessCaller{"ReaderGoesAway",
                                     "| head -n 1 >/dev/null; exit \"${PIPESTATUS[0]}\""}),
    [](const ::testing::TestParamInfo<CarelessCaller>& param) {
        return std::string(param.param.name);
    });

// A box that no longer reads (a hung adapter) holds the stream's write; a stop ends the run all
// the same, names its cause, and warns that the box may need another update.
struct StopSignal {
    const char* name;
    int signo;
    const char* line;
};

void PrintTo(const StopSignal& s, std::ostream* os) {
    *os << s.name;
}

class CliStopTest : public ::testing::TestWithParam<StopSignal> {};

TEST_P(CliStopTest, EndsABlockedStreamPromptly) {
    const StopSignal& s = GetParam();
    TempDir dir;
    // At the line rate the stream takes about 23 s: far more than the terminal buffers.
    const std::string file = dir.Write("flash.bin", Image(256 * 1024));
    EmulatorProcess box({"--image", file, "--line-rate"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    CliProcess cli({STB_CLI_PATH, "--port", box.PtyPath(), file});
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(box.WaitForOutput("digest echoed", 20s)) << box.Output();
    std::this_thread::sleep_for(300ms);
    box.Signal(SIGSTOP);
    std::this_thread::sleep_for(700ms); // the terminal fills up; the write waits for room

    const auto stopAt = std::chrono::steady_clock::now();
    cli.Signal(s.signo);
    const int status = cli.Wait(5s);
    const auto took = std::chrono::steady_clock::now() - stopAt;
    box.Signal(SIGCONT);
    EXPECT_EQ(status, 130) << cli.Output();
    EXPECT_LT(took, 2s) << "generous for a loaded machine; ideal 0.5 s";
    const std::string output = cli.Output();
    EXPECT_TRUE(HasLine(output, s.line)) << output;
    EXPECT_TRUE(HasLine(output, "The update was cut off: the box may need another update."))
        << output;
    EXPECT_EQ(output.find("Stopped by the user"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Signals, CliStopTest,
                         ::testing::Values(StopSignal{"CtrlC", SIGINT, "Stopped by Ctrl+C."},
                                           StopSignal{"Sigterm", SIGTERM, "Stopped by SIGTERM."}),
                         [](const ::testing::TestParamInfo<StopSignal>& param) {
                             return std::string(param.param.name);
                         });

// A stop before the stream says nothing about the box needing another update.
TEST(CliTest, StopDuringTheSearchLeavesTheBoxAlone) {
    TempDir dir;
    const std::string file = dir.Write("flash.bin", Image(1000));
    EmulatorProcess box({"--image", file, "--search-reply", "none"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    CliProcess cli({STB_CLI_PATH, "--port", box.PtyPath(), file});
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(box.WaitForOutput("search request 2", 20s)) << box.Output();
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(5s), 130) << cli.Output();
    const std::string output = cli.Output();
    EXPECT_TRUE(HasLine(output, "Stopped by Ctrl+C.")) << output;
    EXPECT_EQ(output.find("another update"), std::string::npos) << output;
}

} // namespace
