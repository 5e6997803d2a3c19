// Ports that another program has, or that this user may not open: the reason Open keeps, lock
// files shared with other serial programs, and holders found through /proc. Real
// pseudo-terminals; the other programs are real processes.
#include "afxconsole.h"
#include "port_claim.h"
#include "pty_pair.h"
#include "serial_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr DWORD kBaudRate = line::kBaudRate;
constexpr auto kStartLimit = 10s; // a spawned program has opened its file by then
constexpr uid_t kOtherUser = 1234;
constexpr uid_t kNobody = 65534;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Another program, started with its arguments; killed and reaped when the test ends.
class OtherProgram {
public:
    explicit OtherProgram(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = 0;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~OtherProgram() { Stop(); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    pid_t Pid() const { return m_pid; }
    // Waits until the program runs under its own name (a spawned child first runs as a copy of
    // this one).
    bool Named(const std::string& comm) const {
        const auto until = Clock::now() + kStartLimit;
        while (Clock::now() < until) {
            if (ReadFile("/proc/" + std::to_string(m_pid) + "/comm") == comm + "\n") {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
    }
    // Waits until the program has the file open.
    bool Holds(const std::string& path) const {
        const auto until = Clock::now() + kStartLimit;
        while (Clock::now() < until) {
            for (int fd = 0; fd < 64; ++fd) {
                char target[256] = {};
                const std::string link =
                    "/proc/" + std::to_string(m_pid) + "/fd/" + std::to_string(fd);
                if (readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) {
                    return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    pid_t m_pid = 0;
};

// A pid that belonged to a process that has ended.
pid_t GonePid() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string LockFileOf(const std::string& device) {
    return portclaim::LockFileName("/run/lock", device);
}

class PortClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        afxconsole::SetObserver([](const afxconsole::Event&) {});
        ASSERT_TRUE(m_pty.IsOpen());
        struct stat st {};
        ASSERT_EQ(0, stat("/run/lock", &st)) << "these tests take their locks in /run/lock";
        m_lock = LockFileOf(m_pty.SlavePath());
    }
    void TearDown() override {
        unlink(m_lock.c_str());
        afxconsole::SetObserver(nullptr);
    }
    void WriteLock(const std::string& text) { std::ofstream(m_lock) << text; }

    PtyPair m_pty;
    std::string m_lock;
};

TEST(PortClaim, LockFileNamesAndContents) {
    struct NameCase {
        std::string device;
        std::string lock;
    };
    const NameCase names[] = {
        {"/dev/ttyUSB0", "/run/lock/LCK..ttyUSB0"},
        {"/dev/ttyS0", "/run/lock/LCK..ttyS0"},
        {"/dev/pts/3", "/run/lock/LCK..pts_3"},
        {"/tmp/links/port", "/run/lock/LCK..port"},
    };
    for (const NameCase& c : names) {
        EXPECT_EQ(portclaim::LockFileName("/run/lock", c.device), c.lock) << c.device;
    }
    struct PidCase {
        std::string text;
        int pid;
    };
    const PidCase pids[] = {
        {"      4242\n", 4242},
        {"4242", 4242},
        {" 17 \n", 17},
        {"", 0},
        {"\n", 0},
        {"abc\n", 0},
        {"42x\n", 0},
        {"-5\n", 0},
        {"12 34\n", 0},
        {"9999999999", 0},
        {"\x01\x02\x03\x04", 0},
    };
    for (const PidCase& c : pids) {
        EXPECT_EQ(portclaim::LockFilePid(c.text), c.pid) << c.text;
    }
}

// While the port is open its lock file names this process; it goes with Close.
TEST_F(PortClaimTest, OpenTakesTheLockFileAndCloseRemovesIt) {
    CSerialPort port;
    ASSERT_EQ(1, port.Open(m_pty.SlavePath().c_str(), kBaudRate));
    EXPECT_EQ(CSerialFailure::None, port.GetLastFailure().nKind);
    EXPECT_EQ(portclaim::LockFilePid(ReadFile(m_lock)), static_cast<int>(getpid()));
    EXPECT_EQ(ReadFile(m_lock).size(), 11u) << "ten characters and a line feed";
    EXPECT_EQ(1, port.Close());
    EXPECT_NE(0, access(m_lock.c_str(), F_OK));
}

// A lock whose process is gone, or that names none, is removed and taken.
TEST_F(PortClaimTest, StaleLockIsTakenOver) {
    const std::string stale[] = {std::to_string(GonePid()) + "\n", "", "garbage\n"};
    for (const std::string& text : stale) {
        SCOPED_TRACE(text);
        WriteLock(text);
        CSerialPort port;
        ASSERT_EQ(1, port.Open(m_pty.SlavePath().c_str(), kBaudRate));
        EXPECT_EQ(portclaim::LockFilePid(ReadFile(m_lock)), static_cast<int>(getpid()));
        port.Close();
    }
}

// Another program holds the port, by its lock file or only by an open descriptor: the port is
// refused at once, the terminal untouched, and the reason names the program.
TEST_F(PortClaimTest, PortAnotherProgramHoldsIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> program;
        bool byLockFile;
        const char* comm;
    };
    const Case cases[] = {
        {"lock file", {"sleep", "30"}, true, "sleep"},
        {"open descriptor", {"cat", m_pty.SlavePath()}, false, "cat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OtherProgram other(c.program);
        ASSERT_GT(other.Pid(), 0);
        ASSERT_TRUE(other.Named(c.comm));
        if (c.byLockFile) {
            WriteLock("      " + std::to_string(other.Pid()) + "\n");
        } else {
            ASSERT_TRUE(other.Holds(m_pty.SlavePath()));
        }
        CSerialPort port;
        const auto begun = Clock::now();
        EXPECT_EQ(0, port.Open(m_pty.SlavePath().c_str(), kBaudRate));
        EXPECT_LT(Clock::now() - begun, 2s) << "refused at once";
        EXPECT_EQ(INVALID_HANDLE_VALUE, port.m_hPort);
        EXPECT_FALSE(DeviceHeld(m_pty.SlavePath()));
        const CSerialFailure& f = port.GetLastFailure();
        EXPECT_EQ(CSerialFailure::Busy, f.nKind);
        const std::string holder =
            std::string(c.comm) + " (pid " + std::to_string(other.Pid()) + ")";
        EXPECT_EQ(OpenFailureMessage("COM2", f).Str(),
                  "Open COM2 Failed !!\nThe port is in use by " + holder + ".");
        // The other program's lock stays; a lock of ours would be gone.
        EXPECT_EQ(c.byLockFile, access(m_lock.c_str(), F_OK) == 0);
        other.Stop();
        unlink(m_lock.c_str());
        // Once it has gone the port opens.
        EXPECT_EQ(1, port.Open(m_pty.SlavePath().c_str(), kBaudRate));
        port.Close();
    }
}

// A device this user may not open: the reason names its group and how to join it. The tests run
// as root, so the open is made by a child that has given up root.
TEST_F(PortClaimTest, PermissionDeniedNamesTheGroup) {
    const group* dialout = getgrnam("dialout");
    ASSERT_NE(dialout, nullptr) << "Debian has a dialout group";
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string reason;
    };
    const std::string device = m_pty.SlavePath();
    const Case cases[] = {
        {"another user's", kOtherUser, dialout->gr_gid, 0600,
         "Permission denied for " + device +
             ": it belongs to the group \"dialout\"; add your user to the group \"dialout\" and "
             "log in again."},
        {"a group's", 0, dialout->gr_gid, 0660,
         "Permission denied for " + device +
             ": it belongs to the group \"dialout\"; add your user to the group \"dialout\" and "
             "log in again."},
        {"root's", 0, 0, 0600, "Permission denied for " + device + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, chown(device.c_str(), c.owner, c.group));
        ASSERT_EQ(0, chmod(device.c_str(), c.mode));
        int pipeFds[2];
        ASSERT_EQ(0, pipe(pipeFds));
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                _exit(2);
            }
            CSerialPort port;
            const BOOL opened = port.Open(device.c_str(), kBaudRate);
            const std::string text = std::to_string(port.GetLastFailure().nKind) + ":" +
                                     OpenFailureReason(port.GetLastFailure()).Str();
            const bool sent =
                write(pipeFds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            _exit(opened == 0 && sent ? 0 : 1);
        }
        close(pipeFds[1]);
        std::string got;
        char buf[512];
        ssize_t n = 0;
        while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        close(pipeFds[0]);
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(got, std::to_string(CSerialFailure::Permission) + ":" + c.reason);
    }
    EXPECT_EQ(0, chown(device.c_str(), 0, 0));
    EXPECT_EQ(0, chmod(device.c_str(), 0620));
}

// Missing devices, and files that are no serial port.
TEST_F(PortClaimTest, MissingPortsAndOtherFiles) {
    const std::string regular = "/tmp/stb-port-claim-" + std::to_string(getpid());
    std::ofstream(regular) << "x";
    struct Case {
        std::string name;
        CSerialFailure::Kind kind;
        std::string reason;
    };
    const Case cases[] = {
        {"/dev/stb-no-such-port", CSerialFailure::Missing, "No such port."},
        {"/nonexistent/ttyUSB0", CSerialFailure::Missing, "No such port."},
        {regular, CSerialFailure::Other, "Not a serial port."},
        {"/tmp", CSerialFailure::Other, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSerialPort port;
        EXPECT_EQ(0, port.Open(c.name.c_str(), kBaudRate));
        EXPECT_EQ(c.kind, port.GetLastFailure().nKind);
        EXPECT_EQ(c.reason, OpenFailureReason(port.GetLastFailure()).Str());
        EXPECT_NE(0, access(LockFileOf(c.name).c_str(), F_OK)) << "no lock is left behind";
    }
    unlink(regular.c_str());
}

} // namespace
