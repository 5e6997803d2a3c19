// CSerialPort on real pseudo-terminals, the test playing the box on the master side: results and
// counts of every operation, port names, exclusive use, the line settings as the terminal reports
// them, byte transparency, the read time-outs, the purge at open, hang-ups and descriptor hygiene.
#include "afxconsole.h"
#include "afxrun.h"
#include "pty_pair.h"
#include "serial_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/capability.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kBaudRate = line::kBaudRate;
constexpr DWORD kUntouched = 0x5A5A5A5A; // count value no operation ever hands back
constexpr DWORD kFailedRead = line::kFailedRead;
constexpr std::chrono::milliseconds kSlack{260}; // scheduling delay a loaded machine may add

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

Bytes AllByteValues() {
    Bytes bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::vector<std::string> MessageBoxes() {
    std::vector<std::string> texts;
    for (const afxconsole::Event& e : afxconsole::Events()) {
        if (e.kind == afxconsole::Event::MessageBox) {
            texts.push_back(e.text.Str());
        }
    }
    return texts;
}

// A root process may open a terminal another one claimed exclusively; a technician's account may
// not. Without this capability a root test process sees what that account sees.
void DropExclusiveOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
        data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
        syscall(SYS_capset, &header, data);
    }
}

// Runs body in a child process and hands back its exit code (-1 when it did not exit normally).
int InChild(bool dropOverride, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (dropOverride) {
            DropExclusiveOverride();
        }
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Sends bytes to the port at a given moment, on a thread of its own, noting when the write began
// and ended: the bytes reached the port between the two.
class ScheduledSend {
public:
    ScheduledSend(const PtyPair& pty, Bytes bytes, Clock::time_point at)
        : m_thread([this, &pty, bytes, at]() {
              std::this_thread::sleep_until(at);
              m_before = Clock::now();
              m_ok = pty.Send(bytes);
              m_after = Clock::now();
          }) {}
    ~ScheduledSend() { Join(); }
    ScheduledSend(const ScheduledSend&) = delete;
    ScheduledSend& operator=(const ScheduledSend&) = delete;

    void Join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool Ok() const { return m_ok; }
    Clock::time_point Before() const { return m_before; }
    Clock::time_point After() const { return m_after; }

private:
    Clock::time_point m_before;
    Clock::time_point m_after;
    bool m_ok = false;
    std::thread m_thread;
};

struct TimedRead {
    BOOL result = 0;
    DWORD count = kUntouched;
    Bytes data;
    Clock::time_point begun;
    Clock::time_point ended;
};

TimedRead ReadTimed(CSerialPort& port, DWORD n) {
    TimedRead r;
    r.data.assign(n == 0 ? 1 : n, 0xEE);
    r.begun = Clock::now();
    r.result = port.Read(r.data.data(), n, &r.count);
    r.ended = Clock::now();
    r.data.resize(r.count <= n ? r.count : 0);
    return r;
}

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(std::string name) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str())) {
            m_had = true;
            m_old = old;
        }
    }
    ~EnvGuard() {
        if (m_had) {
            setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

// A temporary working folder, left again when the test ends.
class WorkingDirectory {
public:
    WorkingDirectory() {
        char tmpl[] = "/tmp/stb-serial-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            m_path = tmpl;
        }
        char old[4096] = {};
        if (getcwd(old, sizeof(old)) != nullptr) {
            m_old = old;
        }
        m_entered = !m_path.empty() && chdir(m_path.c_str()) == 0;
    }
    ~WorkingDirectory() {
        if (m_entered && !m_old.empty()) {
            (void)!chdir(m_old.c_str());
        }
        for (const std::string& link : m_links) {
            unlink((m_path + "/" + link).c_str());
        }
        if (!m_path.empty()) {
            rmdir(m_path.c_str());
        }
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

    bool Entered() const { return m_entered; }
    bool Link(const std::string& name, const std::string& target) {
        m_links.push_back(name);
        return symlink(target.c_str(), (m_path + "/" + name).c_str()) == 0;
    }

private:
    std::string m_path;
    std::string m_old;
    std::vector<std::string> m_links;
    bool m_entered = false;
};

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        afxconsole::SetObserver([](const afxconsole::Event&) {});
        afxconsole::ClearEvents();
        ASSERT_TRUE(m_pty.IsOpen());
        m_baseDescriptors = OpenDescriptorCount();
    }
    void TearDown() override { afxconsole::SetObserver(nullptr); }

    BOOL OpenPty(CSerialPort& port) { return port.Open(m_pty.SlavePath().c_str(), kBaudRate); }

    PtyPair m_pty;
    int m_baseDescriptors = 0;
};

