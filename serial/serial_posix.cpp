// CSerialPort on Linux: termios for the line settings, poll with monotonic deadlines for the
// read time-outs (VMIN/VTIME count in 100 ms steps, far too coarse for 10 ms per byte).
#include "serial_port.h"

#include "afxrun.h"
#include "afxwin.h"
#include "port_claim.h"
#include "port_names.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kReadIntervalTimeout{10}; // longest gap between two received bytes
constexpr milliseconds kReadTotalMultiplier{10}; // per requested byte
constexpr milliseconds kReadTotalConstant{0};    // added once per read
constexpr DWORD kFailedReadCount = 0xFFFFFFFF;   // count handed back after a failed system read
// A write waits for room in slices this long, so that a stop request ends it even when the box
// (or a hung adapter) no longer takes bytes.
constexpr milliseconds kWriteStopCheck{50};

int Fd(HANDLE h) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}
HANDLE Handle(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

std::string DevicePath(const CString& name) {
    return portnames::LinuxDevice(name.Str(),
                                  [](const std::string& v) { return std::getenv(v.c_str()); });
}

// The failure of a system call on the port, sorted by what the user can do about it.
CSerialFailure::Kind KindOf(int error) {
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
    case EIO: // an 8250 port without a UART, or an adapter on its way out
        return CSerialFailure::Missing;
    case EBUSY:
    case EWOULDBLOCK:
        return CSerialFailure::Busy;
    case EACCES:
    case EPERM:
        return CSerialFailure::Permission;
    default:
        return CSerialFailure::Other;
    }
}

bool BaudConstant(DWORD rate, speed_t* speed) {
    switch (rate) {
    case 9600:
        *speed = B9600;
        return true;
    case 19200:
        *speed = B19200;
        return true;
    case 38400:
        *speed = B38400;
        return true;
    case 57600:
        *speed = B57600;
        return true;
    case 115200:
        *speed = B115200;
        return true;
    case 230400:
        *speed = B230400;
        return true;
    default:
        return false;
    }
}

// Raw 8N1 at the given rate: no parity, one stop bit, no RTS/CTS or XON/XOFF, the receiver on,
// modem status lines ignored, no echo, no line editing and no translation of any byte.
bool ApplyLineSettings(int fd, DWORD rate) {
    speed_t speed = B0;
    if (!BaudConstant(rate, &speed)) {
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return false;
    }
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | PARMRK | IGNPAR |
                                          BRKINT | ICRNL | INLCR | IGNCR | IUCLC);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // With the descriptor non-blocking, VMIN 1 makes an empty queue read as EAGAIN and a hung-up
    // line read as 0, so the two can be told apart. Read applies the time-outs itself.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
        return false;
    }
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// The line as read back after setting it: what the driver really took.
bool SettingsTook(int fd, DWORD rate) {
    speed_t speed = B0;
    termios tio{};
    if (!BaudConstant(rate, &speed) || tcgetattr(fd, &tio) != 0) {
        return false;
    }
    const tcflag_t cflags = CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL;
    const tcflag_t lflags = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    const tcflag_t iflags = IXON | IXOFF | IXANY | INPCK | ISTRIP | PARMRK | ICRNL | INLCR | IGNCR;
    return cfgetispeed(&tio) == speed && cfgetospeed(&tio) == speed &&
           (tio.c_cflag & cflags) == (CS8 | CREAD | CLOCAL) && (tio.c_lflag & lflags) == 0 &&
           (tio.c_iflag & iflags) == 0 && (tio.c_oflag & OPOST) == 0 && tio.c_cc[VMIN] == 1 &&
           tio.c_cc[VTIME] == 0;
}

// DTR and RTS raised. A pseudo-terminal has no modem-control lines and refuses the request; that
// is not a failure of the port.
bool RaiseModemLines(int fd) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIS, &lines) == 0) {
        return true;
    }
    return errno == ENOTTY || errno == EINVAL;
}

// Gives up the exclusive claim before closing. On a pseudo-terminal the claim belongs to the
// terminal, not to the descriptor, and outlives the close while the other side stays open: left
// in place, it would refuse every later open by an ordinary user, our own reopen included.
int CloseDescriptor(int fd) {
    ioctl(fd, TIOCNXCL);
    return ::close(fd);
}

