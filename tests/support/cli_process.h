// The console front end run as a child for a test (see child_process.h).
#pragma once

#include "child_process.h"

using CliProcess = ChildProcess;
