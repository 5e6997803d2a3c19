// ChildProcess: a child program with its output collected, on a pipe or a terminal.
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Forks and runs a program and gathers what it writes. The constructor starts a reader thread that
// appends output to a shared string until the stream ends, while the caller's thread waits for a
// text, signals the child or reaps it. The mutex guards the string and the end flag, and the
// condition variable wakes waiters when either changes. The pid and exit status stay outside the
// lock, as the reader never touches them.
constexpr unsigned short kTerminalRows = 24;
constexpr auto kPollEvery = std::chrono::milliseconds(20);
// After the child's end: how long its last output may take to reach the reader.
constexpr auto kLastOutputLimit = std::chrono::seconds(2);

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int columns) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    int fd = -1;
    if (columns > 0) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = kTerminalRows;
        m_pid = forkpty(&fd, nullptr, nullptr, &size);
        if (m_pid == 0) {
            execv(args[0], args.data());
            // A failed exec ends the forked copy at once, without the parent's exit handlers; Wait
            // then reports 127.
            _exit(127);
        }
    } else {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // The copies made by dup2 do not inherit close-on-exec, so only they survive into the
            // new program.
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
        // While the parent held a write end, the reader would never see the end of the pipe.
        close(fds[1]);
        fd = fds[0];
    }
    if (m_pid > 0) {
        m_reader = std::thread(&ChildProcess::ReadOutput, this, fd);
    } else if (fd >= 0) {
        close(fd);
    }
}

ChildProcess::~ChildProcess() {
    // Kill before join: the reader returns only once the output has ended.
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void ChildProcess::ReadOutput(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_output.append(buf, static_cast<std::size_t>(n));
            m_changed.notify_all();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // End of the pipe, or EIO once the terminal's last user is gone.
            break;
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eof = true;
    m_changed.notify_all();
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) {
        return -1;
    }
    if (!m_reaped) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                // For example, a child ended by SIGINT (2) gives 130.
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // Checked after waitpid, so a zero timeout still collects a child that has already
            // ended.
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                m_reaped = true;
                m_status = -1;
                break;
            }
            std::this_thread::sleep_for(kPollEvery);
        }
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, kLastOutputLimit, [this] { return m_eof; });
    return m_status;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, limit,
                       [&] { return m_eof || m_output.find(text) != std::string::npos; });
    // Searched again because the wait also ends on end of output or the limit.
    return m_output.find(text) != std::string::npos;
}

void ChildProcess::Signal(int signo) {
    // Once reaped, the pid may belong to another process.
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, signo);
    }
}

std::string ChildProcess::Output() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}