// --- Closed port ------------------------------------------------------------------------------

enum class ClosedBy { NeverOpened, Closed, FailedOpen };

// Parameters print as their labels.
template <typename Case> auto operator<<(std::ostream& os, const Case& c) -> decltype(c.label, os) {
    return os << c.label;
}

class ClosedPortTest : public SerialPortTest, public ::testing::WithParamInterface<ClosedBy> {};

TEST_P(ClosedPortTest, ReadAndWriteFailAtOnceLeavingTheCountAlone) {
    CSerialPort port;
    switch (GetParam()) {
    case ClosedBy::NeverOpened:
        break;
    case ClosedBy::Closed:
        ASSERT_EQ(1, OpenPty(port));
        ASSERT_EQ(1, port.Close());
        break;
    case ClosedBy::FailedOpen:
        ASSERT_EQ(0, port.Open("/nonexistent/ttyX", kBaudRate));
        break;
    }
    EXPECT_EQ(INVALID_HANDLE_VALUE, port.m_hPort);

    Bytes buf(14, 0x55);
    DWORD count = kUntouched;
    const auto begun = Clock::now();
    EXPECT_EQ(0, port.Read(buf.data(), 14, &count));
    EXPECT_EQ(kUntouched, count);
    EXPECT_EQ(0, port.Write(buf.data(), 14, &count));
    EXPECT_EQ(kUntouched, count);
    EXPECT_LT(Ms(Clock::now() - begun), 100.0) << "a closed port must not wait out a time-out";

    EXPECT_EQ(1, port.Close());
    EXPECT_EQ(1, port.Close());
    EXPECT_EQ(m_baseDescriptors, OpenDescriptorCount());
    EXPECT_TRUE(MessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(States, ClosedPortTest,
                         ::testing::Values(ClosedBy::NeverOpened, ClosedBy::Closed,
                                           ClosedBy::FailedOpen));

TEST_F(SerialPortTest, CloseTwiceReleasesTheDeviceOnce) {
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    EXPECT_EQ(m_baseDescriptors + 1, OpenDescriptorCount());
    EXPECT_TRUE(DeviceHeld(m_pty.SlavePath()));
    EXPECT_EQ(1, port.Close());
    EXPECT_EQ(1, port.Close());
    EXPECT_EQ(INVALID_HANDLE_VALUE, port.m_hPort);
    EXPECT_EQ(m_baseDescriptors, OpenDescriptorCount());
    EXPECT_FALSE(DeviceHeld(m_pty.SlavePath()));
}

TEST_F(SerialPortTest, DestructorClosesAnOpenPort) {
    {
        CSerialPort port;
        ASSERT_EQ(1, OpenPty(port));
    }
    EXPECT_EQ(m_baseDescriptors, OpenDescriptorCount());
    EXPECT_FALSE(DeviceHeld(m_pty.SlavePath()));
}

// --- Failures of Open -------------------------------------------------------------------------

struct OpenFailureCase {
    const char* label;
    std::function<std::string(const std::string& ptyPath)> name; // what Open is given
    DWORD rate;
    std::vector<std::string> boxes; // message boxes Open must show
};

class OpenFailureTest : public SerialPortTest,
                        public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, LeavesThePortClosedWithOnlyTheLineSettingsMessage) {
    const OpenFailureCase& c = GetParam();
    EnvGuard env("STB_UPDATE_COM8");
    CSerialPort port;
    EXPECT_EQ(0, port.Open(c.name(m_pty.SlavePath()).c_str(), c.rate));
    EXPECT_EQ(INVALID_HANDLE_VALUE, port.m_hPort);
    EXPECT_EQ(c.boxes, MessageBoxes());
    EXPECT_EQ(m_baseDescriptors, OpenDescriptorCount());
    EXPECT_EQ(1, port.Close());

    // Nothing of the attempt stays behind: an ordinary user's process can take the terminal.
    const std::string path = m_pty.SlavePath();
    EXPECT_EQ(1, InChild(true, [&path]() {
                  CSerialPort other;
                  return other.Open(path.c_str(), kBaudRate);
              }));
}

const OpenFailureCase kOpenFailures[] = {
    {"Nonexistent",
     [](const std::string&) { return std::string("/nonexistent/ttyUSB9"); },
     kBaudRate,
     {}},
    {"ComNameMappedToNothing",
     [](const std::string&) {
         setenv("STB_UPDATE_COM8", "/nonexistent/ttyUSB8", 1);
         return std::string("COM8");
     },
     kBaudRate,
     {}},
    {"EmptyName", [](const std::string&) { return std::string(); }, kBaudRate, {}},
    {"NotATerminal", [](const std::string&) { return std::string("/dev/null"); }, kBaudRate, {}},
    {"Directory", [](const std::string&) { return std::string("/tmp"); }, kBaudRate, {}},
    {"UnsupportedRate",
     [](const std::string& pty) { return pty; },
     12345,
     {"SetCommState Failed !"}},
    {"ZeroRate", [](const std::string& pty) { return pty; }, 0, {"SetCommState Failed !"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         [](const ::testing::TestParamInfo<OpenFailureCase>& param) {
                             return std::string(param.param.label);
                         });

TEST_F(SerialPortTest, OpenFailsOnAPathThatIsNoDevice) {
    // A regular file opens but is no terminal: a silent failure like a missing port.
    char tmpl[] = "/tmp/stb-serial-file-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const int base = OpenDescriptorCount();
    CSerialPort port;
    EXPECT_EQ(0, port.Open(tmpl, kBaudRate));
    EXPECT_EQ(INVALID_HANDLE_VALUE, port.m_hPort);
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_EQ(base, OpenDescriptorCount());
    unlink(tmpl);
}

// --- Port names -------------------------------------------------------------------------------

struct PortNameCase {
    const char* label;
    const char* name;     // what Open is given
    const char* envName;  // variable pointed at the pseudo-terminal, or null
    const char* linkName; // link to the pseudo-terminal in the working folder, or null
    bool opensPty;
};

class PortNameTest : public SerialPortTest, public ::testing::WithParamInterface<PortNameCase> {};

TEST_P(PortNameTest, ResolvesComNamesThroughTheEnvironment) {
    const PortNameCase& c = GetParam();
    EnvGuard env3("STB_UPDATE_COM3");
    EnvGuard env12("STB_UPDATE_COM12");
    unsetenv("STB_UPDATE_COM3");
    unsetenv("STB_UPDATE_COM12");
    if (c.envName != nullptr) {
        setenv(c.envName, m_pty.SlavePath().c_str(), 1);
    }
    WorkingDirectory cwd;
    ASSERT_TRUE(cwd.Entered());
    if (c.linkName != nullptr) {
        ASSERT_TRUE(cwd.Link(c.linkName, m_pty.SlavePath()));
    }

    CSerialPort port;
    const BOOL opened = port.Open(c.name, kBaudRate);
    EXPECT_EQ(c.opensPty, DeviceHeld(m_pty.SlavePath()));
    if (c.opensPty) {
        ASSERT_EQ(1, opened);
        ASSERT_TRUE(m_pty.Send(Text("hi")));
        Bytes buf(2);
        DWORD count = 0;
        EXPECT_EQ(1, port.Read(buf.data(), 2, &count));
        EXPECT_EQ(Text("hi"), buf);
    }
    EXPECT_EQ(1, port.Close());
}

const PortNameCase kPortNames[] = {
    {"ComFromEnvironment", "COM3", "STB_UPDATE_COM3", nullptr, true},
    {"TwoDigitCom", "COM12", "STB_UPDATE_COM12", nullptr, true},
    // COM3 never means a file of that name in the working folder: without the variable it is
    // the PC's third serial port.
    {"ComIsNotAFile", "COM3", nullptr, "COM3", false},
    {"OtherComVariableIgnored", "COM3", "STB_UPDATE_COM12", "COM3", false},
    {"NotAComNameIsAPath", "COM3x", "STB_UPDATE_COM3", "COM3x", true},
    {"BareComIsAPath", "COM", nullptr, "COM", true},
};

INSTANTIATE_TEST_SUITE_P(Names, PortNameTest, ::testing::ValuesIn(kPortNames),
                         [](const ::testing::TestParamInfo<PortNameCase>& param) {
                             return std::string(param.param.label);
                         });

// --- Exclusive use ----------------------------------------------------------------------------

// Exit code 0 when an ordinary user's program that takes no lock is refused the device.
int PlainOpenRefusedInChild(const std::string& path) {
    return InChild(true, [&path]() {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd < 0 && errno == EBUSY ? 0 : 1;
    });
}

TEST_F(SerialPortTest, SecondOpenInTheSameProcessFailsSilently) {
    CSerialPort first;
    CSerialPort second;
    ASSERT_EQ(1, OpenPty(first));
    EXPECT_EQ(0, PlainOpenRefusedInChild(m_pty.SlavePath()));
    EXPECT_EQ(0, OpenPty(second));
    EXPECT_EQ(INVALID_HANDLE_VALUE, second.m_hPort);
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_EQ(m_baseDescriptors + 1, OpenDescriptorCount());
    // The refused attempt took nothing from the holder's claim.
    EXPECT_EQ(0, PlainOpenRefusedInChild(m_pty.SlavePath()));

    // The holder is not disturbed by the refused attempt.
    ASSERT_TRUE(m_pty.Send(Text("ok")));
    Bytes buf(2);
    DWORD count = 0;
    EXPECT_EQ(1, first.Read(buf.data(), 2, &count));
    EXPECT_EQ(Text("ok"), buf);
}

// Whether the other process is an ordinary user's or root's, it is refused while the port is
// held, and gets the port once it is released (and again after closing and reopening it, as the
// search does).
class ExclusiveAcrossProcessesTest : public SerialPortTest,
                                     public ::testing::WithParamInterface<bool> {};

TEST_P(ExclusiveAcrossProcessesTest, OtherProcessWaitsForTheRelease) {
    const bool dropOverride = GetParam();
    const std::string path = m_pty.SlavePath();
    const auto openInChild = [&path, dropOverride]() {
        return InChild(dropOverride, [&path]() {
            CSerialPort port;
            if (!port.Open(path.c_str(), kBaudRate)) {
                return 10;
            }
            if (!port.Close()) {
                return 11;
            }
            if (!port.Open(path.c_str(), kBaudRate)) {
                return 12;
            }
            return MessageBoxes().empty() ? 0 : 13;
        });
    };

    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    EXPECT_EQ(10, openInChild());
    ASSERT_EQ(1, port.Close());
    EXPECT_EQ(0, openInChild());

    // The same for a holder that closed and reopened the port itself.
    ASSERT_EQ(1, OpenPty(port));
    ASSERT_EQ(1, port.Close());
    ASSERT_EQ(1, OpenPty(port));
    EXPECT_EQ(10, openInChild());
    ASSERT_EQ(1, port.Close());
    EXPECT_EQ(0, openInChild());
}

INSTANTIATE_TEST_SUITE_P(Privilege, ExclusiveAcrossProcessesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "OrdinaryUser" : "AsStarted");
                         });

TEST_F(SerialPortTest, OpenOnAnOpenPortClosesTheOldDescriptor) {
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    EXPECT_EQ(m_baseDescriptors + 1, OpenDescriptorCount());
    // The same device again: the old descriptor (and its claim) goes first, so this succeeds.
    EXPECT_EQ(1, OpenPty(port));
    EXPECT_EQ(m_baseDescriptors + 1, OpenDescriptorCount());

    PtyPair other;
    ASSERT_TRUE(other.IsOpen());
    const int base = OpenDescriptorCount();
    EXPECT_EQ(1, port.Open(other.SlavePath().c_str(), kBaudRate));
    EXPECT_EQ(base, OpenDescriptorCount());
    EXPECT_FALSE(DeviceHeld(m_pty.SlavePath()));
    EXPECT_TRUE(DeviceHeld(other.SlavePath()));

    // A failing open still closes what was open.
    EXPECT_EQ(0, port.Open("/nonexistent/ttyUSB9", kBaudRate));
    EXPECT_EQ(INVALID_HANDLE_VALUE, port.m_hPort);
    EXPECT_EQ(base - 1, OpenDescriptorCount());
    EXPECT_FALSE(DeviceHeld(other.SlavePath()));
}

// --- Line settings and byte transparency ------------------------------------------------------

// The state the terminal is in before Open: its usual cooked defaults, or everything Open has to
// undo switched on.
enum class Before { Defaults, Hostile };

class LineSettingsTest : public SerialPortTest, public ::testing::WithParamInterface<Before> {
protected:
    void SetUp() override {
        SerialPortTest::SetUp();
        if (GetParam() == Before::Hostile) {
            termios tio{};
            ASSERT_EQ(0, tcgetattr(m_pty.SlaveObserver(), &tio));
            tio.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK |
                           IUCLC | BRKINT | IGNPAR;
            tio.c_oflag |= OPOST | ONLCR | OCRNL | OLCUC | ONLRET;
            tio.c_lflag |= ECHO | ECHONL | ICANON | ISIG | IEXTEN | XCASE;
            tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CLOCAL);
            tio.c_cflag |= CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
            cfsetispeed(&tio, B9600);
            cfsetospeed(&tio, B9600);
            ASSERT_EQ(0, tcsetattr(m_pty.SlaveObserver(), TCSANOW, &tio));
        }
    }
};

