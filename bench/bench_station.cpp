// The station at the line rate: eight channels with one box each against one channel alone, a
// 256 KiB image. Whole time against the single channel's, the station's CPU share per channel
// and its peak memory against the file size.
#include "emulator_process.h"
#include "image_builder.h"
#include "line_rate_boxes.h"
#include "measured_run.h"
#include "station_command.h"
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

struct StationRun {
    int status = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0; // user + system
    double peakRssMiB = 0;
};

StationRun RunStation(const std::vector<std::string>& ports, const std::string& file) {
    const CMeasured m = MeasureRun(StationOnceCommand(STB_CLI_PATH, ports, file), "/dev/null");
    return StationRun{m.exitCode, m.seconds, m.cpuSeconds,
                      static_cast<double>(m.maxRssKiB) / 1024.0};
}

// n emulators at the line rate, one box each, then a station over all of them.
StationRun Measure(int channels, const std::string& file, const TempDir& dir, bool& allGood) {
    std::vector<std::string> ports;
    const auto boxes = StartLineRateBoxes(channels, file, dir, ports);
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
    const BenchImage image = WriteBenchImage(dir, kPayload);
    const std::string& file = image.file;
    const double fileMiB = image.mib;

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