// Waits for input until the deadline; true when poll reports something to read (data, hang-up or
// error: the read that follows tells which).
bool WaitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto now = Clock::now();
        const auto left = deadline > now ? deadline - now : Clock::duration::zero();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ppoll(&pfd, 1, &ts, nullptr);
        if (rc > 0) {
            return true;
        }
        if (rc == 0) {
            return false;
        }
        if (errno != EINTR) {
            return true; // let the read report the error
        }
    }
}

} // namespace

CSerialPort::CSerialPort() : m_hPort(INVALID_HANDLE_VALUE) {}

bool CSerialPort::StopRequested() const {
    return m_pRun != nullptr && m_pRun->StopRequested();
}

CSerialPort::~CSerialPort() {
    Close();
}

BOOL CSerialPort::Open(CString strPort, DWORD dwBaudRate) {
    // Never leak a descriptor: a port that is still open is closed first.
    Close();

    const std::string path = DevicePath(strPort);
    m_failure = CSerialFailure();
    m_failure.strName = strPort;
    m_failure.strDevice = path.c_str();
    if (const int n = portnames::ComNumber(strPort.Str())) {
        m_failure.strVariable = portnames::ComVariable(n).c_str();
        const char* mapped = std::getenv(portnames::ComVariable(n).c_str());
        m_failure.bMapped = mapped != nullptr && *mapped != '\0';
    }
    const auto failWith = [this](CSerialFailure::Kind kind, int error) {
        m_failure.nKind = kind;
        m_failure.dwCode = static_cast<DWORD>(error);
        m_failure.strText = std::strerror(error);
        if (kind == CSerialFailure::Permission) {
            m_failure.strGroup = portclaim::DeviceGroup(m_failure.strDevice.Str()).c_str();
        }
        portclaim::ReleaseLock(m_strLockFile.Str());
        m_strLockFile.Empty();
        return 0;
    };
    const auto heldBy = [this, &failWith](int pid) {
        m_failure.strHolder = portclaim::ProcessLabel(pid).c_str();
        return failWith(CSerialFailure::Busy, EBUSY);
    };

    // Other serial programs are asked before the device is touched: opening a terminal raises
    // its modem lines, which the program using it would see. The lock file is the convention
    // they share; programs that take none are found by their descriptors. Only devices have
    // holders: anything else goes straight to the open, which says what it is.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
        std::string lockFile;
        int holder = 0;
        if (portclaim::TakeLock(path, &lockFile, &holder) == portclaim::LockResult::Held) {
            return heldBy(holder);
        }
        m_strLockFile = lockFile.c_str();
        if ((holder = portclaim::FindHolder(path)) != 0) {
            return heldBy(holder);
        }
    }

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return failWith(KindOf(errno), errno);
    }
    m_hPort = Handle(fd);
    bool claimed = false;
    const auto fail = [this, &claimed, &failWith](CSerialFailure::Kind kind, int error) {
        // A claim that is not ours (we were refused the lock) stays with its holder.
        if (claimed) {
            CloseDescriptor(Fd(m_hPort));
        } else {
            ::close(Fd(m_hPort));
        }
        m_hPort = INVALID_HANDLE_VALUE;
        return failWith(kind, error);
    };

    // Exclusive use. TIOCEXCL alone does not stop a privileged process from opening the device
    // too, and the advisory lock alone does not stop a program that never locks: take both.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail(CSerialFailure::Busy, errno);
    }
    claimed = ioctl(fd, TIOCEXCL) == 0;
    if (!claimed) {
        const int error = errno;
        if (error == ENOTTY || error == EINVAL) {
            // A file or a device of another kind: no serial port at all.
            fail(CSerialFailure::Other, error);
            m_failure.strText = "Not a serial port.";
            return 0;
        }
        return fail(KindOf(error), error);
    }
    // Driver queue sizes (2048 bytes each way on Windows) cannot be chosen here: the tty layer
    // keeps its own buffers, which are larger.
    // Nothing that arrived before the open is ever returned.
    if (tcflush(fd, TCIOFLUSH) != 0) {
        return fail(CSerialFailure::Other, errno);
    }
    // The read time-outs are the constants above, applied by Read itself. The state query below
    // stands for the Windows one: a device that is not a terminal fails it silently.
    termios current{};
    if (tcgetattr(fd, &current) != 0) {
        return fail(CSerialFailure::Other, errno);
    }
    // Some drivers accept settings they cannot apply and keep what they had, so the line is read
    // back: a port that runs other settings than the box's would only garble the update.
    if (!ApplyLineSettings(fd, dwBaudRate) || !RaiseModemLines(fd) ||
        !SettingsTook(fd, dwBaudRate)) {
        const int error = errno;
        AfxMessageBox("SetCommState Failed !", MB_OK);
        return fail(CSerialFailure::Settings, error);
    }
    // Until the line was raw, the terminal's previous mode was in force: bytes that came in
    // meanwhile may have been echoed, translated or held as a half-edited line that raw mode now
    // releases. They arrived before the port was ready, so they go the way of the purge.
    if (tcflush(fd, TCIOFLUSH) != 0) {
        return fail(CSerialFailure::Other, errno);
    }
    return 1;
}

