// stb-emulator: a set-top box on a pseudo-terminal, for tests, demos and benchmarks. It answers an
// update as the box does, checks what it received and ends with a verdict.
#include "afxstart.h"
#include "box_model.h"
#include "options.h"
#include "pacer.h"
#include "pty_line.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace emulator;
using namespace std::chrono_literals;

namespace {

// After the last report the PC still has to read it; the box hangs up only once it has.
constexpr auto kLingerLimit = 3s;
// A PC whose update failed reads on for at most about 16 s (digest echo wait) before it closes.
constexpr std::chrono::milliseconds kPcCloseLimit = 20s;
// A hostile box's PC may still wait for a stalled flash report for two minutes before it closes.
constexpr std::chrono::milliseconds kChaosCloseLimit = 200s;

// What a box prints while it reboots into its new firmware.
constexpr const char* kBootChatter = "\r\nBoot loader 2.1 (flash verified)\r\n"
                                     "Starting system...\r\n"
                                     "Mounting file systems: done\r\n"
                                     "Network: link down\r\n";

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 's';
    const ssize_t ignored = write(g_signalPipe[1], &c, 1);
    (void)ignored;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool ReadWholeFile(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteWholeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out.flush());
}

int MillisUntil(Clock::time_point at, Clock::time_point now) {
    if (at <= now) {
        return 0;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 1000));
}

long long WallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void ReportStream(const BoxModel& box, bool lineRate) {
    if (box.Stream().empty()) {
        return;
    }
    const double took =
        std::chrono::duration<double>(box.StreamEnded() - box.StreamBegan()).count();
    const double bytes = static_cast<double>(box.Stream().size());
    char line[200];
    if (lineRate) {
        // The first byte is taken when it has fully arrived, so the stream spans (bytes - 1) bytes.
        const double ideal = (bytes - 1) / kLineBytesPerSecond;
        std::snprintf(line, sizeof line,
                      "stream timing: %.0f bytes in %.3f s, line rate ideal %.3f s, ratio %.4f",
                      bytes, took, ideal, ideal > 0 ? took / ideal : 1.0);
    } else {
        std::snprintf(line, sizeof line, "stream timing: %.0f bytes in %.3f s", bytes, took);
    }
    Say(line);
}

// One emulator run: the line, the box on it (one box after another with --serve) and what the
// boxes came to.
class Emulator {
public:
    explicit Emulator(Options& o) : m_o(o), m_pacer(o.lineRate) {}
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Makes the terminal and serves the boxes; the exit status.
    int Run() {
        std::string slavePath;
        if (!m_line.Open(slavePath)) {
            std::fprintf(stderr, "stb-emulator: cannot create a pseudo-terminal: %s\n",
                         std::strerror(errno));
            return 1;
        }
        std::string ready = "stb-emulator: box on " + slavePath;
        if (!m_o.link.empty()) {
            unlink(m_o.link.c_str());
            if (symlink(slavePath.c_str(), m_o.link.c_str()) != 0) {
                std::fprintf(stderr, "stb-emulator: cannot link %s: %s\n", m_o.link.c_str(),
                             std::strerror(errno));
                return 1;
            }
            ready += " (linked as " + m_o.link + ")";
        }
        Say(ready);
        // A series of boxes ends with each box's update, a refusal included.
        m_o.scenario.endOnRefusal = m_o.boxes > 0;
        if (m_o.firstBoxAfter.count() > 0 && !DiscardFor(m_o.firstBoxAfter)) {
            Say("stopped");
            return Finish(1);
        }
        m_box = BoxFor(m_boxNumber);
        return Finish(Serve());
    }

private:
    // The name goes first, so that nothing reopens it onto a terminal that is going away.
    void Unlink() const {
        if (!m_o.link.empty()) {
            unlink(m_o.link.c_str());
        }
    }
    int Finish(int status) const {
        Unlink();
        return status;
    }

    Scenario ScenarioFor(long long number) const {
        if (m_o.failBox == 0 || number == m_o.failBox) {
            return m_o.scenario;
        }
        Scenario plain;
        plain.image = m_o.scenario.image;
        plain.endOnRefusal = m_o.scenario.endOnRefusal;
        plain.answerEverySearch = m_o.scenario.answerEverySearch;
        return plain;
    }
    // A hostile box of a series draws its damage from the seed and its own number.
    std::unique_ptr<BoxModel> BoxFor(long long number) {
        Scenario scenario = ScenarioFor(number);
        if (m_o.chaos && (m_o.failBox == 0 || number == m_o.failBox)) {
            scenario.chaos = m_o.chaos;
            scenario.chaos->box = number;
            Say("box " + std::to_string(number) + " on the line at " +
                std::to_string(WallMillis()));
        }
        return std::make_unique<BoxModel>(
            scenario, [this](const Bytes& data) { m_line.Send(data); }, Say);
    }

