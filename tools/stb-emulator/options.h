// The emulator's command line: what a run is told to be, and the checks made on it before
// anything is served.
#pragma once

#include "box_model.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace emulator {

struct Options {
    Scenario scenario;
    std::string link;
    std::string imagePath;
    std::string flashOut;
    bool lineRate = false;
    long long unplugAfter = -1;
    bool serve = false;
    long long boxes = 0;
    std::chrono::milliseconds swap{0};
    std::chrono::milliseconds firstBoxAfter{0};
    bool bootChatter = false;
    long long failBox = 0;
    std::optional<ChaosSettings> chaos;
    double chaosRate = ChaosSettings{}.rate;
    bool chaosRateGiven = false;
    std::string samplePath;
    std::size_t sampleBytes = 65536;
};

// Reads the command line into o. Returns 0 to go on, -1 after --help or --version (which it
// printed), or the exit status to end with (the complaint is on stderr).
int ParseOptions(int argc, char** argv, Options& o);

// Checks, before anything is served, that the files the options name can be used: a slip
// found at the end of a long update helps nobody, and --link never replaces a real file. 0 to
// go on, else the exit status.
int CheckFiles(const Options& o);

} // namespace emulator
