// When CSerialPort's reads end, measured on a pseudo-terminal against the time each read kind
// should take: a silent line, a read that stalls after 10 of 14 bytes, a complete 2-byte read and
// a read of bytes already queued. Prints one row per kind; the first argument sets the runs.
#include "afxconsole.h"
#include "pty_pair.h"
#include "serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kBaudRate = line::kBaudRate;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One read kind: what it does, its ideal end, and a run that returns the measured end (ms, from
// the reference point the ideal is given for), or a negative value when the run went wrong.
struct Kind {
    std::string name;
    std::string from; // the moment the time is measured from
    double ideal;     // ms
    std::function<double(CSerialPort&, const PtyPair&)> run;
};

// Silent line: a read of n bytes ends after 10 ms per byte, from its start.
Kind Silent(DWORD n) {
    return {"silent line, n=" + std::to_string(n), "read start", 10.0 * n,
            [n](CSerialPort& port, const PtyPair&) {
                Bytes buf(n);
                DWORD count = 0;
                const auto begun = Clock::now();
                const BOOL ok = port.Read(buf.data(), n, &count);
                const auto ended = Clock::now();
                return ok == 0 && count == 0 ? Ms(ended - begun) : -1.0;
            }};
}

// Bytes sent to the port at a given moment, on a thread of their own; the time is taken just
// before the write, the earliest the bytes can reach the port.
double ReadWithSend(CSerialPort& port, const PtyPair& pty, DWORD n, const Bytes& sent,
                    std::chrono::milliseconds delay, BOOL expectResult) {
    Clock::time_point sentAt;
    bool sendOk = false;
    Bytes buf(n);
    DWORD count = 0;
    const auto begun = Clock::now();
    std::thread sender([&]() {
        std::this_thread::sleep_until(begun + delay);
        sentAt = Clock::now();
        sendOk = pty.Send(sent);
    });
    const BOOL ok = port.Read(buf.data(), n, &count);
    const auto ended = Clock::now();
    sender.join();
    const bool right = sendOk && ok == expectResult && count == sent.size() &&
                       std::equal(sent.begin(), sent.end(), buf.begin());
    return right ? Ms(ended - sentAt) : -1.0;
}

Kind Partial() {
    return {"partial, 10 of 14 bytes", "10th byte sent", 10.0,
            [](CSerialPort& port, const PtyPair& pty) {
                return ReadWithSend(port, pty, 14, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 20ms, 0);
            }};
}

Kind Complete() {
    return {"complete, 2 bytes", "2nd byte sent", 0.0, [](CSerialPort& port, const PtyPair& pty) {
                return ReadWithSend(port, pty, 2, Bytes{0x55, 0xAA}, 5ms, 1);
            }};
}

Kind Queued() {
    return {"queued, 14 bytes", "read start", 0.0, [](CSerialPort& port, const PtyPair& pty) {
                const Bytes sent(14, 0x5A);
                if (!pty.Send(sent) || !pty.WaitInputQueued(1s)) {
                    return -1.0;
                }
                std::this_thread::sleep_for(10ms);
                Bytes buf(14);
                DWORD count = 0;
                const auto begun = Clock::now();
                const BOOL ok = port.Read(buf.data(), 14, &count);
                const auto ended = Clock::now();
                return ok == 1 && buf == sent ? Ms(ended - begun) : -1.0;
            }};
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    afxconsole::SetObserver([](const afxconsole::Event&) {});

    PtyPair pty;
    CSerialPort port;
    if (!pty.IsOpen() || !port.Open(pty.SlavePath().c_str(), kBaudRate)) {
        std::fprintf(stderr, "cannot open a pseudo-terminal\n");
        return 1;
    }

    const std::vector<Kind> kinds = {Silent(1), Silent(3),  Silent(14), Silent(4),
                                     Partial(), Complete(), Queued()};
    std::printf("CSerialPort read end times over a pseudo-terminal, %d runs each (ms)\n\n", runs);
    std::printf("%-26s %-16s %7s %7s %7s %7s %7s %8s\n", "read kind", "measured from", "ideal",
                "min", "median", "p90", "max", "median-");
    std::printf("%-26s %-16s %7s %7s %7s %7s %7s %8s\n", "", "", "", "", "", "", "", "ideal");
    int failed = 0;
    for (const Kind& kind : kinds) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            const double t = kind.run(port, pty);
            if (t < 0) {
                ++failed;
                continue;
            }
            times.push_back(t);
            pty.Drain();
        }
        if (times.empty()) {
            std::printf("%-26s %-16s %7.1f   (every run went wrong)\n", kind.name.c_str(),
                        kind.from.c_str(), kind.ideal);
            continue;
        }
        const double median = Percentile(times, 0.5);
        std::printf("%-26s %-16s %7.1f %7.2f %7.2f %7.2f %7.2f %+8.2f\n", kind.name.c_str(),
                    kind.from.c_str(), kind.ideal, Percentile(times, 0.0), median,
                    Percentile(times, 0.9), Percentile(times, 1.0), median - kind.ideal);
    }
    if (failed > 0) {
        std::printf("\n%d runs gave a wrong result and are not counted\n", failed);
    }
    return failed > 0 ? 1 : 0;
}