    // The line stays silent while no box is connected: what the PC sends goes nowhere. False
    // when a signal ends the wait.
    bool DiscardFor(std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        std::uint8_t sink[4096];
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {m_line.Master(), POLLIN, 0}};
            if (poll(fds, 2, MillisUntil(until, now)) < 0 && errno != EINTR) {
                return false;
            }
            if (fds[0].revents & POLLIN) {
                return false;
            }
            if ((fds[1].revents & POLLIN) && read(m_line.Master(), sink, sizeof sink) < 0 &&
                errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    // What the box wrote last may still be on its way into the PC's queue: the box lets the PC
    // read it before it goes.
    void LetPcReadTheRest() {
        std::this_thread::sleep_for(50ms);
        const auto until = Clock::now() + kLingerLimit;
        while (m_line.Unread() > 0 && Clock::now() < until) {
            usleep(5000);
        }
    }

    // A single hostile box saw the PC let go of the line in the middle of an update.
    int PcClosed() {
        Say("verdict: FAILED, the PC closed the line before the update ended");
        Say("box " + std::to_string(m_boxNumber) + " done at " + std::to_string(WallMillis()) +
            ": FAILED, " + (m_box->SpokeIntact() ? "spoke intact" : "spoke damaged"));
        ReportStream(*m_box, m_o.lineRate);
        Say("the PC closed the line");
        return 1;
    }

    // The box has its verdict: the run ends (its status), or the next box comes (nothing).
    std::optional<int> EndOfBox(const Verdict& verdict) {
        m_lastOk = verdict.ok;
        m_line.EndSession();
        if (m_o.chaos) {
            Say("box " + std::to_string(m_boxNumber) + " done at " + std::to_string(WallMillis()) +
                ": " + (m_lastOk ? "OK" : "FAILED") + ", " +
                (m_box->SpokeIntact() ? "spoke intact" : "spoke damaged"));
        }
        if (m_box->Left() == Leave::HangUp) {
            Unlink();
            m_line.HangUp();
            Say("hung up, as a pulled adapter");
            ReportStream(*m_box, m_o.lineRate);
            return 1;
        }
        if (m_lastOk && m_o.bootChatter) {
            const std::string text = kBootChatter;
            m_line.Send(Bytes(text.begin(), text.end()));
            Say("rebooting: console text sent");
        }
        ReportStream(*m_box, m_o.lineRate);
        if (!m_o.flashOut.empty() && !m_box->Stream().empty()) {
            if (WriteWholeFile(m_o.flashOut, m_box->Stream())) {
                Say("flash content written to " + m_o.flashOut);
            } else {
                Say("cannot write " + m_o.flashOut);
                m_lastOk = false;
            }
        }
        if (!m_o.serve) {
            LetPcReadTheRest();
            if (m_o.chaos) {
                // The test of a hostile line wants to know that the PC let go of it.
                Say(m_line.WaitForPcToClose(kChaosCloseLimit, g_signalPipe[0])
                        ? "the PC closed the line"
                        : "the PC did not close the line");
            } else if (!m_lastOk) {
                // A box that gave up stays on the line, silent, until the PC lets go of it.
                m_line.WaitForPcToClose(kPcCloseLimit, g_signalPipe[0]);
            }
            return m_lastOk ? 0 : 1;
        }
        ++m_served;
        m_servedOk += m_lastOk ? 1 : 0;
        if (m_o.boxes > 0 && m_served >= m_o.boxes) {
            LetPcReadTheRest();
            const bool allOk = m_servedOk == m_o.boxes;
            Say(std::string("verdict: ") + (allOk ? "OK, " : "FAILED, ") +
                std::to_string(m_servedOk) + " of " + std::to_string(m_o.boxes) +
                " boxes complete and correct");
            return allOk ? 0 : 1;
        }
        if (m_o.swap.count() > 0) {
            Say("box " + std::to_string(m_boxNumber) + " taken away; the next one in " +
                std::to_string(m_o.swap.count()) + " ms");
            if (!DiscardFor(m_o.swap)) {
                Say("stopped");
                return 1;
            }
        }
        m_box = BoxFor(++m_boxNumber);
        Say("ready for the next update");
        return std::nullopt;
    }

    // The PC's side of the line has something (bytes, or its close): the run ends (its status),
    // or goes on (nothing).
    std::optional<int> ReadFromPc(short revents) {
        if (m_watchPcClose && m_received > 0 && (revents & POLLIN) == 0) {
            return PcClosed();
        }
        std::size_t want = m_pacer.Take();
        if (m_o.unplugAfter >= 0) {
            want =
                std::min<std::size_t>(want, static_cast<std::size_t>(m_o.unplugAfter - m_received));
        }
        ssize_t n = read(m_line.Master(), m_buf, want);
        if (n < 0) {
            if (m_watchPcClose && m_received > 0 && errno == EIO) {
                return PcClosed();
            }
            if (errno != EAGAIN && errno != EINTR) {
                Say(std::string("read failed: ") + std::strerror(errno));
                return 1;
            }
            n = 0;
        }
        const auto now = Clock::now();
        m_pacer.Took(static_cast<std::size_t>(n), want);
        m_received += n;
        if (m_watchPcClose && n > 0) {
            m_line.ReleaseOwnHold();
        }
        m_box->Feed(m_buf, static_cast<std::size_t>(n), now);
        if (m_o.unplugAfter >= 0 && m_received >= m_o.unplugAfter) {
            Unlink();
            m_line.HangUp();
            Say("hung up after " + std::to_string(m_received) + " bytes, as a pulled adapter");
            ReportStream(*m_box, m_o.lineRate);
            Say("verdict: FAILED, line hung up");
            return 1;
        }
        return std::nullopt;
    }

    // Runs the boxes until the run ends; its exit status.
    int Serve() {
        for (;;) {
            const auto now = Clock::now();
            const auto next = m_box->Tick(now);
            if (const auto verdict = m_box->Result()) {
                if (const auto status = EndOfBox(*verdict)) {
                    return *status;
                }
                continue;
            }
            const int timeout = next ? MillisUntil(*next, now) : 1000;
            pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {m_line.Master(), POLLIN, 0}};
            if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
                Say(std::string("poll failed: ") + std::strerror(errno));
                return 1;
            }
            if (fds[0].revents & POLLIN) {
                Say(m_o.serve ? "stopped" : "verdict: FAILED, stopped before the update ended");
                return m_o.serve && m_lastOk && m_o.boxes == 0 ? 0 : 1;
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            if (const auto status = ReadFromPc(fds[1].revents)) {
                return *status;
            }
        }
    }

