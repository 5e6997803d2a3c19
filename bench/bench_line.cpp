// A line on one machine: STATIONS stations of CHANNELS emulated channels each (10 x 8 unless
// told), updating box after box. The stations' CPU is measured alone, then with the line
// service following every one of them (and a page asking it once a second, as the line page
// does), then alone again; the line's own CPU share and peak memory beside them.
//
//     bench_line [STATIONS [CHANNELS [SECONDS]]]
#include "emulator_process.h"
#include "image_builder.h"
#include "temp_dir.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// User + system CPU seconds of a process so far.
double CpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces and even a ')', so only the last ')' surely ends it.
    // An unreadable file leaves the text empty, and the result is 0.
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::atof(field.c_str());
        }
    }
    // Ticks to seconds: at 100 ticks a second, 150 user and 50 system ticks give 2.0 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The peak resident memory in MiB (VmHWM).
double PeakRssMiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "VmHWM:") == 0) {
            // The value is in kB, so 20480 gives 20 MiB; atof skips the blanks before the number
            // and stops at the unit.
            return std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    return 0;
}

// Waits for the marker and reads the number right behind it; atoi stops at the first character
// that is no digit. 0 means that the marker did not come in time, and main takes it as a failed
// start.
int PortFrom(ChildProcess& process, const std::string& marker) {
    if (!process.WaitForOutput(marker, 60s)) {
        return 0;
    }
    const std::string out = process.Output();
    return std::atoi(out.c_str() + out.find(marker) + marker.size());
}

// One station process and the emulators behind its channels. Members are destroyed in reverse
// order, so the process object goes before the boxes whose links it was given.
struct Station {
    std::vector<std::unique_ptr<EmulatorProcess>> boxes;
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};

