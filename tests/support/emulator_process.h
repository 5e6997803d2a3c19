// Runs stb-emulator as a child process for a test: starts it, learns its pseudo-terminal, and
// collects its output and verdict. The child is killed if the test ends first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class EmulatorProcess {
public:
    explicit EmulatorProcess(const std::vector<std::string>& args);
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    // The pty slave the PC side opens; empty when the emulator did not come up.
    const std::string& PtyPath() const { return m_ptyPath; }
    // Exit status once it ended; -1 when it did not end in time (it is killed then).
    int Wait(std::chrono::milliseconds timeout);
    // Everything it printed so far (standard output and error together).
    std::string Output();
    // Waits until its output holds text; false after the limit.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
    // Sends it a signal: SIGSTOP makes a box that no longer reads, as behind a hung adapter.
    void Signal(int signo);

private:
    void ReadOutput(int fd);

    int m_pid = -1;
    int m_status = -1;
    bool m_reaped = false;
    std::string m_ptyPath;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;
    bool m_eof = false;
    std::thread m_reader;
};

// The emulator binary this build made.
std::string EmulatorBinary();
