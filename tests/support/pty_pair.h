// A pseudo-terminal for serial tests and benchmarks: the test plays the far end of the line on the
// master side, the port under test opens the slave by its path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PtyPair {
public:
    // Opens a fresh pair that no other program holds. The slave keeps the terminal's usual
    // initial (cooked) settings, so that the port under test has to set every line setting
    // itself.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool IsOpen() const { return m_master >= 0; }
    const std::string& SlavePath() const { return m_slavePath; }
    // A descriptor of the slave held by the test, for reading the terminal's settings back and
    // watching its input queue; the test never reads data through it.
    int SlaveObserver() const { return m_slave; }

    // Writes every byte to the line (blocking until the terminal took them all).
    bool Send(const std::vector<std::uint8_t>& bytes) const;
    // Reads from the line until count bytes arrived or the limit passed.
    std::vector<std::uint8_t> Receive(std::size_t count, std::chrono::milliseconds limit) const;
    // Discards whatever the line has sent so far (waits briefly for stragglers).
    void Drain() const;
    // Waits until the port's input queue holds at least one byte; false after the limit.
    bool WaitInputQueued(std::chrono::milliseconds limit) const;
    // Closes the master: the line hangs up, as when a USB adapter is pulled.
    void HangUp();

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

// Whether some process holds the device: it cannot be opened, or its advisory lock is taken.
bool DeviceHeld(const std::string& path);

// Open descriptors of this process.
int OpenDescriptorCount();
