// CSerialPort on Linux: termios for the line settings, poll with monotonic deadlines for the
// read time-outs (VMIN/VTIME count in 100 ms steps, far too coarse for 10 ms per byte).
#include "serial_port.h"

#include "afxdeadline.h"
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

// A read or write that failed with this error found the line gone: the device was removed (a
// pulled USB adapter reads and writes EIO, then ENODEV or ENXIO), or the other side of a
// pseudo-terminal was closed (EIO).
CSerialIoError::Kind IoKindOf(int error) {
    return error == EIO || error == ENXIO || error == ENODEV ? CSerialIoError::Gone
                                                             : CSerialIoError::Other;
}

CSerialIoError IoErrorOf(int error) {
    return CSerialIoError{IoKindOf(error), static_cast<DWORD>(error), std::strerror(error)};
}

// A hang-up seen without an error code: a hung-up terminal reads as end of file, and poll
// reports it.
CSerialIoError LineHungUp() {
    return CSerialIoError{CSerialIoError::Gone, 0, "The line hung up."};
}

enum class Wait { Readable, TimedOut, HungUp };

// Waits for input until the deadline. A hang-up or error with nothing left to read is told
// apart: the line is gone, and no read would say more.
Wait WaitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto now = Clock::now();
        const auto left = deadline > now ? deadline - now : Clock::duration::zero();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ppoll(&pfd, 1, &ts, nullptr);
        if (rc > 0) {
            const bool gone = (pfd.revents & (POLLHUP | POLLERR)) != 0;
            return gone && (pfd.revents & POLLIN) == 0 ? Wait::HungUp : Wait::Readable;
        }
        if (rc == 0) {
            return Wait::TimedOut;
        }
        if (errno != EINTR) {
            return Wait::Readable; // let the read report the error
        }
    }
}

// One step of Open: how it failed, or kind None when it succeeded.
struct Step {
    CSerialFailure::Kind kind = CSerialFailure::None;
    int error = 0;
    bool held = false;          // Busy: another program has the port
    int holder = 0;             // that program's process, when known
    const char* text = nullptr; // in place of the system's text for error
    explicit operator bool() const { return kind == CSerialFailure::None; }
};

Step Failed(CSerialFailure::Kind kind, int error) {
    Step step;
    step.kind = kind;
    step.error = error;
    return step;
}

// Other serial programs are asked before the device is touched: opening a terminal raises its
// modem lines, which the program using it would see. The lock file is the convention they
// share; programs that take none are found by their descriptors. Only devices have holders:
// anything else goes straight to the open, which says what it is.
Step ClaimDevice(const std::string& path, std::string* lockFile) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return Step();
    }
    std::string taken;
    int holder = 0;
    const bool locked = portclaim::TakeLock(path, &taken, &holder) == portclaim::LockResult::Held;
    if (!locked) {
        // Ours from here on, released on Close or a failed Open.
        *lockFile = taken;
        holder = portclaim::FindHolder(path);
    }
    if (!locked && holder == 0) {
        return Step();
    }
    Step step = Failed(CSerialFailure::Busy, EBUSY);
    step.held = true;
    step.holder = holder;
    return step;
}

// Opens the device for this program alone; *fd is the descriptor on success, closed on failure.
Step OpenExclusive(const std::string& path, int* fd) {
    *fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (*fd < 0) {
        return Failed(KindOf(errno), errno);
    }
    // TIOCEXCL alone does not stop a privileged process from opening the device too, and the
    // advisory lock alone does not stop a program that never locks: take both.
    if (flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(*fd);
        return Failed(CSerialFailure::Busy, error);
    }
    if (ioctl(*fd, TIOCEXCL) != 0) {
        // A claim that is not ours stays with its holder: a plain close.
        const int error = errno;
        ::close(*fd);
        if (error == ENOTTY || error == EINVAL) {
            // A file or a device of another kind: no serial port at all.
            Step step = Failed(CSerialFailure::Other, error);
            step.text = "Not a serial port.";
            return step;
        }
        return Failed(KindOf(error), error);
    }
    return Step();
}

// Sets the line up on an open descriptor, with both directions purged.
Step Configure(int fd, DWORD rate) {
    // Driver queue sizes (2048 bytes each way on Windows) cannot be chosen here: the tty layer
    // keeps its own buffers, which are larger.
    // Nothing that arrived before the open is ever returned.
    if (tcflush(fd, TCIOFLUSH) != 0) {
        return Failed(CSerialFailure::Other, errno);
    }
    // The read time-outs are line_settings.h's, applied by Read itself. The state query below
    // stands for the Windows one: a device that is not a terminal fails it silently.
    termios current{};
    if (tcgetattr(fd, &current) != 0) {
        return Failed(CSerialFailure::Other, errno);
    }
    // Some drivers accept settings they cannot apply and keep what they had, so the line is read
    // back: a port that runs other settings than the box's would only garble the update.
    if (!ApplyLineSettings(fd, rate) || !RaiseModemLines(fd) || !SettingsTook(fd, rate)) {
        const int error = errno;
        AfxMessageBox("SetCommState Failed !", MB_OK);
        return Failed(CSerialFailure::Settings, error);
    }
    // Until the line was raw, the terminal's previous mode was in force: bytes that came in
    // meanwhile may have been echoed, translated or held as a half-edited line that raw mode now
    // releases. They arrived before the port was ready, so they go the way of the purge.
    if (tcflush(fd, TCIOFLUSH) != 0) {
        return Failed(CSerialFailure::Other, errno);
    }
    return Step();
}

} // namespace

