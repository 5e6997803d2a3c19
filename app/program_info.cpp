// --help and --version of the windowed programs.
#include "program_info.h"

#include "stb_version.h"

#include <string>

// Goes through the arguments in order and lets the first help or version option decide: `--version
// --help` shows the version. Other arguments are passed over, and without a match false is
// returned.
bool ShowProgramInfo(const std::vector<CString>& arguments, const char* program, const char* help) {
    for (const CString& argument : arguments) {
        const std::string option = argument.Str();
        if (option == "--help" || option == "-h") {
            AfxShowCommandLineText(help);
            return true;
        }
        if (option == "--version") {
            AfxShowCommandLineText((std::string(program) + " " + kStbVersion + "\n").c_str());
            return true;
        }
    }
    return false;
}
