// The box emulator as a child process.
#include "emulator_process.h"

#include <chrono>

namespace {

constexpr auto kComeUpLimit = std::chrono::seconds(10);

std::vector<std::string> EmulatorCommand(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {EmulatorBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

std::string EmulatorBinary() {
    return STB_EMULATOR_PATH;
}

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& args)
    : ChildProcess(EmulatorCommand(args)) {
    // The pseudo-terminal's path is on its first line of output.
    if (!Started() || !WaitForOutput("/dev/pts/", kComeUpLimit)) {
        return;
    }
    const std::string output = Output();
    const std::size_t at = output.find("/dev/pts/");
    const std::size_t end = output.find_first_of(" \t\r\n", at);
    if (end != std::string::npos) {
        m_ptyPath = output.substr(at, end - at);
    }
}
