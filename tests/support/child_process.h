// Runs a program of the build as a child for a test: its standard output and error go to one pipe,
// or to a real terminal of a given width, and are collected while it runs; the test can wait for
// a text or for its end and signal it (SIGINT as a user's Ctrl+C, SIGSTOP as a box that no longer
// reads). The child is killed if the test ends first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ChildProcess {
public:
    // argv[0] is the program's path. columns > 0: its output is a pseudo-terminal that wide.
    explicit ChildProcess(const std::vector<std::string>& argv, int columns = 0);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    int Pid() const { return m_pid; }
    // Exit status once it ended (128 + the signal when one ended it); -1 when it did not end in
    // time (it is killed then). The output it wrote before its end is collected by then.
    int Wait(std::chrono::milliseconds timeout);
    // Waits until the output holds text; false after the limit, or once the output has ended
    // without it.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
    void Signal(int signo);
    // Everything it wrote so far.
    std::string Output();

private:
    void ReadOutput(int fd);

    int m_pid = -1;
    int m_status = -1;
    bool m_reaped = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;
    bool m_eof = false;
    std::thread m_reader;
};
