// --help and --version of the windowed programs, answered before any window opens.
#pragma once

#include "afxwin.h"

#include <vector>

// When the arguments hold --help (-h) or --version, shows `help` or the program's name and
// version (AfxShowCommandLineText) and returns true: the program then ends with success.
bool ShowProgramInfo(const std::vector<CString>& arguments, const char* program, const char* help);
