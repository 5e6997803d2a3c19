// The console backend's OS part on Linux: terminal detection, Ctrl+C, SIGTERM and SIGHUP.
#include "afxconsole.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

int g_wakeFd = -1;                      // write end of the self-pipe the signal handler wakes with
std::atomic<bool> g_interrupted{false}; // set by the first interrupt
int g_secondExitCode = 130;

static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

extern "C" void OnSignal(int signo) {
    if (g_interrupted.exchange(true) && g_secondExitCode >= 0) {
        // The first request has not ended the program (a write the system will not give up, or
        // the user will not wait): leave at once.
        _exit(g_secondExitCode);
    }
    const int saved = errno;
    const char byte = static_cast<char>(signo == SIGTERM ? 'T' : signo == SIGHUP ? 'H' : 'C');
    if (g_wakeFd >= 0) {
        [[maybe_unused]] const ssize_t n = write(g_wakeFd, &byte, 1);
    }
    errno = saved;
}

} // namespace

namespace afxconsole {

bool StdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int TerminalColumns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void InstallInterruptHandler(std::function<void(Interrupt)> onInterrupt, int nSecondExitCode) {
    int fds[2];
    if (g_wakeFd >= 0 || pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    g_wakeFd = fds[1];
    g_secondExitCode = nSecondExitCode;
    // Locks are not allowed in a signal handler: it only wakes a thread, which does the work.
    std::thread([readFd = fds[0], handler = std::move(onInterrupt)]() {
        char byte = 0;
        for (;;) {
            const ssize_t n = read(readFd, &byte, 1);
            if (n == 1) {
                handler(byte == 'T'   ? Interrupt::Terminate
                        : byte == 'H' ? Interrupt::ConsoleClosed
                                      : Interrupt::CtrlC);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;
            }
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // The terminal closed is a stop like SIGTERM: the box being updated is finished and
    // recorded. Output to a terminal or pipe that is gone then fails quietly instead of ending
    // the program.
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

} // namespace afxconsole
