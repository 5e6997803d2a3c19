// The station at the line rate: eight channels with one box each against one channel alone, a
// 256 KiB image. Whole time against the single channel's, the station's CPU share per channel
// and its peak memory against the file size.
#include "emulator_process.h"
#include "image_builder.h"
#include "temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 256 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

struct StationRun {
    int status = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0; // user + system
    double peakRssMiB = 0;
};

StationRun RunStation(const std::vector<std::string>& ports, const std::string& file) {
    std::vector<std::string> args = {STB_CLI_PATH, "--station", "--once"};
    for (const std::string& port : ports) {
        args.insert(args.end(), {"--port", port});
    }
    args.push_back(file);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    StationRun run;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return run;
}

// n emulators at the line rate, one box each, then a station over all of them.
StationRun Measure(int channels, const std::string& file, const TempDir& dir, bool& allGood) {
    std::vector<std::unique_ptr<EmulatorProcess>> boxes;
    std::vector<std::string> ports;
    for (int i = 0; i < channels; ++i) {
        const std::string link =
            dir.Path() + "/box" + std::to_string(channels) + "-" + std::to_string(i);
        boxes.push_back(std::make_unique<EmulatorProcess>(std::vector<std::string>{
            "--serve", "--boxes", "1", "--image", file, "--line-rate", "--link", link, "--progress",
            "50,99", "--progress-interval-ms", "100"}));
        ports.push_back(link);
    }
    const StationRun run = RunStation(ports, file);
    for (auto& box : boxes) {
        allGood = box->Wait(30s) == 0 && allGood;
    }
    allGood = run.status == 0 && allGood;
    return run;
}

} // namespace

int main() {
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(kPayload, 13);
    const auto image = BuildImage(recipe);
    const std::string file = dir.Write("station.bin", image);
    const double fileMiB = static_cast<double>(image.size()) / kMiB;

    bool ok = true;
    const StationRun one = Measure(1, file, dir, ok);
    const StationRun eight = Measure(8, file, dir, ok);

    const double ratio = eight.wallSeconds / one.wallSeconds;
    const double cpuPerChannel = 100.0 * eight.cpuSeconds / eight.wallSeconds / 8.0;
    const double rssGoal = fileMiB + 8.0 + 8.0;
    std::printf("one channel:    %.2f s, CPU %.2f s (%.2f %% of a core), peak RSS %.1f MiB\n",
                one.wallSeconds, one.cpuSeconds, 100.0 * one.cpuSeconds / one.wallSeconds,
                one.peakRssMiB);
    std::printf("eight channels: %.2f s, CPU %.2f s, peak RSS %.1f MiB\n", eight.wallSeconds,
                eight.cpuSeconds, eight.peakRssMiB);
    std::printf("whole time against one channel: %.3fx (goal <= 1.05x)\n", ratio);
    std::printf("CPU per channel: %.2f %% of one core (goal <= 1 %%)\n", cpuPerChannel);
    std::printf("peak RSS: %.1f MiB (goal <= %.1f MiB: file %.2f + 8 + 1 per channel)\n",
                eight.peakRssMiB, rssGoal, fileMiB);
    if (!ok) {
        std::printf("FAILED: a box was not updated\n");
        return 1;
    }
    return 0;
}
