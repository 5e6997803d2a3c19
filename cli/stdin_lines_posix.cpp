// Standard input read without waiting on POSIX: poll, then one read of what is there.
#include "stdin_lines.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace cli {

namespace {

constexpr std::size_t kReadChunk = 4096; // bytes

} // namespace

CStdinLines::CStdinLines() : m_bActive(isatty(STDIN_FILENO) == 0 && errno != EBADF) {}

bool CStdinLines::ReadAvailable() {
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&in, 1, 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ready == 0;
        }
        if ((in.revents & (POLLIN | POLLHUP)) == 0) {
            return false; // POLLERR, POLLNVAL: nothing more will come
        }
        char buffer[kReadChunk];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        m_pending.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buffer) {
            return true;
        }
    }
}

} // namespace cli