struct FlagCase {
    const char* name;
    tcflag_t termios::*field;
    tcflag_t mask;
    tcflag_t expected;
};

const FlagCase kFlags[] = {
    {"CS8", &termios::c_cflag, CSIZE, CS8},     {"PARENB", &termios::c_cflag, PARENB, 0},
    {"CSTOPB", &termios::c_cflag, CSTOPB, 0},   {"CRTSCTS", &termios::c_cflag, CRTSCTS, 0},
    {"CREAD", &termios::c_cflag, CREAD, CREAD}, {"CLOCAL", &termios::c_cflag, CLOCAL, CLOCAL},
    {"IXON", &termios::c_iflag, IXON, 0},       {"IXOFF", &termios::c_iflag, IXOFF, 0},
    {"IXANY", &termios::c_iflag, IXANY, 0},     {"ICRNL", &termios::c_iflag, ICRNL, 0},
    {"INLCR", &termios::c_iflag, INLCR, 0},     {"IGNCR", &termios::c_iflag, IGNCR, 0},
    {"ISTRIP", &termios::c_iflag, ISTRIP, 0},   {"INPCK", &termios::c_iflag, INPCK, 0},
    {"PARMRK", &termios::c_iflag, PARMRK, 0},   {"IUCLC", &termios::c_iflag, IUCLC, 0},
    {"IGNBRK", &termios::c_iflag, IGNBRK, 0},   {"BRKINT", &termios::c_iflag, BRKINT, 0},
    {"OPOST", &termios::c_oflag, OPOST, 0},     {"ECHO", &termios::c_lflag, ECHO, 0},
    {"ECHONL", &termios::c_lflag, ECHONL, 0},   {"ICANON", &termios::c_lflag, ICANON, 0},
    {"ISIG", &termios::c_lflag, ISIG, 0},       {"IEXTEN", &termios::c_lflag, IEXTEN, 0},
};

