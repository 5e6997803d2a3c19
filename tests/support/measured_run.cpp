// Measured runs: posix_spawn, and wait4 for the child's own peak memory.
#include "measured_run.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

// Spawns one program with its standard output sent to a file, waits for it, and then reads that
// file back into the result. A failed spawn returns the defaults, with exit code -1.
extern char** environ;

double CpuSeconds(const rusage& usage) {
    // Whole seconds and microseconds are summed apart: 1.9 s user and 0.3 s system give 1 + 1.2 =
    // 2.2.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

CMeasured MeasureRun(const std::vector<std::string>& argv, const std::string& outputPath) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args) {
        pointers.push_back(a.data());
    }
    // posix_spawn needs the list to end in a null pointer; the others point into args, which must
    // stay unchanged until the spawn.
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    CMeasured m;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return m;
    }
    int status = 0;
    rusage usage{};
    // A child ended by a signal keeps exit code -1, yet its times and memory are still filled in.
    if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
        m.exitCode = WEXITSTATUS(status);
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.maxRssKiB = usage.ru_maxrss;
    m.cpuSeconds = CpuSeconds(usage);
    std::ifstream in(outputPath);
    m.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return m;
}
