// stb-update-cli as a production line runs it: against the box emulator, one outcome per exit
// code, with the message texts on their own lines.
#include "emulator_process.h"
#include "image_builder.h"
#include "stb_version.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// Runs a bash script, for the ways a careless caller leaves the front end's output.
int RunScript(const TempDir& dir, const std::string& script) {
    const std::string path = dir.Path() + "/run.sh";
    std::ofstream(path) << script << "\n";
    const int status = std::system(("bash '" + path + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The front end as a child process that the test can signal while it runs; its standard output
// and error go to a pipe that the test reads.
class CliProcess {
public:
    explicit CliProcess(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        std::vector<std::string> argv = {STB_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        if (posix_spawn(&m_pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_reader = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n = 0;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_output.append(buf, static_cast<std::size_t>(n));
            }
            close(fd);
        });
    }
    ~CliProcess() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int signo) const { kill(m_pid, signo); }
    // Exit status; -1 when it did not end within the limit (it is killed then).
    int Wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) != m_pid) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Output() {
        if (m_reaped && m_reader.joinable()) {
            m_reader.join(); // everything it wrote is in
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_output;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    std::thread m_reader;
    std::mutex m_mutex;
    std::string m_output;
};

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
    CliProcess cli({"--port", box.PtyPath(), file});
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
    CliProcess cli({"--port", box.PtyPath(), file});
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(box.WaitForOutput("search request 2", 20s)) << box.Output();
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(5s), 130) << cli.Output();
    const std::string output = cli.Output();
    EXPECT_TRUE(HasLine(output, "Stopped by Ctrl+C.")) << output;
    EXPECT_EQ(output.find("another update"), std::string::npos) << output;
}

} // namespace