TEST_P(LineSettingsTest, TerminalReportsRaw8N1WithoutFlowControl) {
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    termios tio{};
    ASSERT_EQ(0, tcgetattr(m_pty.SlaveObserver(), &tio));
    for (const FlagCase& f : kFlags) {
        EXPECT_EQ(f.expected, tio.*f.field & f.mask) << f.name;
    }
    EXPECT_EQ(static_cast<speed_t>(B115200), cfgetispeed(&tio));
    EXPECT_EQ(static_cast<speed_t>(B115200), cfgetospeed(&tio));
    EXPECT_TRUE(MessageBoxes().empty());
}

TEST_P(LineSettingsTest, EveryByteValuePassesUnchangedBothWays) {
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    Bytes all = AllByteValues();
    // The bytes a terminal likes to act on, once more in a row of their own.
    const Bytes special = {0x00, 0x11, 0x13, 0x0D, 0x0A, 0xFF, 0x03, 0x04, 0x1A, 0x1C,
                           0x7F, 0x15, 0x16, 0x12, 0x17, 0x0D, 0x00, 0x13, 0xFF, 0x11};
    all.insert(all.end(), special.begin(), special.end());
    const DWORD n = static_cast<DWORD>(all.size());

    ASSERT_TRUE(m_pty.Send(all));
    Bytes in(all.size(), 0xEE);
    DWORD count = kUntouched;
    EXPECT_EQ(1, port.Read(in.data(), n, &count));
    EXPECT_EQ(n, count);
    EXPECT_EQ(all, in);

    count = kUntouched;
    EXPECT_EQ(1, port.Write(all.data(), n, &count));
    EXPECT_EQ(n, count);
    EXPECT_EQ(all, m_pty.Receive(all.size(), 2s));
    // Nothing more: no echo, no added carriage returns.
    EXPECT_TRUE(m_pty.Receive(1, 50ms).empty());
}

