// ProcUsage from /proc/PID/fd and /proc/PID/status.
#include "proc_usage.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

// Takes a snapshot of a process from /proc, so that a test can take one before and one after a
// long run and let ExtraFds name the descriptors that were added. A process whose descriptor
// folder cannot be opened gives a snapshot with valid false.
ProcUsage ReadProcUsage(pid_t pid) {
    ProcUsage usage;
    const std::string base = "/proc/" + std::to_string(pid);
    DIR* dir = opendir((base + "/fd").c_str());
    if (dir == nullptr) {
        return usage;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        char target[512];
        // readlink adds no terminator, so the length comes from n; a descriptor that has closed
        // meanwhile shows as "?".
        const ssize_t n = readlink((base + "/fd/" + name).c_str(), target, sizeof target - 1);
        usage.fds.push_back(name + " -> " +
                            (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
    }
    closedir(dir);
    // set_difference in ExtraFds needs both lists sorted in the same order.
    std::sort(usage.fds.begin(), usage.fds.end());
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            usage.threads = std::stoi(line.substr(8));
        } else if (line.rfind("VmRSS:", 0) == 0) {
            usage.rssKiB = std::stol(line.substr(6));
        }
    }
    usage.valid = usage.threads > 0;
    return usage;
}

std::vector<std::string> ExtraFds(const ProcUsage& before, const ProcUsage& after) {
    std::vector<std::string> extra;
    // Whole lines are compared, so number 5 reopened on another target counts as extra.
    std::set_difference(after.fds.begin(), after.fds.end(), before.fds.begin(), before.fds.end(),
                        std::back_inserter(extra));
    return extra;
}

std::string Describe(const ProcUsage& usage) {
    return std::to_string(usage.fds.size()) + " descriptors, " + std::to_string(usage.threads) +
           " threads, " + std::to_string(usage.rssKiB) + " KiB resident";
}