CString PortDevice(const CString& strPort) {
    return DevicePath(strPort).c_str();
}

BOOL CSerialPort::Close() {
    if (m_hPort == INVALID_HANDLE_VALUE) {
        return 1;
    }
    if (StopRequested()) {
        // A serial driver drains its output queue on close, for up to half a minute on a line
        // that no longer moves.
        tcflush(Fd(m_hPort), TCOFLUSH);
    }
    // Linux releases the descriptor even when close reports an error, so the handle is never
    // kept: closing it again could hit a descriptor that was reused meanwhile.
    const int rc = CloseDescriptor(Fd(m_hPort));
    const int error = errno;
    m_hPort = INVALID_HANDLE_VALUE;
    portclaim::ReleaseLock(m_strLockFile.Str());
    m_strLockFile.Empty();
    return rc == 0 || error == EINTR ? 1 : 0;
}

BOOL CSerialPort::Read(void* pBuffer, DWORD dwCount, DWORD* pdwRead) {
    if (m_hPort == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const int fd = Fd(m_hPort);
    auto* out = static_cast<std::uint8_t*>(pBuffer);
    const auto start = Clock::now();
    const auto totalDeadline = start + kReadTotalMultiplier * dwCount + kReadTotalConstant;
    DWORD got = 0;
    auto lastByte = start;
    while (got < dwCount) {
        // Take what is already queued before waiting; only then may the read time out.
        const ssize_t n = ::read(fd, out + got, dwCount - got);
        if (n > 0) {
            got += static_cast<DWORD>(n);
            lastByte = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // The device is gone (hang-up, pulled adapter) or reports an error. The read still
            // takes its time-out, so that a caller polling in a loop never spins.
            std::this_thread::sleep_until(totalDeadline);
            *pdwRead = kFailedReadCount;
            return 0;
        }
        auto deadline = totalDeadline;
        if (got > 0 && lastByte + kReadIntervalTimeout < deadline) {
            deadline = lastByte + kReadIntervalTimeout;
        }
        if (Clock::now() >= deadline || !WaitReadable(fd, deadline)) {
            break;
        }
    }
    *pdwRead = got;
    return got == dwCount ? 1 : 0;
}

BOOL CSerialPort::Write(const void* pBuffer, DWORD dwCount, DWORD* pdwWritten) {
    if (m_hPort == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const int fd = Fd(m_hPort);
    const auto* in = static_cast<const std::uint8_t*>(pBuffer);
    DWORD done = 0;
    while (done < dwCount) {
        const ssize_t n = ::write(fd, in + done, dwCount - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // No time limit: wait until the system takes more, unless the run is stopped.
            if (StopRequested()) {
                break;
            }
            pollfd pfd{fd, POLLOUT, 0};
            const int rc = poll(&pfd, 1, static_cast<int>(kWriteStopCheck.count()));
            if (rc < 0 && errno != EINTR) {
                break;
            }
            if (rc > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
                (pfd.revents & POLLOUT) == 0) {
                break;
            }
            continue;
        }
        break;
    }
    *pdwWritten = done;
    return done == dwCount ? 1 : 0;
}
