// Child-process handling for the emulator.
#include "emulator_process.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

std::string EmulatorBinary() {
    return STB_EMULATOR_PATH;
}

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> argv = {EmulatorBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);

    m_pid = fork();
    if (m_pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(fds[1]);
    if (m_pid < 0) {
        close(fds[0]);
        return;
    }
    m_reader = std::thread(&EmulatorProcess::ReadOutput, this, fds[0]);

    // The pseudo-terminal's path is on its first line of output.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10),
                       [this] { return m_eof || m_output.find("/dev/pts/") != std::string::npos; });
    const size_t at = m_output.find("/dev/pts/");
    if (at != std::string::npos) {
        const size_t end = m_output.find_first_of(" \t\r\n", at);
        if (end != std::string::npos) {
            m_ptyPath = m_output.substr(at, end - at);
        }
    }
}

EmulatorProcess::~EmulatorProcess() {
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void EmulatorProcess::ReadOutput(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_output.append(buf, static_cast<size_t>(n));
            m_changed.notify_all();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eof = true;
    m_changed.notify_all();
}

int EmulatorProcess::Wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) {
        return -1;
    }
    if (!m_reaped) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            const pid_t rc = waitpid(m_pid, &status, WNOHANG);
            if (rc == m_pid) {
                m_reaped = true;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                m_reaped = true;
                m_status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Let the reader take the last output before anyone looks at it.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(2), [this] { return m_eof; });
    return m_status;
}

bool EmulatorProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this, &text] {
        return m_output.find(text) != std::string::npos || m_eof;
    }) && m_output.find(text) != std::string::npos;
}

void EmulatorProcess::Signal(int signo) {
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, signo);
    }
}

std::string EmulatorProcess::Output() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}
