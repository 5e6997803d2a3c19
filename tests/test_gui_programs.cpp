// The windowed programs answer --help and --version on standard output and end, without a window
// (run on Qt's offscreen platform, as children, the way a user's shell runs them).
#include "shell_command.h"
#include "stb_version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct ProgramRun {
    int status = -1;
    std::string out;
};

// Standard error goes apart, so that out is exactly what the program printed on standard output;
// a window that opened after all would be ended by the time limit and fail the status.
ProgramRun RunProgram(const std::string& program, const std::string& args,
                      const std::string& env = "") {
    const std::string command = env + " timeout 60 '" + program + "' " + args + " 2>/dev/null";
    const ShellRun shell = RunShellCommand(command);
    return ProgramRun{shell.status, shell.output};
}

TEST(GuiProgramsTest, HelpAndVersionPrintAndEnd) {
    struct Case {
        std::string program;
        std::string name;
        std::string args;
        std::string start; // what the output begins with
        bool whole;        // the output is start and nothing more
    };
    const std::string update = STB_UPDATE_PATH;
    const std::string station = STB_STATION_PATH;
    const std::string version = std::string(" ") + kStbVersion + "\n";
    const Case cases[] = {
        {update, "stb-update", "--version", "stb-update" + version, true},
        {update, "stb-update", "--help", "Usage: stb-update [--help | --version]\n", false},
        {update, "stb-update", "-h", "Usage: stb-update [--help | --version]\n", false},
        {station, "stb-update-station", "--version", "stb-update-station" + version, true},
        {station, "stb-update-station", "--help", "Usage: stb-update-station [--port NAME", false},
        // Asked for alongside presets, the answer still comes first.
        {station, "stb-update-station", "--port COM1 --help flash.bin",
         "Usage: stb-update-station [--port NAME", false},
    };
    // With a platform, and on a machine with no display at all.
    for (const std::string& env :
         {std::string(), std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM")}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(env + " " + c.name + " " + c.args);
            const ProgramRun run = RunProgram(c.program, c.args, env);
            EXPECT_EQ(run.status, 0);
            if (c.whole) {
                EXPECT_EQ(run.out, c.start);
            } else {
                EXPECT_EQ(run.out.rfind(c.start, 0), 0u) << run.out;
                EXPECT_NE(run.out.find("--version"), std::string::npos) << run.out;
            }
        }
    }
}

} // namespace