INSTANTIATE_TEST_SUITE_P(StartingFrom, LineSettingsTest,
                         ::testing::Values(Before::Defaults, Before::Hostile),
                         [](const ::testing::TestParamInfo<Before>& param) {
                             return std::string(param.param == Before::Defaults ? "Defaults"
                                                                                : "Hostile");
                         });

TEST_F(SerialPortTest, LargeWriteWaitsUntilTheSystemTookEveryByte) {
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    Bytes out(256 * 1024);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    // Far more than the terminal buffers: the write must wait for the reader, not give up.
    auto reader = std::async(std::launch::async, [this, &out]() {
        std::this_thread::sleep_for(100ms);
        return m_pty.Receive(out.size(), 20s);
    });
    DWORD count = kUntouched;
    EXPECT_EQ(1, port.Write(out.data(), static_cast<DWORD>(out.size()), &count));
    EXPECT_EQ(out.size(), count);
    EXPECT_EQ(out, reader.get());
}

// --- Purge at open ----------------------------------------------------------------------------

struct StaleCase {
    const char* label;
    Bytes stale; // reaches the terminal before Open
};

class PurgeTest : public SerialPortTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(PurgeTest, NothingThatArrivedBeforeOpenIsReturned) {
    ASSERT_TRUE(m_pty.Send(GetParam().stale));
    std::this_thread::sleep_for(30ms); // let the terminal take it in under its old settings
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    m_pty.Drain(); // echoes of the old settings

