// The station serving its HTTP API under load: 32 channels at the line rate, one box each, with
// 20 event-stream watchers and a client polling the station 100 times a second, against one
// channel alone without the service. Whole time, the station's CPU per channel, the polling
// client's answer times and the station's peak memory. With --hostile N, N clients trickle a
// header byte every 2 s (and come back when dropped) and --floods F requests a second ask for a
// thousand ranges or send ten thousand headers, all the while.
#include "cli_process.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "line_rate_boxes.h"
#include "measured_run.h"
#include "station_command.h"
#include "temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 256 * 1024; // as the station's own benchmark
constexpr double kMiB = 1024.0 * 1024.0;
constexpr auto kComeUp = 30s;     // the station tells its port (32 emulators start meanwhile)
constexpr auto kRunLimit = 10min; // a run that has not ended by then never will
constexpr auto kEndLimit = 60s;   // the station and the emulators end after the run

// Targets.
constexpr double kRatioGoal = 1.05;        // whole time against one channel alone
constexpr double kCpuGoal = 0.5;           // % of one core per channel
constexpr double kP99GoalMs = 20.0;        // the polling client's answers
constexpr double kRssBaseMiB = 8.0;        // peak RSS: file + this + ...
constexpr double kRssPerChannelMiB = 0.5;  // ... this per channel
constexpr double kHostileP99GoalMs = 50.0; // the polling client's answers under attack
constexpr double kHostileRssMiB = 16.0;    // more peak RSS the attack may cost

// The load of the served run. With hostile at 0 no Hostile is started and floods has no effect.
// With pollHz at 0 the station is still asked once a second, to find the end of the run.
struct Options {
    int channels = 32;
    int watchers = 20;
    int pollHz = 100;
    int hostile = 0; // trickling clients
    int floods = 10; // range and header floods a second, with --hostile
};

// The system's load averages over 1, 5 and 15 minutes, printed so that a busy machine can be told
// from a slow station.
struct Load {
    double one = 0, five = 0, fifteen = 0;
};

// All three stay 0 when the file cannot be opened or does not begin with three numbers; a partly
// read line is not kept.
Load ReadLoad() {
    Load load;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load.one, &load.five, &load.fifteen) != 3) {
            load = Load();
        }
        std::fclose(f);
    }
    return load;
}

// utime + stime of a running process, in seconds.
double ProcCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name may hold spaces: the fields are counted from after its closing ')'.
    const std::size_t close = stat.rfind(')');
    // An unreadable file gives an empty text and ends here with -1, which no real CPU time can be.
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::strtoull(field.c_str(), nullptr, 10);
        } else if (i == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    // Both counts are in clock ticks: at 100 ticks a second, 150 + 50 ticks are 2.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/status in MiB ("VmHWM", "VmRSS").
double ProcStatusMiB(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon is part of the comparison, so a longer name that starts the same does not
        // match. The value is in kB: 20480 becomes 20 MiB.
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            return std::strtod(line.c_str() + name.size() + 1, nullptr) / 1024.0;
        }
    }
    return -1;
}

// Nearest-rank percentile with p from 0 to 100, on a sorted copy, so the caller's order is kept.
// For 101 values and p = 99 the index is 0.99 * 100 + 0.5 = 99.5, cut to 99, the second largest.
// An empty list gives 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t at =
        static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// True when each emulator ended with status 0 within its limit.
bool BoxesDone(std::vector<std::unique_ptr<EmulatorProcess>>& boxes) {
    bool good = true;
    for (auto& box : boxes) {
        // Wait stands first in the condition: with `good` in front, the boxes after a failed one
        // would not be waited for.
        good = box->Wait(kEndLimit) == 0 && good;
    }
    return good;
}

// The boxes' phase times from a record file: median and largest of each, to tell where a
// longer whole time went.
void PrintPhases(const char* what, const std::string& recordPath) {
    std::map<std::string, std::vector<double>> phases;
    std::ifstream in(recordPath);
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions: a line that is not valid JSON, such as one cut short, comes
        // back discarded and is passed over.
        const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        if (r.is_discarded() || !r.contains("phase_s") || !r["phase_s"].is_object()) {
            continue;
        }
        for (const auto& phase : r["phase_s"].items()) {
            if (phase.value().is_number()) {
                phases[phase.key()].push_back(phase.value().get<double>());
            }
        }
    }
    std::printf("  %s, phases (median / largest):", what);
    for (const char* name : {"search", "digest", "stream", "flash"}) {
        // operator[] makes an empty list for a phase that the records do not hold, and the check
        // below leaves it out of the output.
        const auto& v = phases[name];
        if (!v.empty()) {
            std::printf(" %s %.2f / %.2f s", name, Percentile(v, 50),
                        *std::max_element(v.begin(), v.end()));
        }
    }
    std::printf("\n");
}

