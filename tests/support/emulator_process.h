// Runs stb-emulator as a child process for a test: starts it, learns its pseudo-terminal, and
// collects its output and verdict. The child is killed if the test ends first.
#pragma once

#include "child_process.h"

#include <string>
#include <vector>

class EmulatorProcess : public ChildProcess {
public:
    // The emulator's options; the program is the emulator this build made.
    explicit EmulatorProcess(const std::vector<std::string>& args);

    // The pty slave the PC side opens; empty when the emulator did not come up.
    const std::string& PtyPath() const { return m_ptyPath; }

private:
    std::string m_ptyPath;
};

// The emulator binary this build made.
std::string EmulatorBinary();
