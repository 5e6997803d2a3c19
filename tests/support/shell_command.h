// A shell command run to its end for a test: what it wrote on standard output (the command says
// where standard error goes, "2>&1" to keep it) and how it ended.
#pragma once

#include <string>

struct ShellRun {
    int status = -1; // the exit status; -1 when it did not start or a signal ended it
    std::string output;
};

ShellRun RunShellCommand(const std::string& command);
