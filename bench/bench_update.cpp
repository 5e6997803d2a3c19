// Whole updates through stb-update-cli against stb-emulator: how close the stream comes to the
// line rate, how much CPU a run takes, and the front end's peak memory against the file size.
#include "emulator_process.h"
#include "image_builder.h"
#include "measured_run.h"
#include "temp_dir.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct CliRun {
    int status = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0; // user + system
    long peakRssKiB = 0;
};

CliRun RunCli(const std::string& port, const std::string& file) {
    const CMeasured m = MeasureRun({STB_CLI_PATH, "--port", port, file}, "/dev/null");
    return CliRun{m.exitCode, m.seconds, m.cpuSeconds, m.maxRssKiB};
}

// The ratio the emulator printed for the stream it took at line rate.
double StreamRatio(const std::string& boxOutput) {
    const auto at = boxOutput.find("ratio ");
    return at == std::string::npos ? -1 : std::atof(boxOutput.c_str() + at + 6);
}

std::string Line(const std::string& output, const char* prefix) {
    const auto at = output.find(prefix);
    return at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at);
}

} // namespace

int main(int argc, char** argv) {
    // Payload at line rate: 128 KiB by default, about 11.4 s of line time.
    const std::size_t lineRatePayload = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 131072;
    TempDir dir;
    bool ok = true;

    {
        ImageRecipe recipe;
        recipe.payload = PatternPayload(lineRatePayload, 11);
        const std::string file = dir.Write("line-rate.bin", BuildImage(recipe));
        EmulatorProcess box({"--image", file, "--line-rate", "--progress", "50,99",
                             "--progress-interval-ms", "100"});
        const CliRun run = RunCli(box.PtyPath(), file);
        const int verdict = box.Wait(30s);
        const double ratio = StreamRatio(box.Output());
        const double cpuShare = run.cpuSeconds / run.wallSeconds;
        std::printf("update at line rate, %zu payload bytes\n", lineRatePayload);
        std::printf("  %s\n", Line(box.Output(), "stream timing").c_str());
        std::printf("  stream time / line time     %.4f   (limit 1.005)\n", ratio);
        std::printf("  whole update                %.2f s wall, %.3f s CPU = %.2f %% of one core "
                    "(limit 1 %%)\n",
                    run.wallSeconds, run.cpuSeconds, 100 * cpuShare);
        std::printf("  exit %d, box verdict %d\n", run.status, verdict);
        ok = ok && run.status == 0 && verdict == 0 && ratio > 0 && ratio <= 1.005 &&
             cpuShare <= 0.01;
    }
    {
        // Peak memory with the largest file the tool accepts, at full pty speed.
        constexpr std::size_t kLargestFile = 0x400000;
        ImageRecipe recipe;
        recipe.payload = PatternPayload(kLargestFile - 29, 5);
        const std::string file = dir.Write("largest.bin", BuildImage(recipe));
        EmulatorProcess box({"--image", file, "--progress", "99", "--progress-interval-ms", "10"});
        const CliRun run = RunCli(box.PtyPath(), file);
        const int verdict = box.Wait(30s);
        const double limitKiB = (kLargestFile + 8.0 * 1024 * 1024) / 1024;
        std::printf("update of a %zu-byte file at pty speed\n", kLargestFile);
        std::printf("  peak RSS of stb-update-cli   %ld KiB; file + 8 MiB = %.0f KiB; ratio %.3f\n",
                    run.peakRssKiB, limitKiB, static_cast<double>(run.peakRssKiB) / limitKiB);
        std::printf("  %.2f s wall, %.3f s CPU; exit %d, box verdict %d\n", run.wallSeconds,
                    run.cpuSeconds, run.status, verdict);
        ok =
            ok && run.status == 0 && verdict == 0 && static_cast<double>(run.peakRssKiB) < limitKiB;
    }
    std::printf(ok ? "all within limits\n" : "SOME LIMIT MISSED\n");
    return ok ? 0 : 1;
}
