// Lines on standard input, read without blocking while the station runs: "SLOT SERIAL" lines
// from a scanner's pipe or another program when standard input is not a terminal.
#pragma once

#include <string>
#include <vector>

namespace cli {

class CStdinLines {
public:
    CStdinLines();
    ~CStdinLines();
    CStdinLines(const CStdinLines&) = delete;
    CStdinLines& operator=(const CStdinLines&) = delete;

    // Whether lines are read at all: standard input is open and not a terminal.
    bool Active() const { return m_bActive; }
    // The whole lines that have arrived since the last call (without their line ends); never
    // waits. After the end of the input, none.
    std::vector<std::string> Take();

private:
    // Appends what can be read now without waiting; false at the end of the input (OS part).
    bool ReadAvailable();

    bool m_bActive = false;
    std::string m_pending; // a line not ended yet
};

// "A1 SN4711" as the slot (or port) and the serial; false for a line that is not two words.
bool ParseSerialLine(const std::string& line, std::string& channel, std::string& serial);

} // namespace cli