    Options& m_o;
    Line m_line;
    Pacer m_pacer;
    std::unique_ptr<BoxModel> m_box;
    long long m_boxNumber = 1;
    long long m_served = 0;
    long long m_servedOk = 0;
    long long m_received = 0;
    bool m_lastOk = false;
    // A single hostile box notices the PC letting go of the line in the middle of an update.
    const bool m_watchPcClose = m_o.chaos.has_value() && !m_o.serve;
    std::uint8_t m_buf[kReadChunk];
};

} // namespace

int main(int argc, char** argv) {
    AfxStartProcess();
    Options o;
    const int parsed = ParseOptions(argc, argv, o);
    if (parsed != 0) {
        return parsed < 0 ? 0 : parsed;
    }
    if (const int bad = CheckFiles(o); bad != 0) {
        return bad;
    }
    if (!o.samplePath.empty()) {
        if (!WriteWholeFile(o.samplePath, SampleImage(o.sampleBytes))) {
            std::fprintf(stderr, "stb-emulator: cannot write %s\n", o.samplePath.c_str());
            return 1;
        }
        Say("sample update file written: " + o.samplePath + " (" + std::to_string(o.sampleBytes) +
            " payload bytes)");
        return 0;
    }
    if (!o.imagePath.empty()) {
        Bytes& image = o.scenario.image;
        if (!ReadWholeFile(o.imagePath, image) || image.size() < 29 ||
            image.size() < static_cast<std::size_t>(image[0]) + 1 || image[0] < 28) {
            std::fprintf(stderr, "stb-emulator: %s is not a readable update file\n",
                         o.imagePath.c_str());
            return 2;
        }
    }

    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return 1;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    // Large (its read buffer): not on the stack.
    const auto emulator = std::make_unique<Emulator>(o);
    return emulator->Run();
}
