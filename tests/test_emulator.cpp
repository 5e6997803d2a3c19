// The box emulator itself, with the test playing the PC over the emulator's pseudo-terminal.
#include "emulator_process.h"
#include "image_builder.h"
#include "shell_command.h"
#include "stb_version.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/capability.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The PC's end of the line, kept minimal: raw mode, whole writes, reads with a deadline.
class PcSide {
public:
    explicit PcSide(const std::string& path) {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        termios tio{};
        if (m_fd >= 0 && tcgetattr(m_fd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~PcSide() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    bool Write(const Bytes& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(m_fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Up to n bytes, whatever arrived before the time limit.
    Bytes Read(std::size_t n, std::chrono::milliseconds limit) {
        Bytes out;
        const auto deadline = Clock::now() + limit;
        while (out.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::uint8_t buf[256];
            const ssize_t got = read(m_fd, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) {
                break;
            }
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

private:
    int m_fd = -1;
};

// Built in place at fixed offsets (growing a vector from a short initializer list trips a false
// array-bounds warning in GCC 12 at -O3).
Bytes Request(const Bytes& file) {
    static const char kMagic[] = "TELVA0";
    Bytes r(14);
    std::copy(kMagic, kMagic + 6, r.begin());
    std::copy(file.begin() + 1, file.begin() + 8, r.begin() + 6);
    r[13] = 0xAA;
    return r;
}

Bytes Digest(const Bytes& file) {
    Bytes d(16);
    d[0] = 0x12;
    d[1] = 0x34;
    d[2] = 0x56;
    d[3] = 0x78;
    std::copy(file.begin() + 9, file.begin() + 17, d.begin() + 4);
    std::copy(file.begin() + 19, file.begin() + 23, d.begin() + 12);
    return d;
}

Bytes Stream(const Bytes& file) {
    Bytes s(file.begin() + file[0] + 1, file.end());
    s.insert(s.end(), 4, 0);
    return s;
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EmulatorTest : public ::testing::Test {
protected:
    void Start(const Bytes& file, std::vector<std::string> options) {
        m_file = file;
        const std::string path = m_dir.Write("update.bin", file);
        m_flashOut = m_dir.Path() + "/flash-out.bin";
        options.insert(options.end(), {"--image", path, "--flash-out", m_flashOut});
        m_box = std::make_unique<EmulatorProcess>(options);
        ASSERT_FALSE(m_box->PtyPath().empty()) << m_box->Output();
        m_pc = std::make_unique<PcSide>(m_box->PtyPath());
        ASSERT_TRUE(m_pc->IsOpen());
    }
    // Search, digest and echo, as a correct PC does them.
    void FindBoxAndSendDigest() {
        ASSERT_TRUE(m_pc->Write(Request(m_file)));
        const Bytes reply = m_pc->Read(14, 2s);
        ASSERT_EQ(reply.size(), 14u) << m_box->Output();
        EXPECT_EQ(reply[13], 0xBB);
        ASSERT_TRUE(m_pc->Write(Digest(m_file)));
        EXPECT_EQ(m_pc->Read(16, 2s), Digest(m_file));
    }

    TempDir m_dir;
    Bytes m_file;
    std::string m_flashOut;
    std::unique_ptr<EmulatorProcess> m_box;
    std::unique_ptr<PcSide> m_pc;
};

Bytes ImageOf(std::size_t payload) {
    ImageRecipe recipe;
    recipe.payload = PatternPayload(payload, 7);
    return BuildImage(recipe);
}

TEST_F(EmulatorTest, CorrectSessionEndsWithVerdictOk) {
    // The report of 50 comes after a pause of its own, as from a box busy erasing.
    Start(ImageOf(5000), {"--progress", "5,50:400,100", "--progress-interval-ms", "10"});
    FindBoxAndSendDigest();
    ASSERT_TRUE(m_pc->Write(Stream(m_file)));
    EXPECT_EQ(m_pc->Read(2, 2s), (Bytes{0xCC, 0x01}));
    EXPECT_EQ(m_pc->Read(2, 2s), (Bytes{0xDD, 5}));
    const auto pauseFrom = Clock::now();
    EXPECT_EQ(m_pc->Read(4, 3s), (Bytes{0xDD, 50, 0xDD, 100}));
    EXPECT_GT(Clock::now() - pauseFrom, 300ms);
    EXPECT_EQ(m_box->Wait(10s), 0) << m_box->Output();
    EXPECT_EQ(ReadFileBytes(m_flashOut), Stream(m_file));
    const std::string out = m_box->Output();
    EXPECT_NE(out.find("stream matches the image byte for byte"), std::string::npos) << out;
    EXPECT_NE(out.find("filler bytes: 00 00 00 00"), std::string::npos) << out;
    EXPECT_NE(out.find("verdict: OK"), std::string::npos) << out;
}

// Whether a program of an ordinary user (root's override of exclusive terminals dropped) can
// open the terminal: run in a child.
bool OrdinaryUserCanOpen(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) == 0) {
            data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
            syscall(SYS_capset, &header, data);
        }
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = -1;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A PC that claimed the terminal exclusively and was killed (it never lifted the claim) does not
// lock the next client out once its session has ended.
TEST_F(EmulatorTest, ExclusiveClaimOfAKilledClientEndsWithTheSession) {
    Start(ImageOf(1000), {"--serve"});
    ASSERT_EQ(0, ioctl(m_pc->Fd(), TIOCEXCL));
    EXPECT_FALSE(OrdinaryUserCanOpen(m_box->PtyPath())) << "the claim holds during the session";
    FindBoxAndSendDigest();
    ASSERT_TRUE(m_pc->Write(Stream(m_file)));
    EXPECT_EQ(m_pc->Read(2, 2s), (Bytes{0xCC, 0x01}));
    const auto until = Clock::now() + 10s;
    while (m_box->Output().find("ready for the next update") == std::string::npos &&
           Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(m_box->Output().find("ready for the next update"), std::string::npos)
        << m_box->Output();
    m_pc.reset(); // closed without lifting the claim, as by SIGKILL
    EXPECT_TRUE(OrdinaryUserCanOpen(m_box->PtyPath()));
}

TEST_F(EmulatorTest, RequestsThatAreNotExactlyTheRequestGetNoReply) {
    const Bytes file = ImageOf(100);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    } cases[] = {
        {"wrong magic", 0, 'X'},
        {"wrong end byte", 13, 0xAB},
        {"another target", 9, 0xEE},
    };
    Start(file, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes request = Request(file);
        request[c.at] = c.value;
        ASSERT_TRUE(m_pc->Write(request));
        EXPECT_TRUE(m_pc->Read(14, 300ms).empty());
    }
    // A stray byte ahead of a good request does not hide it.
    Bytes good = Request(file);
    good.insert(good.begin(), 0x00);
    ASSERT_TRUE(m_pc->Write(good));
    const Bytes reply = m_pc->Read(14, 2s);
    ASSERT_EQ(reply.size(), 14u);
    EXPECT_EQ(reply[13], 0xBB);
    EXPECT_NE(m_box->Output().find("another target ignored"), std::string::npos) << m_box->Output();
}

TEST_F(EmulatorTest, CorruptedStreamIsRejected) {
    // A careful box (the default) does not acknowledge it; a careless one does, and still fails
    // the update in its verdict.
    const struct {
        const char* what;
        std::vector<std::string> options;
        Bytes ack;
    } cases[] = {
        {"careful box", {}, {}},
        {"careless box", {"--ack-bad-stream"}, {0xCC, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = c.options;
        options.insert(options.end(), {"--progress", "100", "--progress-interval-ms", "10"});
        Start(ImageOf(3000), options);
        FindBoxAndSendDigest();
        Bytes stream = Stream(m_file);
        stream[1234] ^= 0x40;
        ASSERT_TRUE(m_pc->Write(stream));
        EXPECT_EQ(m_pc->Read(2, 2s), c.ack);
        m_pc.reset(); // the PC lets go of the line, and the box ends
        EXPECT_EQ(m_box->Wait(10s), 1) << m_box->Output();
        const std::string out = m_box->Output();
        EXPECT_NE(out.find("MISMATCH"), std::string::npos) << out;
        EXPECT_NE(out.find("differs from the image at payload offset 1234"), std::string::npos)
            << out;
        EXPECT_NE(out.find("verdict: FAILED"), std::string::npos) << out;
        EXPECT_EQ(out.find("acknowledged: CC 01") != std::string::npos, !c.ack.empty()) << out;
    }
}

TEST_F(EmulatorTest, LineRateTakesTheStreamAtElevenThousandBytesPerSecond) {
    // 11,520 stream bytes are one second of line time at 115200 8N1.
    Start(ImageOf(11516), {"--line-rate", "--progress", "100", "--progress-interval-ms", "10"});
    FindBoxAndSendDigest();
    const auto start = Clock::now();
    ASSERT_TRUE(m_pc->Write(Stream(m_file)));
    EXPECT_EQ(m_pc->Read(2, 5s), (Bytes{0xCC, 0x01}));
    const auto took = Clock::now() - start;
    EXPECT_GT(took, 900ms);
    EXPECT_LT(took, 2500ms) << "generous for a loaded machine; ideal 1.0 s";
    EXPECT_EQ(m_box->Wait(10s), 0) << m_box->Output();
}

} // namespace

namespace {

using Started = ShellRun;

// Runs the emulator with the options, for checks that end it at once.
Started RunEmulator(const std::vector<std::string>& options) {
    std::string command = "'" + EmulatorBinary() + "'";
    for (const std::string& o : options) {
        command += " '" + o + "'";
    }
    command += " 2>&1 </dev/null";
    return RunShellCommand(command);
}

TEST(EmulatorOptionsTest, SlipsAreRefusedAtTheStartAndNothingIsDestroyed) {
    TempDir dir;
    const std::string image = dir.Write("update.bin", ImageOf(100));
    const std::string regular = dir.Write("precious.bin", ImageOf(50));
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{"--image", dir.Path()}, 2, "is a directory"},
        {{"--flash-out", dir.Path()}, 2, "is a directory"},
        {{"--flash-out", dir.Path() + "/no/such/folder/out.bin"}, 2, "No such file"},
        {{"--link", "--serve"}, 2, "--link needs a value, not the option --serve"},
        {{"--link", regular}, 2, "is not a symlink"},
        {{"--boxes", "2"}, 2, "need --serve"},
        {{"--serve", "--boxes", "0"}, 2, "--boxes takes a number from 1"},
        {{"-h"}, 0, "--boot-chatter"},
        {{"--help"}, 0, "--swap-ms MS"},
        {{"--version"}, 0, std::string("stb-emulator ") + kStbVersion + "\n"},
        {{"--unplug-in", "later"}, 2, "--unplug-in takes search, digest, stream, ack or flash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const Started run = RunEmulator(c.options);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        // A refusal happens before the terminal is made.
        EXPECT_EQ(run.output.find("stb-emulator: box on"), std::string::npos) << run.output;
    }
    // --link never replaced the regular file it was pointed at.
    EXPECT_EQ(ReadFileBytes(regular), ImageOf(50));
}

TEST_F(EmulatorTest, VerdictNamesWhyThePcWentSilent) {
    Start(ImageOf(2000), {"--echo", "wrong"});
    ASSERT_TRUE(m_pc->Write(Request(m_file)));
    ASSERT_EQ(m_pc->Read(14, 2s).size(), 14u);
    ASSERT_TRUE(m_pc->Write(Digest(m_file)));
    EXPECT_NE(m_pc->Read(16, 2s), Digest(m_file));
    // The PC gives up: it sends nothing more and closes the line.
    m_pc.reset();
    EXPECT_EQ(m_box->Wait(30s), 1);
    EXPECT_NE(m_box->Output().find("verdict: FAILED, the PC gave up after a wrong echo"),
              std::string::npos)
        << m_box->Output();
}

} // namespace