// The run that writes the records and the later PrintPhases both get the path here, so the two
// cannot differ. Each run has a file of its own, which keeps their phase times apart.
std::string AloneRecords(const TempDir& dir) {
    return dir.Path() + "/records-alone.jsonl";
}

std::string ServedRecords(const TempDir& dir) {
    return dir.Path() + "/records-served.jsonl";
}

// What the single channel took; it is the base of the ratio that the served run is judged by.
struct AloneRun {
    bool good = false;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double peakRssMiB = 0;
};

// One channel alone, no service: the station with --once runs until its box is done.
AloneRun RunAlone(const std::string& file, const TempDir& dir) {
    std::vector<std::string> ports;
    // The box is started first because its port goes into the station's command. The handles have
    // to live until BoxesDone has collected their exit statuses.
    auto boxes = StartLineRateBoxes(1, file, dir, ports);
    const CMeasured m = MeasureRun(
        StationOnceCommand(STB_CLI_PATH, {ports[0]}, file, {"--record", AloneRecords(dir)}),
        "/dev/null");
    AloneRun run;
    run.wallSeconds = m.seconds;
    run.cpuSeconds = m.cpuSeconds;
    run.peakRssMiB = static_cast<double>(m.maxRssKiB) / 1024.0;
    run.good = m.exitCode == 0;
    // BoxesDone is called first so that the emulator is waited for even if the station failed.
    run.good = BoxesDone(boxes) && run.good;
    return run;
}

// One client reading GET /api/v1/events from the first event kept until the station ends.
struct Watcher {
    // Runs Run on its own thread. The counters below are plain values, so they may be read only
    // after this thread is joined.
    std::thread thread;
    std::size_t events = 0;
    std::size_t boxEvents = 0;
    std::size_t gaps = 0;
    std::size_t bytes = 0;
    bool connected = false;

    void Run(int port) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(5s);
        client.set_read_timeout(120s);
        // The stream arrives in pieces that need not match events. Text is gathered here until a
        // blank line ends an event; an unfinished rest waits for the next piece.
        std::string pending;
        auto res = client.Get("/api/v1/events?after=0", [&](const char* data, std::size_t n) {
            connected = true;
            bytes += n;
            pending.append(data, n);
            std::size_t end;
            while ((end = pending.find("\n\n")) != std::string::npos) {
                const std::string event = pending.substr(0, end);
                // The event goes together with its two newlines, so the next search starts at the
                // following event.
                pending.erase(0, end + 2);
                if (event.find("data: ") == std::string::npos) {
                    continue; // retry: or a ping
                }
                ++events;
                if (event.find("\"event\":\"box\"") != std::string::npos) {
                    ++boxEvents;
                } else if (event.find("\"event\":\"gap\"") != std::string::npos) {
                    ++gaps;
                }
            }
            // Returning false would cancel the request; the stream is to be read until the station
            // closes it.
            return true;
        });
        (void)res;
    }
};

// Asks GET /api/v1/station at a steady rate until the station reports every box done.
struct Poller {
    // This list, fresh and askedAtS grow together, one entry per good answer, so the same index
    // means the same request in all three. Failed requests only add to failures.
    std::vector<double> answersMs;
    std::vector<bool> fresh;      // the answer came on a new connection
    std::vector<double> askedAtS; // since the poller began
    std::size_t failures = 0;
    std::string lastFailure;
    std::size_t good = 0;
    std::size_t boxes = 0;
    bool ended = false;
    Clock::time_point endedAt{};

