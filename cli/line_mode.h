// stb-update-cli --line: the line page's service, with options of its own.
#pragma once

namespace cli {

// Whether the command line asks for the line (--line, and not --help).
bool AsksForLine(int argc, char** argv);
// Parses the line's options, serves until Ctrl+C or SIGTERM; the exit code.
int RunLineMode(int argc, char** argv);
// --help's paragraph on the line.
const char* LineHelp();

} // namespace cli
