// Box emulators for the station benchmarks: one box each, at the line rate, behind a link apiece,
// and the update file they expect.
#pragma once

#include "emulator_process.h"
#include "temp_dir.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The update file of a station benchmark: `payload` bytes of pattern in a valid image, written
// into dir; its size in MiB.
struct BenchImage {
    std::string file;
    double mib = 0;
};
BenchImage WriteBenchImage(const TempDir& dir, std::size_t payload);

// Starts `channels` emulators that expect `file`; their links are appended to `ports`.
std::vector<std::unique_ptr<EmulatorProcess>> StartLineRateBoxes(int channels,
                                                                 const std::string& file,
                                                                 const TempDir& dir,
                                                                 std::vector<std::string>& ports);
