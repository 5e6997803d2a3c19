// A pseudo-terminal for serial tests and benchmarks.
#include "pty_pair.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Gives tests the far end of a serial line through a pseudo-terminal. The master is non-blocking,
// so Send and Receive try the transfer first and poll only when the terminal is full or empty,
// Receive until a deadline measured on the steady clock. The slave stays open beside the port
// under test, which lets WaitInputQueued watch its input queue without reading from it.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

PtyPair::PtyPair() {
    char name[128] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    // Otherwise a child started by the test would inherit the master, and closing it in HangUp
    // would not hang up the line.
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_slavePath = name;
}

PtyPair::~PtyPair() {
    HangUp();
    if (m_slave >= 0) {
        ::close(m_slave);
    }
}

bool PtyPair::Send(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // Wakes when there is room or after 100 ms and then tries again; there is no overall
            // limit, so somebody must read the slave.
            pollfd pfd{m_master, POLLOUT, 0};
            poll(&pfd, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> PtyPair::Receive(std::size_t count,
                                           std::chrono::milliseconds limit) const {
    std::vector<std::uint8_t> got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < count) {
        std::uint8_t buf[4096];
        const std::size_t want = std::min(sizeof(buf), count - got.size());
        const ssize_t n = ::read(m_master, buf, want);
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
            continue;
        }
        // Other errors end the wait early, and the caller gets the bytes read so far.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        const int wait = MillisecondsLeft(deadline);
        if (wait == 0) {
            break;
        }
        pollfd pfd{m_master, POLLIN, 0};
        poll(&pfd, 1, wait);
    }
    return got;
}

void PtyPair::Drain() const {
    // Ends at the first 20 ms without data, so a line that keeps sending keeps this running.
    while (!Receive(4096, std::chrono::milliseconds(20)).empty()) {
    }
}

bool PtyPair::WaitInputQueued(std::chrono::milliseconds limit) const {
    pollfd pfd{m_slave, POLLIN, 0};
    return poll(&pfd, 1, static_cast<int>(limit.count())) > 0 && (pfd.revents & POLLIN) != 0;
}

void PtyPair::HangUp() {
    if (m_master >= 0) {
        ::close(m_master);
        // Makes a second call harmless, as when the destructor follows a HangUp by the test.
        m_master = -1;
    }
}

bool DeviceHeld(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY means the device was opened for exclusive use; a missing path therefore counts as
        // not held.
        return errno == EBUSY;
    }
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

int OpenDescriptorCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1; // the directory's own descriptor
}