    void Run(int port, int hz, std::size_t channels) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(5s);
        client.set_read_timeout(20s);
        client.set_keep_alive(true);
        std::size_t connections = 0;
        // The callback runs when the client sets up a socket. A count that changed during a
        // request therefore means that the kept connection had been lost and the time includes a
        // new one.
        client.set_socket_options([&connections](int) { ++connections; });
        const auto begun = Clock::now();
        // The time between two requests: 100 a second gives 10 ms. hz must be above 0, which
        // RunServed sees to.
        const auto every =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
        auto next = Clock::now();
        // A station that does not finish its boxes leaves the loop at this limit with `ended`
        // still false.
        const auto limit = next + kRunLimit;
        while (Clock::now() < limit) {
            const auto asked = Clock::now();
            const std::size_t connectionsBefore = connections;
            auto res = client.Get("/api/v1/station");
            const auto answered = Clock::now();
            if (!res || res->status != 200) {
                ++failures;
                lastFailure = !res ? httplib::to_string(res.error())
                                   : "status " + std::to_string(res->status) + ": " + res->body;
            } else {
                answersMs.push_back(
                    std::chrono::duration<double, std::milli>(answered - asked).count());
                fresh.push_back(connections != connectionsBefore);
                askedAtS.push_back(std::chrono::duration<double>(asked - begun).count());
                const nlohmann::json s = nlohmann::json::parse(res->body, nullptr, false);
                // Idle alone is not the end, since a station may also be idle before its boxes are
                // done; the count of boxes has to reach the channels too.
                if (!s.is_discarded() && s.value("state", "") == "idle") {
                    const nlohmann::json& total = s["total"];
                    boxes = total.value("boxes", std::size_t{0});
                    good = total.value("good", std::size_t{0});
                    if (boxes >= channels) {
                        ended = true;
                        // The end is when the answer came, so it may be late by about one polling
                        // interval: 10 ms at 100 polls a second, a second at one.
                        endedAt = answered;
                        return;
                    }
                }
            }
            // A late answer does not bring a burst of requests after it: missed turns are gone.
            next += every;
            // At 10 ms a turn, an answer that took 35 ms puts the next turn in the past. It is
            // moved to now, so one request follows at once instead of three.
            if (next < Clock::now()) {
                next = Clock::now();
            }
            std::this_thread::sleep_until(next);
        }
    }
};

// Opens a connection to the loopback address and returns its descriptor, which the caller must
// close, or -1 when it is refused.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Set only after connect, which therefore still blocks until it is decided. From here on send
    // and recv return at once, so one stalled connection does not hold up the others.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Slow and greedy clients: trickled heads, a thousand ranges, ten thousand headers.
struct Hostile {
    // The one value shared while the threads run, hence atomic. The two counters are each written
    // by one thread and are read after Stop has joined it.
    std::atomic<bool> done{false};
    std::thread trickle;
    std::thread flood;
    std::size_t reconnects = 0;
    std::size_t floodsSent = 0;

    void Start(int port, int clients, int floods) {
        trickle = std::thread([this, port, clients] {
            std::vector<int> fds;
            for (int i = 0; i < clients; ++i) {
                fds.push_back(Connect(port));
            }
            while (!done) {
                for (int& fd : fds) {
                    // A send that does not take its byte counts as a dropped client. MSG_NOSIGNAL
                    // turns a closed connection into an error return; without it SIGPIPE would end
                    // the benchmark.
                    if (fd < 0 || send(fd, "a", 1, MSG_NOSIGNAL) != 1) {
                        if (fd >= 0) {
                            close(fd);
                        }
                        fd = Connect(port);
                        ++reconnects;
                        if (fd >= 0) {
                            send(fd, "GET / HTTP/1.1\r\nX-Slow: ", 25, MSG_NOSIGNAL);
                        }
                    }
                }
                // The 2 s between two bytes are slept in steps of 100 ms, so Stop does not have to
                // wait for the whole pause.
                for (int i = 0; i < 20 && !done; ++i) {
                    std::this_thread::sleep_for(100ms);
                }
            }
            for (int fd : fds) {
                if (fd >= 0) {
                    close(fd);
                }
            }
        });
        flood = std::thread([this, port, floods] {
            std::string ranges = "GET /static/chart.min.js HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Range: bytes=0-";
            // One range is already in the text, so 999 more make a thousand.
            for (int i = 1; i < 1000; ++i) {
                ranges += ",0-";
            }
            ranges += "\r\nConnection: close\r\n\r\n";
            std::string headers = "GET /api/v1/station HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            for (int i = 0; i < 10000; ++i) {
                headers += "X-H" + std::to_string(i) + ": v\r\n";
            }
            headers += "\r\n";
            // At 10 floods a second a turn lasts 100 ms; the lower bound of 1 keeps the division
            // valid.
            const auto every = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / std::max(1, floods)));
            auto next = Clock::now();
            while (!done) {
                const int fd = Connect(port);
                if (fd >= 0) {
                    // Even counts send the ranges, odd ones the headers. The count moves only
                    // after a connection was made, so a refused turn does not upset the
                    // alternation.
                    const std::string& request = floodsSent % 2 == 0 ? ranges : headers;
                    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    char buffer[65536];
                    // Read what comes for a moment, as a client would, then drop it.
                    for (int i = 0; i < 20 && recv(fd, buffer, sizeof buffer, 0) != 0; ++i) {
                        std::this_thread::sleep_for(1ms);
                    }
                    close(fd);
                    ++floodsSent;
                }
                next += every;
                std::this_thread::sleep_until(next);
            }
        });
    }

    // Ends both threads and waits for them. It may be called when Start was not, because a thread
    // that was never started is not joinable.
    void Stop() {
        done = true;
        if (trickle.joinable()) {
            trickle.join();
        }
        if (flood.joinable()) {
            flood.join();
        }
    }
};