    const Bytes fresh = {0xA5, 0x00, 0x0D, 0x13, 0x5A, 0x0A};
    ASSERT_TRUE(m_pty.Send(fresh));
    Bytes in(fresh.size(), 0xEE);
    DWORD count = kUntouched;
    EXPECT_EQ(1, port.Read(in.data(), static_cast<DWORD>(fresh.size()), &count));
    EXPECT_EQ(fresh, in);
    count = kUntouched;
    EXPECT_EQ(0, port.Read(in.data(), 1, &count));
    EXPECT_EQ(0u, count);

    // Output works, whatever the stale bytes asked of the old settings (such as XOFF).
    const Bytes out = {0x01, 0x02, 0x0A, 0x03};
    EXPECT_EQ(1, port.Write(out.data(), static_cast<DWORD>(out.size()), &count));
    EXPECT_EQ(out, m_pty.Receive(out.size(), 1s));
}

const StaleCase kStale[] = {
    {"HalfLine", Text("search reply without end")},
    {"WholeLines", Text("line one\nline two\r\n")},
    {"XoffAndEditing", {'a', 'b', 0x7F, 0x15, 'c', 0x16, 0x13, 'd'}},
    {"EndOfFile", {'x', 'y', 0x04, 'z'}},
    {"Binary", AllByteValues()},
};

INSTANTIATE_TEST_SUITE_P(Stale, PurgeTest, ::testing::ValuesIn(kStale),
                         [](const ::testing::TestParamInfo<StaleCase>& param) {
                             return std::string(param.param.label);
                         });

// --- Read time-outs ---------------------------------------------------------------------------

// A silent line: the read ends after 10 ms per requested byte, with nothing read.
class SilentLineTest : public SerialPortTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(SilentLineTest, ReadEndsAfterTenMillisecondsPerByte) {
    const DWORD n = GetParam();
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    const TimedRead r = ReadTimed(port, n);
    const double ideal = 10.0 * n;
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(0u, r.count);
    EXPECT_GE(Ms(r.ended - r.begun), ideal * 0.95);
    EXPECT_LE(Ms(r.ended - r.begun), ideal + Ms(kSlack));
    // A quiet line is still there: a time-out is no failure of the system call.
    EXPECT_FALSE(port.LineGone());
    EXPECT_EQ(CSerialIoError::None, port.GetLastIoError().nKind);
}

INSTANTIATE_TEST_SUITE_P(Counts, SilentLineTest, ::testing::Values(1u, 3u, 4u, 14u, 16u));

TEST_F(SerialPortTest, ReadThatStallsEndsTenMillisecondsAfterTheLastByte) {
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The ten bytes come 20 ms into a 14-byte read; its whole time-out would end at 140 ms.
    ScheduledSend send(m_pty, ten, Clock::now() + 20ms);
    const TimedRead r = ReadTimed(port, 14);
    send.Join();
    ASSERT_TRUE(send.Ok());
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(10u, r.count);
    EXPECT_EQ(ten, r.data);
    EXPECT_GE(Ms(r.ended - send.Before()), 9.5);
    EXPECT_LE(Ms(r.ended - send.After()), 90.0) << "waited out the whole time-out";
}