// CPU seconds of the station processes since their start, without the emulators. A phase's cost is
// the difference of two calls.
double StationsCpu(const std::vector<Station>& stations) {
    double total = 0;
    for (const Station& s : stations) {
        total += CpuSeconds(s.process->Pid());
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    const int stationCount = argc > 1 ? std::atoi(argv[1]) : 10;
    const int channels = argc > 2 ? std::atoi(argv[2]) : 8;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
    // atoi gives 0 for text that is no number, so such an argument ends here too.
    if (stationCount < 1 || channels < 1 || seconds < 1) {
        std::fprintf(stderr, "usage: bench_line [STATIONS [CHANNELS [SECONDS]]]\n");
        return 64;
    }
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(65536, 5);
    const std::string image = dir.Write("fw.bin", BuildImage(recipe));

    std::vector<Station> stations(static_cast<std::size_t>(stationCount));
    for (int s = 0; s < stationCount; ++s) {
        Station& station = stations[static_cast<std::size_t>(s)];
        const std::string name = "S" + std::to_string(s + 1);
        // Port 0 lets the system choose a free port, so the stations can run side by side; the
        // real port is read from each one's output below.
        std::vector<std::string> args = {STB_CLI_PATH,     "--station",
                                         "--listen",       "127.0.0.1:0",
                                         "--state-dir",    dir.Path() + "/" + name,
                                         "--station-name", name,
                                         "--record",       dir.Path() + "/" + name + ".jsonl"};
        for (int c = 0; c < channels; ++c) {
            const std::string link = dir.Path() + "/" + name + "-" + std::to_string(c);
            station.boxes.push_back(std::make_unique<EmulatorProcess>(std::vector<std::string>{
                "--serve", "--image", image, "--swap-ms", "3000", "--link", link}));
            if (station.boxes.back()->PtyPath().empty()) {
                std::fprintf(stderr, "an emulator did not start\n");
                return 1;
            }
            args.insert(args.end(), {"--slot", "C" + std::to_string(c) + "=" + link});
        }
        args.push_back(image);
        station.process = std::make_unique<ChildProcess>(args);
        station.port = PortFrom(*station.process, "serving the station on http://127.0.0.1:");
        if (station.port == 0) {
            std::fprintf(stderr, "a station did not start:\n%s\n",
                         station.process->Output().c_str());
            return 1;
        }
    }
    std::printf("line of %d stations x %d channels, %d s a phase\n", stationCount, channels,
                seconds);
    std::this_thread::sleep_for(10s); // every channel in its rhythm

    // Returns the mean share of a core per station over one phase. If ten stations together use 6
    // s of CPU in 30 s, that is 6 / 30 / 10 * 100 = 2 %. The wall time is measured, since a sleep
    // may last longer than asked.
    auto measure = [&](const char* phase) {
        const double before = StationsCpu(stations);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double share = (StationsCpu(stations) - before) / wall / stationCount * 100.0;
        std::printf("  %-22s stations: %.2f %% of a core each\n", phase, share);
        return share;
    };
    const double alone1 = measure("without the line");

    std::string config;
    for (std::size_t s = 0; s < stations.size(); ++s) {
        config += "[station S" + std::to_string(s + 1) +
                  "]\nurl = http://127.0.0.1:" + std::to_string(stations[s].port) + "/\n";
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the line process is started with it.
    std::ofstream(dir.Path() + "/line.conf") << config;
    ChildProcess line(
        {STB_CLI_PATH, "--line", "--config", dir.Path() + "/line.conf", "--listen", "127.0.0.1:0"});
    const int linePort = PortFrom(line, "serving the line on http://127.0.0.1:");
    if (linePort == 0) {
        std::fprintf(stderr, "the line did not start:\n%s\n", line.Output().c_str());
        return 1;
    }
    // The page, once a second.
    std::atomic<bool> pageStop{false};
    std::atomic<int> pageAnswers{0};
    std::thread page([&] {
        httplib::Client client("127.0.0.1", linePort);
        while (!pageStop) {
            auto res = client.Get("/api/v1/line");
            if (res && res->status == 200) {
                ++pageAnswers;
            }
            std::this_thread::sleep_for(1s);
        }
    });
    // Start-up work of the line stays out of its CPU share, which counts from the next reading.
    std::this_thread::sleep_for(5s);
    const double lineBefore = CpuSeconds(line.Pid());
    const auto lineStart = Clock::now();
    const double followed = measure("followed by the line");
    // The line is one process, so its share is not divided by the stations. The window is its own,
    // from lineStart until after the phase.
    const double lineShare = (CpuSeconds(line.Pid()) - lineBefore) /
                             std::chrono::duration<double>(Clock::now() - lineStart).count() *
                             100.0;
    const double lineRss = PeakRssMiB(line.Pid());
    // The figures are read while the line still runs, as /proc loses them with the process. The
    // page is stopped before the line, so it does not ask a service that is ending.
    pageStop = true;
    page.join();
    line.Signal(SIGTERM);
    const int lineExit = line.Wait(30s);
    const double alone2 = measure("without the line again");

    // The mean of the phases before and after evens out a steady drift of the machine. With 2.0 %
    // and 2.4 % alone and 2.5 % followed, the line costs +0.30 points.
    const double alone = (alone1 + alone2) / 2.0;
    std::printf("line service: %.2f %% of a core, peak RSS %.1f MiB, %d page answers, exit %d\n",
                lineShare, lineRss, pageAnswers.load(), lineExit);
    std::printf("a station's CPU: %.2f %% alone (%.2f, %.2f), %.2f %% followed (%+.2f points)\n",
                alone, alone1, alone2, followed, followed - alone);
    for (Station& s : stations) {
        s.process->Signal(SIGINT);
        s.process->Wait(30s);
    }
    // Only the line's CPU share, its peak memory and its exit status decide the result; the
    // stations' own figures are just printed.
    return lineShare <= 2.0 && lineRss <= 32.0 && lineExit == 0 ? 0 : 1;
}
