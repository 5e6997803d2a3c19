// The box's side of the line on a pseudo-terminal.
#include "pty_line.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace emulator {

// On failure, whatever was opened stays in the members until HangUp closes it.
bool Line::Open(std::string& slavePath) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        return false;
    }
    const char* name = ptsname(m_master);
    if (name == nullptr) {
        return false;
    }
    slavePath = name;
    m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (m_slave < 0 || tcgetattr(m_slave, &tio) != 0) {
        return false;
    }
    // Raw mode turns off echo, line editing and newline translation, so binary data passes
    // unchanged.
    cfmakeraw(&tio);
    if (tcsetattr(m_slave, TCSANOW, &tio) != 0) {
        return false;
    }
    // A non-blocking master lets Send wait in bounded polls when the queue is full.
    return fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK) == 0;
}

void Line::HangUp() {
    if (m_slave >= 0) {
        close(m_slave);
        m_slave = -1;
    }
    if (m_master >= 0) {
        close(m_master);
        m_master = -1;
    }
}

void Line::ReleaseOwnHold() {
    if (m_slave >= 0) {
        close(m_slave);
        m_slave = -1;
    }
}

void Line::EndSession() {
    if (m_slave >= 0) {
        // Does nothing once our own descriptor has been released.
        ioctl(m_slave, TIOCNXCL);
    }
}

bool Line::WaitForPcToClose(std::chrono::milliseconds limit, int signalFd) {
    // Our descriptor must go first: the master sees no hang-up while any slave descriptor is open.
    if (m_slave >= 0) {
        close(m_slave);
        m_slave = -1;
    }
    const auto until = Clock::now() + limit;
    std::uint8_t sink[4096];
    while (Clock::now() < until) {
        pollfd fds[2] = {{m_master, POLLIN, 0}, {signalFd, POLLIN, 0}};
        // Waking every 100 ms lets the loop recheck the limit. After EINTR the revents are still
        // zero, so the pass simply ends.
        if (poll(fds, 2, 100) < 0 && errno != EINTR) {
            return false;
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            return true;
        }
        if (fds[1].revents & POLLIN) {
            return false;
        }
        // Draining the input lets a PC stuck writing to a full queue go on and close.
        if ((fds[0].revents & POLLIN) && read(m_master, sink, sizeof sink) < 0 && errno != EAGAIN &&
            errno != EINTR) {
            return false;
        }
    }
    return false;
}

void Line::Send(const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size() && m_master >= 0) {
        // A write may be partial: if 60 of 100 bytes go out, the next one starts at byte 60.
        const ssize_t n = write(m_master, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{m_master, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

int Line::Unread() const {
    int n = 0;
    // The slave's input queue holds what the master wrote. After our descriptor is released the
    // result is 0, whatever is still queued.
    return m_slave >= 0 && ioctl(m_slave, FIONREAD, &n) == 0 ? n : 0;
}

} // namespace emulator