// All that the served run leaves for the report. Watchers and Hostile are held by pointer because
// their threads keep their addresses, which must not change when the vector grows or the result is
// returned.
struct ServedRun {
    bool good = false;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double peakRssMiB = 0;
    Poller poller;
    std::vector<std::unique_ptr<Watcher>> watchers;
    std::unique_ptr<Hostile> hostile;
    std::string why; // what went wrong, when something did
};

// Starts the boxes, then the station, then its clients, and polls on this thread until the boxes
// are done. The figures are taken next, and only then is everything ended. On failure `why` says
// what went wrong and `good` stays false.
ServedRun RunServed(const Options& o, const std::string& file, const TempDir& dir) {
    ServedRun run;
    std::vector<std::string> ports;
    auto boxes = StartLineRateBoxes(o.channels, file, dir, ports);
    std::vector<std::string> args = {
        STB_CLI_PATH,  "--station",           "--once",   "--listen",        "127.0.0.1:0",
        "--state-dir", dir.Path() + "/state", "--record", ServedRecords(dir)};
    for (const std::string& port : ports) {
        args.insert(args.end(), {"--port", port});
    }
    args.push_back(file);

    // The clock starts before the station process, so its start-up counts in the whole time.
    const auto start = Clock::now();
    CliProcess station(args);
    const std::string marker = "serving the station on http://127.0.0.1:";
    if (!station.WaitForOutput(marker, kComeUp)) {
        run.why = "the station did not serve: " + station.Output();
        return run;
    }
    const std::string out = station.Output();
    const int port = std::atoi(out.c_str() + out.find(marker) + marker.size());

    for (int i = 0; i < o.watchers; ++i) {
        run.watchers.push_back(std::make_unique<Watcher>());
        Watcher& w = *run.watchers.back();
        w.thread = std::thread([&w, port] { w.Run(port); });
    }
    if (o.hostile > 0) {
        run.hostile = std::make_unique<Hostile>();
        run.hostile->Start(port, o.hostile, o.floods);
    }
    if (o.pollHz > 0) {
        run.poller.Run(port, o.pollHz, static_cast<std::size_t>(o.channels));
    } else {
        // Nobody polls: the end is asked for once a second, which the figures hardly see.
        run.poller.Run(port, 1, static_cast<std::size_t>(o.channels));
        // Answers to these few questions are no measurement of a polling client, so the report is
        // left without them.
        run.poller.answersMs.clear();
    }
    if (run.poller.ended) {
        run.wallSeconds = std::chrono::duration<double>(run.poller.endedAt - start).count();
        // CPU time and peak memory come from /proc and have to be read while the station lives;
        // after Wait its entry is gone.
        run.cpuSeconds = ProcCpuSeconds(station.Pid());
        run.peakRssMiB = ProcStatusMiB(station.Pid(), "VmHWM");
    } else {
        run.why = "the station did not end its boxes in time";
    }
    if (run.hostile) {
        // Stopped after the figures are taken, so this load lasts for the whole measured time, and
        // before the station is told to end.
        run.hostile->Stop();
    }
    // A service serves on after its boxes: it is told to end, which closes the streams too.
    station.Signal(SIGTERM);
    const int status = station.Wait(kEndLimit);
    // Joined only after the station has ended: a watcher reads until its stream is closed, so an
    // earlier join would wait on a station still serving.
    for (auto& w : run.watchers) {
        w->thread.join();
    }
    const bool boxesGood = BoxesDone(boxes);
    // Four things must hold: the end was seen, the station left with 0, the emulators did too, and
    // the station counted as many good boxes as there are channels.
    run.good = run.poller.ended && status == 0 && boxesGood &&
               run.poller.good == static_cast<std::size_t>(o.channels);
    // An earlier reason is kept, since a run that timed out would otherwise be described by its
    // exit status.
    if (run.why.empty() && !run.good) {
        run.why = "exit status " + std::to_string(status) + ", " + std::to_string(run.poller.good) +
                  " good boxes of " + std::to_string(o.channels) +
                  (boxesGood ? "" : ", an emulator failed");
    }
    return run;
}