// A read ends with success as soon as its bytes are there, long before its time-out.
class CompleteReadTest : public SerialPortTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(CompleteReadTest, ReturnsAsSoonAsEveryByteArrived) {
    const DWORD n = GetParam();
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    Bytes bytes(n);
    for (DWORD i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(0xFF - i);
    }
    ScheduledSend send(m_pty, bytes, Clock::now() + 5ms);
    const TimedRead r = ReadTimed(port, n);
    send.Join();
    ASSERT_TRUE(send.Ok());
    EXPECT_EQ(1, r.result);
    EXPECT_EQ(n, r.count);
    EXPECT_EQ(bytes, r.data);
    // A read that waited out its whole time-out is caught where that time-out is longer than the
    // delay a busy machine may add; below it the two cannot be told apart.
    if (10.0 * n > Ms(kSlack)) {
        EXPECT_LE(Ms(r.ended - send.After()), Ms(kSlack));
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, CompleteReadTest, ::testing::Values(2u, 16u, 200u, 512u));

TEST_F(SerialPortTest, QueuedBytesCountAtOnce) {
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    const Bytes queued = {0x55, 0xAA, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                          0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0xFF};
    ASSERT_TRUE(m_pty.Send(queued));
    ASSERT_TRUE(m_pty.WaitInputQueued(1s));
    std::this_thread::sleep_for(20ms);

    // Two reads split the queue in its order; neither waits (the second would take 130 ms).
    const TimedRead first = ReadTimed(port, 4);
    const TimedRead second = ReadTimed(port, 13);
    EXPECT_EQ(1, first.result);
    EXPECT_EQ(1, second.result);
    EXPECT_EQ(Bytes(queued.begin(), queued.begin() + 4), first.data);
    EXPECT_EQ(Bytes(queued.begin() + 4, queued.end()), second.data);
    EXPECT_LE(Ms(second.ended - first.begun), 100.0);

    // A read of nothing succeeds at once.
    const TimedRead none = ReadTimed(port, 0);
    EXPECT_EQ(1, none.result);
    EXPECT_EQ(0u, none.count);
}

// --- Hang-up ----------------------------------------------------------------------------------

class HangUpTest : public SerialPortTest, public ::testing::WithParamInterface<Bytes> {};

TEST_P(HangUpTest, ReadsAndWritesFailWithoutHanging) {
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    ASSERT_TRUE(m_pty.Send(GetParam()));
    std::this_thread::sleep_for(20ms);
    m_pty.HangUp();

    const TimedRead r = ReadTimed(port, 14);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(kFailedRead, r.count);
    EXPECT_LE(Ms(r.ended - r.begun), 140.0 + Ms(kSlack));
    // A hung-up terminal reads as end of file, without an error code: the line is gone.
    EXPECT_TRUE(port.LineGone());
    EXPECT_EQ(CSerialIoError::Gone, port.GetLastIoError().nKind);
    EXPECT_FALSE(port.GetLastIoError().strText.IsEmpty());

    const Bytes out(14, 0x42);
    DWORD count = kUntouched;
    const auto begun = Clock::now();
    EXPECT_EQ(0, port.Write(out.data(), 14, &count));
    EXPECT_NE(14u, count);
    EXPECT_LE(Ms(Clock::now() - begun), Ms(kSlack));
    EXPECT_TRUE(port.LineGone());

    EXPECT_EQ(1, port.Close());
    EXPECT_EQ(m_baseDescriptors - 1, OpenDescriptorCount()); // the master went with the hang-up
}

INSTANTIATE_TEST_SUITE_P(Queued, HangUpTest, ::testing::Values(Bytes{}, Bytes{1, 2, 3, 4}),
                         [](const ::testing::TestParamInfo<Bytes>& param) {
                             return std::string(param.param.empty() ? "NothingQueued"
                                                                    : "BytesQueued");
                         });

TEST_F(SerialPortTest, HangUpEndsAWaitingRead) {
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    auto read = std::async(std::launch::async, [&port]() { return ReadTimed(port, 100); });
    std::this_thread::sleep_for(30ms);
    m_pty.HangUp();
    ASSERT_EQ(std::future_status::ready, read.wait_for(1000ms + kSlack * 4));
    const TimedRead r = read.get();
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(kFailedRead, r.count);
}

TEST_F(SerialPortTest, HangUpEndsABlockedWrite) {
    // Shared with the writing thread, which must not outlive what it uses if the write hangs.
    auto port = std::make_shared<CSerialPort>();
    ASSERT_EQ(1, OpenPty(*port));
    auto out = std::make_shared<Bytes>(4 * 1024 * 1024, 0x42);
    auto written = std::make_shared<DWORD>(kUntouched);
    std::packaged_task<BOOL()> task([port, out, written]() {
        return port->Write(out->data(), 4 * 1024 * 1024, written.get());
    });
    auto result = task.get_future();
    std::thread writer(std::move(task));

    std::this_thread::sleep_for(100ms); // nobody reads: the write is waiting for room
    const bool waited = result.wait_for(0ms) == std::future_status::timeout;
    m_pty.HangUp();
    if (result.wait_for(3s) != std::future_status::ready) {
        writer.detach();
        FAIL() << "write hangs after a hang-up";
    }
    writer.join(); // the port is closed by now, before the next test counts descriptors
    EXPECT_TRUE(waited) << "write gave up while the line was only busy";
    EXPECT_EQ(0, result.get());
    EXPECT_LT(*written, 4u * 1024 * 1024);
    EXPECT_TRUE(port->LineGone()) << port->GetLastIoError().strText.Str();
}

TEST_F(SerialPortTest, WriteKeepsTheSystemErrorUntilTheNextOpen) {
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    m_pty.HangUp();
    const std::uint8_t byte = 0x42;
    DWORD count = kUntouched;
    EXPECT_EQ(0, port.Write(&byte, 1, &count));
    ASSERT_TRUE(port.LineGone());
    EXPECT_EQ(static_cast<DWORD>(EIO), port.GetLastIoError().dwCode);
    EXPECT_EQ(std::string(std::strerror(EIO)), port.GetLastIoError().strText.Str());
    PtyPair other;
    ASSERT_TRUE(other.IsOpen());
    ASSERT_EQ(1, port.Open(other.SlavePath().c_str(), kBaudRate));
    EXPECT_FALSE(port.LineGone());
    EXPECT_EQ(CSerialIoError::None, port.GetLastIoError().nKind);
}

// --- Write stall limit ------------------------------------------------------------------------

// A box that stops taking bytes ends a write with a stall limit; one that keeps reading, however
// slowly, never does.
struct StallCase {
    const char* label;
    std::chrono::milliseconds readEvery; // zero: nobody reads
    bool stalls;
};

class WriteStallTest : public SerialPortTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(WriteStallTest, LimitCountsFromTheLastByteTaken) {
    constexpr auto kLimit = 1000ms;
    const StallCase& c = GetParam();
    CSerialPort port;
    ASSERT_EQ(1, OpenPty(port));
    port.SetWriteStallLimit(kLimit);
    // Several terminal buffers' worth: the write has to wait for the reader more than once.
    const Bytes out(64 * 1024, 0x5A);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (c.readEvery.count() > 0 && !done) {
            std::this_thread::sleep_for(c.readEvery);
            (void)m_pty.Receive(4096, 10ms);
        }
    });
    DWORD count = kUntouched;
    const auto begun = Clock::now();
    const BOOL result = port.Write(out.data(), static_cast<DWORD>(out.size()), &count);
    const auto took = Clock::now() - begun;
    done = true;
    reader.join();
    EXPECT_FALSE(port.LineGone());
    if (c.stalls) {
        EXPECT_EQ(0, result);
        EXPECT_GT(count, 0u) << "the terminal took what fits before the write waited";
        EXPECT_LT(count, out.size());
        EXPECT_EQ(CSerialIoError::Stalled, port.GetLastIoError().nKind);
        EXPECT_GE(took, kLimit);
        EXPECT_LT(took, kLimit + 1500ms) << "generous for a loaded machine";
    } else {
        EXPECT_EQ(1, result);
        EXPECT_EQ(out.size(), count);
        EXPECT_EQ(CSerialIoError::None, port.GetLastIoError().nKind);
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, WriteStallTest,
                         ::testing::Values(StallCase{"NobodyReads", 0ms, true},
                                           StallCase{"SlowReader", 150ms, false}),
                         [](const ::testing::TestParamInfo<StallCase>& param) {
                             return std::string(param.param.label);
                         });

