// Runs a program of the build (the console front end) as a child for a test: its output goes to
// a pipe, or to a real terminal of a given width, and is collected while it runs; the test can
// signal it as a user's Ctrl+C would. The child is killed if the test ends first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CliProcess {
public:
    // columns > 0: standard output and error are a pseudo-terminal of that many columns.
    CliProcess(const std::vector<std::string>& argv, int columns = 0);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    int Pid() const { return m_pid; }
    // Exit status once it ended; -1 when it did not end in time (it is killed then).
    int Wait(std::chrono::milliseconds timeout);
    // Waits until the output holds `text`; false after the limit.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
    void Signal(int signo);
    std::string Output();

private:
    void ReadOutput();

    int m_pid = -1;
    int m_fd = -1;
    int m_status = -1;
    bool m_reaped = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;
    std::thread m_reader;
};