// Only words for the report: a missed target does not change the exit status, which depends on
// failed runs, requests and streams.
const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

// Reads options in pairs of name and value. False means an unknown name or a value outside its
// range; channels and floods must be at least 1, the others may be 0.
bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const int n = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--channels") == 0 && n > 0) {
            o.channels = n;
        } else if (std::strcmp(argv[i], "--watchers") == 0 && n >= 0) {
            o.watchers = n;
        } else if (std::strcmp(argv[i], "--poll-hz") == 0 && n >= 0) {
            o.pollHz = n;
        } else if (std::strcmp(argv[i], "--hostile") == 0 && n >= 0) {
            o.hostile = n;
        } else if (std::strcmp(argv[i], "--floods") == 0 && n > 0) {
            o.floods = n;
        } else {
            return false;
        }
    }
    // With the program's name, complete pairs make argc odd. `--channels 8 --floods` gives 4: the
    // loop takes the first pair and the lone name is refused here.
    return argc % 2 == 1;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: bench_service [--channels N] [--watchers N] [--poll-hz N] "
                     "[--hostile N] [--floods N]\n"
                     "(defaults: 32 channels, 20 event-stream watchers, 100 polls a second, no "
                     "hostile clients, 10 floods a second with them)\n");
        return 64;
    }
    TempDir dir;
    const BenchImage image = WriteBenchImage(dir, kPayload);
    const std::string& file = image.file;
    const double fileMiB = image.mib;

    const Load before = ReadLoad();
    // The two runs follow each other, so neither takes CPU time from the other, and both use the
    // same image file.
    const AloneRun one = RunAlone(file, dir);
    const ServedRun served = RunServed(o, file, dir);
    const Load after = ReadLoad();

    std::printf("machine: %ld cores; load average before %.2f %.2f %.2f, after %.2f %.2f %.2f\n",
                sysconf(_SC_NPROCESSORS_ONLN), before.one, before.five, before.fifteen, after.one,
                after.five, after.fifteen);
    std::printf("one channel alone, no service: %.2f s, CPU %.2f s (%.2f %% of a core), peak RSS "
                "%.1f MiB\n",
                one.wallSeconds, one.cpuSeconds, 100.0 * one.cpuSeconds / one.wallSeconds,
                one.peakRssMiB);
    std::printf("%d channels, service, %d event streams, %d polls/s: %.2f s, CPU %.2f s, peak RSS "
                "%.1f MiB\n",
                o.channels, o.watchers, o.pollHz, served.wallSeconds, served.cpuSeconds,
                served.peakRssMiB);
    PrintPhases("one channel", AloneRecords(dir));
    PrintPhases("served", ServedRecords(dir));
    // Checked after the phases are printed, as they help to see where a failed run stopped, but
    // before the ratios, which would mean nothing.
    if (!one.good || !served.good) {
        std::printf("FAILED: %s\n",
                    !one.good ? "the single channel did not update its box" : served.why.c_str());
        return 1;
    }

    const double ratio = served.wallSeconds / one.wallSeconds;
    // Percent of one core, shared among the channels: 4.8 s of CPU in 60 s with 32 channels is 100
    // * 4.8 / 60 / 32 = 0.25 %.
    const double cpuPerChannel = 100.0 * served.cpuSeconds / served.wallSeconds / o.channels;
    // With 32 channels the limit is the file's size + 8 + 0.5 * 32, so 24 MiB above the file, and
    // 40 MiB above it with hostile clients.
    const double rssGoal = fileMiB + kRssBaseMiB + kRssPerChannelMiB * o.channels +
                           (o.hostile > 0 ? kHostileRssMiB : 0.0);
    std::printf("whole time against one channel: %.3fx (target <= %.2fx): %s\n", ratio, kRatioGoal,
                Verdict(ratio <= kRatioGoal));
    std::printf("station CPU per channel: %.3f %% of one core (target <= %.1f %%): %s\n",
                cpuPerChannel, kCpuGoal, Verdict(cpuPerChannel <= kCpuGoal));
    const double p99Goal = o.hostile > 0 ? kHostileP99GoalMs : kP99GoalMs;
    if (served.hostile) {
        std::printf("hostile: %d trickling clients (%zu came back after being dropped), %zu "
                    "floods\n",
                    o.hostile, served.hostile->reconnects, served.hostile->floodsSent);
    }
    if (!served.poller.answersMs.empty()) {
        const auto& ms = served.poller.answersMs;
        const double p99 = Percentile(ms, 99);
        std::printf("GET /api/v1/station: %zu answers, %zu failed; p50 %.2f ms, p99 %.2f ms, max "
                    "%.2f ms (target p99 <= %.0f ms): %s\n",
                    ms.size(), served.poller.failures, Percentile(ms, 50), p99,
                    *std::max_element(ms.begin(), ms.end()), p99Goal, Verdict(p99 <= p99Goal));
        // The slow ones, and whether a new connection was part of their time.
        std::vector<std::size_t> order(ms.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(),
                  [&ms](std::size_t a, std::size_t b) { return ms[a] > ms[b]; });
        const std::size_t slow = static_cast<std::size_t>(
            std::count_if(ms.begin(), ms.end(), [p99Goal](double v) { return v > p99Goal; }));
        const std::size_t fresh = static_cast<std::size_t>(
            std::count(served.poller.fresh.begin(), served.poller.fresh.end(), true));
        std::printf("  %zu answers over %.0f ms, %zu new connections; slowest:", slow, p99Goal,
                    fresh);
        // The bound keeps the loop inside the list when fewer than five answers came.
        for (std::size_t k = 0; k < std::min<std::size_t>(5, order.size()); ++k) {
            const std::size_t i = order[k];
            std::printf(" %.1f ms at %.1f s%s;", ms[i], served.poller.askedAtS[i],
                        served.poller.fresh[i] ? " (new connection)" : "");
        }
        std::printf("\n");
    }
    std::printf("peak RSS: %.1f MiB (target <= %.1f MiB: file %.2f + %.0f + %.1f per channel): "
                "%s\n",
                served.peakRssMiB, rssGoal, fileMiB, kRssBaseMiB, kRssPerChannelMiB,
                Verdict(served.peakRssMiB <= rssGoal));
    bool streamsGood = true;
    if (!served.watchers.empty()) {
        // The minima start at the largest value, so the first watcher replaces them.
        std::size_t least = SIZE_MAX, most = 0, gaps = 0, bytes = 0, fewestBoxes = SIZE_MAX;
        for (const auto& w : served.watchers) {
            least = std::min(least, w->events);
            most = std::max(most, w->events);
            fewestBoxes = std::min(fewestBoxes, w->boxEvents);
            gaps += w->gaps;
            bytes += w->bytes;
            streamsGood = streamsGood && w->connected;
        }
        std::printf("event streams: %zu to %zu events each, %zu box events at least, %zu gaps, "
                    "%.1f MiB in all\n",
                    least, most, fewestBoxes, gaps, static_cast<double>(bytes) / kMiB);
        // Each watcher has to see one box event per channel. Fewer are accepted only if some
        // stream was told of a gap, since the station then said itself that events were left out.
        streamsGood =
            streamsGood && (fewestBoxes == static_cast<std::size_t>(o.channels) || gaps > 0);
    }
    // Single failed requests do not stop the poller, so a run can be good and still fail here.
    if (!streamsGood || served.poller.failures > 0) {
        std::printf("FAILED: %s%s\n",
                    !streamsGood ? "an event stream missed boxes" : "some station requests failed",
                    served.poller.lastFailure.empty()
                        ? ""
                        : (" (the last: " + served.poller.lastFailure + ")").c_str());
        return 1;
    }
    return 0;
}
