// What a running process holds, read from /proc (Linux): its open descriptors, threads and
// resident memory. For tests that check that a long run leaves nothing behind.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ProcUsage {
    std::vector<std::string> fds; // "N -> target" for every open descriptor, sorted
    int threads = 0;
    long rssKiB = 0;
    bool valid = false;
};

ProcUsage ReadProcUsage(pid_t pid);
// The descriptor lines of `after` that `before` does not have (what was left behind).
std::vector<std::string> ExtraFds(const ProcUsage& before, const ProcUsage& after);
std::string Describe(const ProcUsage& usage);
