// Box emulators for the station benchmarks: one box each, at the line rate, behind a link apiece.
#pragma once

#include "emulator_process.h"
#include "temp_dir.h"

#include <memory>
#include <string>
#include <vector>

// Starts `channels` emulators that expect `file`; their links are appended to `ports`.
std::vector<std::unique_ptr<EmulatorProcess>> StartLineRateBoxes(int channels,
                                                                 const std::string& file,
                                                                 const TempDir& dir,
                                                                 std::vector<std::string>& ports);