TEST_F(SerialPortTest, StopRequestEndsABlockedWrite) {
    // The box stopped reading (a hung adapter): only a stop request can end the write.
    CRunControl run;
    ASSERT_TRUE(run.Begin());
    auto port = std::make_shared<CSerialPort>();
    port->SetRunControl(&run);
    ASSERT_EQ(1, OpenPty(*port));
    auto out = std::make_shared<Bytes>(4 * 1024 * 1024, 0x42);
    auto written = std::make_shared<DWORD>(kUntouched);
    std::packaged_task<BOOL()> task([port, out, written]() {
        return port->Write(out->data(), 4 * 1024 * 1024, written.get());
    });
    auto result = task.get_future();
    std::thread writer(std::move(task));

    std::this_thread::sleep_for(300ms);
    const bool waited = result.wait_for(0ms) == std::future_status::timeout;
    const auto stopAt = Clock::now();
    run.RequestStop();
    if (result.wait_for(3s) != std::future_status::ready) {
        m_pty.HangUp(); // lets the writer go before the test's objects do
        writer.join();
        run.End();
        FAIL() << "a stop request does not end a blocked write";
    }
    const auto took = Clock::now() - stopAt;
    writer.join();
    run.End();
    EXPECT_TRUE(waited) << "write gave up while the line was only busy";
    EXPECT_LT(took, 1000ms) << "generous for a loaded machine; ideal 50 ms";
    EXPECT_EQ(0, result.get());
    EXPECT_GT(*written, 0u) << "the terminal took what fits before the write waited";
    EXPECT_LT(*written, 4u * 1024 * 1024);
    // Closing after a stop does not wait for the line to drain.
    const auto closeAt = Clock::now();
    EXPECT_EQ(1, port->Close());
    EXPECT_LT(Clock::now() - closeAt, 1000ms);
}

} // namespace
