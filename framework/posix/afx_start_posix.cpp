// AfxStartProcess on POSIX systems. Kept apart from the rest of the layer so that programs that
// use nothing else of it (the box emulator) can take it alone.
#include "afxstart.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kLastStandardFd = STDERR_FILENO;

// Fills the lowest free descriptor, which is `fd` while every lower one is in use.
bool FillWithNullDevice(int fd) {
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) {
        // No /dev/null (a bare chroot): the read end of a pipe without writer is just as inert.
        int ends[2];
        if (::pipe(ends) != 0) {
            return false;
        }
        ::close(ends[1]);
        opened = ends[0];
    }
    if (opened == fd) {
        return true;
    }
    const bool moved = ::dup2(opened, fd) == fd;
    ::close(opened);
    return moved;
}

} // namespace

void AfxStartProcess() {
    for (int fd = STDIN_FILENO; fd <= kLastStandardFd; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && !FillWithNullDevice(fd)) {
            // Going on would let the next open take a standard descriptor: a port written to by
            // every status line. Nothing can be printed either.
            ::_exit(1);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}
