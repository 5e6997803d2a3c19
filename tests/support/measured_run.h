// Runs a program to its end with its standard output in a file, and measures it: how long it
// took and the most memory it held (Linux). For tests and benchmarks at scale.
#pragma once

#include <string>
#include <sys/resource.h>
#include <vector>

struct CMeasured {
    int exitCode = -1; // -1: it did not start or did not exit by itself
    long maxRssKiB = 0;
    double seconds = 0.0;
    double cpuSeconds = 0.0; // user and system: what it cost, however loaded the machine is
    std::string output;      // its standard output
};

// User and system time of a child, from wait4's account.
double CpuSeconds(const rusage& usage);

// argv[0] is the program's path.
CMeasured MeasureRun(const std::vector<std::string>& argv, const std::string& outputPath);