bool CSerialPort::OpenDevice(const CString& strPort, DWORD dwBaudRate) {
    const std::string path = DevicePath(strPort);
    if (const int n = portnames::ComNumber(strPort.Str())) {
        m_failure.strVariable = portnames::ComVariable(n).c_str();
        const char* mapped = std::getenv(portnames::ComVariable(n).c_str());
        m_failure.bMapped = mapped != nullptr && *mapped != '\0';
    }

    std::string lockFile;
    int fd = -1;
    Step step = ClaimDevice(path, &lockFile);
    m_strLockFile = lockFile.c_str();
    if (step) {
        step = OpenExclusive(path, &fd);
    }
    if (step) {
        step = Configure(fd, dwBaudRate);
        if (!step) {
            CloseDescriptor(fd);
        }
    }
    if (step) {
        m_hPort = Handle(fd);
        return true;
    }

    m_failure.nKind = step.kind;
    m_failure.dwCode = static_cast<DWORD>(step.error);
    m_failure.strText = step.text != nullptr ? step.text : std::strerror(step.error);
    if (step.held) {
        m_failure.strHolder = portclaim::ProcessLabel(step.holder).c_str();
    }
    if (step.kind == CSerialFailure::Permission) {
        m_failure.strGroup = portclaim::DeviceGroup(m_failure.strDevice.Str()).c_str();
    }
    portclaim::ReleaseLock(m_strLockFile.Str());
    m_strLockFile.Empty();
    return false;
}

CString PortDevice(const CString& strPort) {
    return DevicePath(strPort).c_str();
}

void CSerialPort::DiscardOutput() {
    tcflush(Fd(m_hPort), TCOFLUSH);
}

bool CSerialPort::CloseDevice() {
    // Linux releases the descriptor even when close reports an error, so the handle is never
    // kept: closing it again could hit a descriptor that was reused meanwhile.
    const int rc = CloseDescriptor(Fd(m_hPort));
    const int error = errno;
    m_hPort = INVALID_HANDLE_VALUE;
    portclaim::ReleaseLock(m_strLockFile.Str());
    m_strLockFile.Empty();
    return rc == 0 || error == EINTR;
}

bool CSerialPort::ReadDevice(void* pBuffer, DWORD dwCount, DWORD* pdwRead) {
    const int fd = Fd(m_hPort);
    auto* out = static_cast<std::uint8_t*>(pBuffer);
    const CDeadline total(line::kReadTotalMultiplier * dwCount + line::kReadTotalConstant);
    CDeadline wait = total; // the total, or the gap after the last byte when that ends first
    DWORD got = 0;
    bool hungUp = false;
    const auto failed = [&](const CSerialIoError& error) {
        NoteIoError(error);
        // The read still takes its time-out, so that a caller polling in a loop never spins.
        std::this_thread::sleep_until(total.At());
        *pdwRead = line::kFailedRead;
        return false;
    };
    while (got < dwCount) {
        // Take what is already queued before waiting; only then may the read time out.
        const ssize_t n = ::read(fd, out + got, dwCount - got);
        if (n > 0) {
            got += static_cast<DWORD>(n);
            const CDeadline gap(line::kReadIntervalTimeout);
            wait = gap.At() < total.At() ? gap : total;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            // A terminal that was hung up reads as end of file.
            return failed(LineHungUp());
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return failed(IoErrorOf(errno));
        }
        if (hungUp) {
            return failed(LineHungUp());
        }
        if (wait.Expired()) {
            break;
        }
        const Wait waited = WaitReadable(fd, wait.At());
        if (waited == Wait::TimedOut) {
            break;
        }
        // After a hang-up, one more read gives the system's own error where there is one.
        hungUp = waited == Wait::HungUp;
    }
    *pdwRead = got;
    return got == dwCount;
}

bool CSerialPort::WriteDevice(const void* pBuffer, DWORD dwCount, DWORD* pdwWritten) {
    const int fd = Fd(m_hPort);
    const auto* in = static_cast<const std::uint8_t*>(pBuffer);
    const bool limited = m_writeStallLimit.count() > 0;
    CDeadline stall(m_writeStallLimit); // restarted by every byte taken
    DWORD done = 0;
    while (done < dwCount) {
        const ssize_t n = ::write(fd, in + done, dwCount - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
            stall.Restart(m_writeStallLimit);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            NoteIoError(IoErrorOf(errno));
            break;
        }
        // No room: wait until the system takes more, unless the run is stopped or the stall
        // limit has passed without a byte taken.
        if (StopRequested()) {
            break;
        }
        if (limited && stall.Expired()) {
            NoteIoError(StallError());
            break;
        }
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(stall.Remaining());
        if (!limited || slice > line::kWriteStopCheck) {
            slice = line::kWriteStopCheck;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int rc = poll(&pfd, 1, static_cast<int>(slice.count()) + 1);
        if (rc < 0 && errno != EINTR) {
            NoteIoError(IoErrorOf(errno));
            break;
        }
        if (rc > 0 && (pfd.revents & POLLOUT) == 0 && (pfd.revents & (POLLERR | POLLHUP)) != 0) {
            NoteIoError(LineHungUp());
            break;
        }
        if (rc > 0 && (pfd.revents & POLLNVAL) != 0) {
            NoteIoError(IoErrorOf(EBADF));
            break;
        }
    }
    *pdwWritten = done;
    return done == dwCount;
}
