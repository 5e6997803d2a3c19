// stb-emulator: a set-top box on a pseudo-terminal, for tests, demos and benchmarks. It answers an
// update as the box does, checks what it received and ends with a verdict.
#include "afxstart.h"
#include "box_model.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace emulator;
using namespace std::chrono_literals;

namespace {

constexpr double kLineBytesPerSecond = 11520.0; // 115200 baud, 8N1: ten bit times per byte
constexpr std::size_t kReadChunk = 65536;
// After the last report the PC still has to read it; the box hangs up only once it has.
constexpr auto kLingerLimit = 3s;
// A PC whose update failed reads on for at most about 16 s (digest echo wait) before it closes.
constexpr std::chrono::milliseconds kPcCloseLimit = 20s;

constexpr const char* kUsage = R"(usage: stb-emulator [options]

A set-top box on a pseudo-terminal. It prints the terminal's path on its first line, answers one
update (or one after another with --serve), checks what it received and ends with a verdict line.
Exit status 0 when it received a complete, correct image and reported completion.

  --link PATH                 also make PATH a symlink to the terminal
  --image FILE                the update file to expect: requests for another target are ignored,
                              the digest and the stream are checked against it byte for byte
  --search-reply KIND         bb (present, default), cc (version error), none, other (an
                              unknown answer code), partial (13 bytes only)
  --reply-on-attempt K        answer the K-th search request only (default 1)
  --reply-delay-ms N          request to reply (default 10)
  --stray-bytes N             send N bytes of line noise (5A) just ahead of the reply
  --echo KIND                 exact (default), wrong (last byte changed), none
  --ack KIND                  cc01 (default), 01cc (reversed), none
  --ack-delay-ms N            end of stream to acknowledgement (default 20)
  --corrupt-stream-byte N     stream byte N arrives damaged (lowest bit flipped), as line
                              noise would leave it
  --ack-bad-stream            acknowledge a stream whose CRC does not match the digest (a
                              careless box); by default such a stream gets no acknowledgement
  --progress LIST             flash progress reports, comma-separated percentages, each
                              optionally with the pause before it: 10,20:5000,99
                              (default 10,20,...,100)
  --progress-interval-ms N    time between reports (default 100)
  --line-rate                 take the PC's bytes at the line rate of 115200 8N1 (11,520 bytes/s)
  --unplug-after-bytes N      hang up after N received bytes, as a pulled USB adapter does
  --flash-out FILE            write the received image stream (the new flash content) to FILE
  --serve                     answer one update after another until stopped
  --boxes N                   with --serve: serve N boxes, then end with a summary verdict
                              (exit 0 only when all N were complete and correct); a box that
                              refuses the update (version error) is done with it
  --swap-ms MS                with --serve: after each box the line stays silent MS ms (the box
                              is taken away and the next one connected)
  --boot-chatter              after a successful update the box prints a few lines of console
                              text, as a rebooting box does, before it goes quiet
  --fail-box K                the scenario options apply to box K only (default: every box)
  --write-sample FILE         write a valid update file (target 01..07) and exit
  --sample-payload-bytes N    its payload size (default 65536)
  -h, --help                  this text
)";

// What a box prints while it reboots into its new firmware.
constexpr const char* kBootChatter = "\r\nBoot loader 2.1 (flash verified)\r\n"
                                     "Starting system...\r\n"
                                     "Mounting file systems: done\r\n"
                                     "Network: link down\r\n";

struct Options {
    Scenario scenario;
    std::string link;
    std::string imagePath;
    std::string flashOut;
    bool lineRate = false;
    long long unplugAfter = -1;
    bool serve = false;
    long long boxes = 0;
    std::chrono::milliseconds swap{0};
    bool bootChatter = false;
    long long failBox = 0;
    std::string samplePath;
    std::size_t sampleBytes = 65536;
};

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

bool ParseCount(const char* text, long long limit, long long& out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > limit) {
        return false;
    }
    out = v;
    return true;
}

// Returns 0 to go on, or the exit status to end with.
int ParseOptions(int argc, char** argv, Options& o) {
    const auto bad = [](const std::string& why) {
        std::fprintf(stderr, "stb-emulator: %s\n(see --help)\n", why.c_str());
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        const auto value = [&]() -> const char* { return hasValue ? argv[++i] : nullptr; };
        long long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (arg == "--line-rate") {
            o.lineRate = true;
        } else if (arg == "--ack-bad-stream") {
            o.scenario.ackBadStream = true;
        } else if (arg == "--serve") {
            o.serve = true;
        } else if (arg == "--boot-chatter") {
            o.bootChatter = true;
        } else if (!hasValue) {
            return bad("unknown option or missing value: " + arg);
        } else if (arg.compare(0, 2, "--") == 0 && std::strncmp(argv[i + 1], "--", 2) == 0) {
            // An option where a value belongs is a slip: "--link --serve" is no link name.
            return bad(arg + " needs a value, not the option " + argv[i + 1]);
        } else if (arg == "--boxes" || arg == "--fail-box") {
            if (!ParseCount(value(), 1000000, n) || n < 1) {
                return bad(arg + " takes a number from 1");
            }
            (arg == "--boxes" ? o.boxes : o.failBox) = n;
        } else if (arg == "--swap-ms") {
            if (!ParseCount(value(), 3600000, n)) {
                return bad("--swap-ms takes milliseconds");
            }
            o.swap = std::chrono::milliseconds(n);
        } else if (arg == "--link") {
            o.link = value();
        } else if (arg == "--image") {
            o.imagePath = value();
        } else if (arg == "--flash-out") {
            o.flashOut = value();
        } else if (arg == "--write-sample") {
            o.samplePath = value();
        } else if (arg == "--search-reply") {
            const std::string v = value();
            if (v == "bb") {
                o.scenario.searchReply = SearchReply::Present;
            } else if (v == "cc") {
                o.scenario.searchReply = SearchReply::VersionError;
            } else if (v == "none") {
                o.scenario.searchReply = SearchReply::None;
            } else if (v == "other") {
                o.scenario.searchReply = SearchReply::Other;
            } else if (v == "partial") {
                o.scenario.searchReply = SearchReply::Partial;
            } else {
                return bad("--search-reply takes bb, cc, none, other or partial");
            }
        } else if (arg == "--echo") {
            const std::string v = value();
            if (v == "exact") {
                o.scenario.echo = Echo::Exact;
            } else if (v == "wrong") {
                o.scenario.echo = Echo::Wrong;
            } else if (v == "none") {
                o.scenario.echo = Echo::None;
            } else {
                return bad("--echo takes exact, wrong or none");
            }
        } else if (arg == "--ack") {
            const std::string v = value();
            if (v == "cc01") {
                o.scenario.ack = Ack::Cc01;
            } else if (v == "01cc") {
                o.scenario.ack = Ack::Reversed;
            } else if (v == "none") {
                o.scenario.ack = Ack::None;
            } else {
                return bad("--ack takes cc01, 01cc or none");
            }
        } else if (arg == "--progress") {
            if (!ParseProgressList(value(), o.scenario)) {
                return bad("--progress takes comma-separated percentages (0 to 255), each "
                           "optionally with :pause-ms");
            }
        } else if (arg == "--reply-on-attempt") {
            if (!ParseCount(value(), 1000000, n) || n < 1) {
                return bad("--reply-on-attempt takes a number from 1");
            }
            o.scenario.replyOnAttempt = static_cast<int>(n);
        } else if (arg == "--stray-bytes") {
            if (!ParseCount(value(), 64, n)) {
                return bad("--stray-bytes takes 0 to 64");
            }
            o.scenario.strayBytes = static_cast<std::size_t>(n);
        } else if (arg == "--reply-delay-ms" || arg == "--ack-delay-ms" ||
                   arg == "--progress-interval-ms") {
            if (!ParseCount(value(), 3600000, n)) {
                return bad(arg + " takes milliseconds");
            }
            const std::chrono::milliseconds ms(n);
            (arg == "--reply-delay-ms" ? o.scenario.replyDelay
             : arg == "--ack-delay-ms" ? o.scenario.ackDelay
                                       : o.scenario.progressInterval) = ms;
        } else if (arg == "--unplug-after-bytes") {
            if (!ParseCount(value(), 1LL << 40, n)) {
                return bad("--unplug-after-bytes takes a byte count");
            }
            o.unplugAfter = n;
        } else if (arg == "--corrupt-stream-byte") {
            if (!ParseCount(value(), 0x400000, n)) {
                return bad("--corrupt-stream-byte takes a stream offset");
            }
            o.scenario.corruptStreamByte = static_cast<std::size_t>(n);
        } else if (arg == "--sample-payload-bytes") {
            if (!ParseCount(value(), 0x400000 - 29, n)) {
                return bad("--sample-payload-bytes takes 0 to 4194275");
            }
            o.sampleBytes = static_cast<std::size_t>(n);
        } else {
            return bad("unknown option: " + arg);
        }
    }
    if ((o.boxes > 0 || o.swap.count() > 0) && !o.serve) {
        return bad("--boxes and --swap-ms need --serve");
    }
    if (o.failBox > 0 && o.boxes > 0 && o.failBox > o.boxes) {
        return bad("--fail-box names a box after the last of --boxes");
    }
    return 0;
}

// Whether path is a regular file (following links); the reason when it is not.
bool IsRegularFile(const std::string& path, std::string& reason) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
        return false;
    }
    return true;
}

// Checks, before anything is served, that the files the options name can be used: a slip
// found at the end of a long update helps nobody, and --link never replaces a real file.
int CheckFiles(const Options& o) {
    std::string reason;
    if (!o.imagePath.empty() && !IsRegularFile(o.imagePath, reason)) {
        std::fprintf(stderr, "stb-emulator: --image %s: %s\n", o.imagePath.c_str(), reason.c_str());
        return 2;
    }
    if (!o.flashOut.empty()) {
        struct stat st {};
        const bool exists = stat(o.flashOut.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "stb-emulator: --flash-out %s: %s\n", o.flashOut.c_str(),
                         S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
            return 2;
        }
        const int fd = open(o.flashOut.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "stb-emulator: --flash-out %s: %s\n", o.flashOut.c_str(),
                         std::strerror(errno));
            return 2;
        }
        close(fd);
        if (!exists) {
            unlink(o.flashOut.c_str());
        }
    }
    if (!o.link.empty()) {
        struct stat st {};
        if (lstat(o.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            std::fprintf(stderr,
                         "stb-emulator: --link %s: exists and is not a symlink; only a link is "
                         "replaced\n",
                         o.link.c_str());
            return 2;
        }
    }
    return 0;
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

// The box's side of the line: the pty master, plus one slave descriptor of our own that keeps the
// terminal alive (and raw) while the PC has it closed, e.g. between two updates.
class Line {
public:
    bool Open(std::string& slavePath) {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            return false;
        }
        const char* name = ptsname(m_master);
        if (name == nullptr) {
            return false;
        }
        slavePath = name;
        m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (m_slave < 0 || tcgetattr(m_slave, &tio) != 0) {
            return false;
        }
        cfmakeraw(&tio);
        if (tcsetattr(m_slave, TCSANOW, &tio) != 0) {
            return false;
        }
        return fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK) == 0;
    }
    ~Line() { HangUp(); }

    void HangUp() {
        if (m_slave >= 0) {
            close(m_slave);
            m_slave = -1;
        }
        if (m_master >= 0) {
            close(m_master);
            m_master = -1;
        }
    }
    int Master() const { return m_master; }
    // Lifts the PC's exclusive claim on the terminal. The claim belongs to the terminal, which
    // our own descriptor keeps alive: a PC killed before it could lift it would otherwise lock
    // every later client out.
    void EndSession() {
        if (m_slave >= 0) {
            ioctl(m_slave, TIOCNXCL);
        }
    }

    // Drops our own hold on the terminal and waits until the PC has closed it too (the master
    // then sees a hang-up), discarding what the PC still sends; or until the limit or a signal.
    void WaitForPcToClose(std::chrono::milliseconds limit, int signalFd) {
        if (m_slave >= 0) {
            close(m_slave);
            m_slave = -1;
        }
        const auto until = Clock::now() + limit;
        std::uint8_t sink[4096];
        while (Clock::now() < until) {
            pollfd fds[2] = {{m_master, POLLIN, 0}, {signalFd, POLLIN, 0}};
            if (poll(fds, 2, 100) < 0 && errno != EINTR) {
                return;
            }
            if ((fds[0].revents & (POLLHUP | POLLERR)) || (fds[1].revents & POLLIN)) {
                return;
            }
            if ((fds[0].revents & POLLIN) && read(m_master, sink, sizeof sink) < 0 &&
                errno != EAGAIN && errno != EINTR) {
                return;
            }
        }
    }

    void Send(const Bytes& data) {
        std::size_t done = 0;
        while (done < data.size() && m_master >= 0) {
            const ssize_t n = write(m_master, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{m_master, POLLOUT, 0};
                poll(&p, 1, 100);
            } else {
                return;
            }
        }
    }
    // Bytes the box sent that the PC has not read yet.
    int Unread() const {
        int n = 0;
        return m_slave >= 0 && ioctl(m_slave, FIONREAD, &n) == 0 ? n : 0;
    }

private:
    int m_master = -1;
    int m_slave = -1;
};

// Lets the PC's bytes in no faster than the line could carry them. A burst starts when a byte is
// seen on an idle line; from then on byte k counts as arrived k byte times later.
class Pacer {
public:
    explicit Pacer(bool enabled) : m_enabled(enabled) {}
    // How many bytes may be taken now; waits (briefly) so that they come in small batches.
    std::size_t Take() {
        if (!m_enabled) {
            return kReadChunk;
        }
        auto now = Clock::now();
        if (!m_busy) {
            m_busy = true;
            m_start = now - ByteTimes(1);
            m_taken = 0;
        }
        if (Arrived(now) < m_taken + kBatch) {
            std::this_thread::sleep_until(m_start + ByteTimes(m_taken + kBatch));
            now = Clock::now();
        }
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(Arrived(now) - m_taken, kReadChunk));
    }
    // n bytes taken of the `wanted`; fewer means the PC had no more queued: the line went idle.
    void Took(std::size_t n, std::size_t wanted) {
        m_taken += n;
        if (n < wanted) {
            m_busy = false;
        }
    }

private:
    static constexpr std::uint64_t kBatch = 32; // about 2.8 ms of line time
    static Clock::duration ByteTimes(std::uint64_t n) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(n) / kLineBytesPerSecond));
    }
    std::uint64_t Arrived(Clock::time_point now) const {
        return static_cast<std::uint64_t>(std::chrono::duration<double>(now - m_start).count() *
                                          kLineBytesPerSecond);
    }

    bool m_enabled;
    bool m_busy = false;
    Clock::time_point m_start{};
    std::uint64_t m_taken = 0;
};

int MillisUntil(Clock::time_point at, Clock::time_point now) {
    if (at <= now) {
        return 0;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 1000));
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

    Line line;
    std::string slavePath;
    if (!line.Open(slavePath)) {
        std::fprintf(stderr, "stb-emulator: cannot create a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return 1;
    }
    std::string ready = "stb-emulator: box on " + slavePath;
    if (!o.link.empty()) {
        unlink(o.link.c_str());
        if (symlink(slavePath.c_str(), o.link.c_str()) != 0) {
            std::fprintf(stderr, "stb-emulator: cannot link %s: %s\n", o.link.c_str(),
                         std::strerror(errno));
            return 1;
        }
        ready += " (linked as " + o.link + ")";
    }
    Say(ready);
    const auto finish = [&](int status) {
        if (!o.link.empty()) {
            unlink(o.link.c_str());
        }
        return status;
    };

    // A series of boxes ends with each box's update, a refusal included.
    o.scenario.endOnRefusal = o.boxes > 0;
    const auto scenarioFor = [&o](long long number) {
        if (o.failBox == 0 || number == o.failBox) {
            return o.scenario;
        }
        Scenario plain;
        plain.image = o.scenario.image;
        plain.endOnRefusal = o.scenario.endOnRefusal;
        return plain;
    };
    const auto send = [&line](const Bytes& data) { line.Send(data); };
    long long boxNumber = 1;
    long long served = 0;
    long long servedOk = 0;
    auto pBox = std::make_unique<BoxModel>(scenarioFor(boxNumber), send, Say);
    // The line stays silent while no box is connected: what the PC sends goes nowhere.
    const auto discardFor = [&line](std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        std::uint8_t sink[4096];
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {line.Master(), POLLIN, 0}};
            if (poll(fds, 2, MillisUntil(until, now)) < 0 && errno != EINTR) {
                return false;
            }
            if (fds[0].revents & POLLIN) {
                return false;
            }
            if ((fds[1].revents & POLLIN) && read(line.Master(), sink, sizeof sink) < 0 &&
                errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        return true;
    };
    Pacer pacer(o.lineRate);
    long long received = 0;
    std::uint8_t buf[kReadChunk];
    bool lastOk = false;

    for (;;) {
        auto now = Clock::now();
        auto next = pBox->Tick(now);

        if (const auto verdict = pBox->Result()) {
            lastOk = verdict->ok;
            line.EndSession();
            if (lastOk && o.bootChatter) {
                const std::string text = kBootChatter;
                line.Send(Bytes(text.begin(), text.end()));
                Say("rebooting: console text sent");
            }
            ReportStream(*pBox, o.lineRate);
            if (!o.flashOut.empty() && !pBox->Stream().empty()) {
                if (WriteWholeFile(o.flashOut, pBox->Stream())) {
                    Say("flash content written to " + o.flashOut);
                } else {
                    Say("cannot write " + o.flashOut);
                    lastOk = false;
                }
            }
            if (!o.serve) {
                // What the box wrote last may still be on its way into the PC's queue.
                std::this_thread::sleep_for(50ms);
                const auto until = Clock::now() + kLingerLimit;
                while (line.Unread() > 0 && Clock::now() < until) {
                    usleep(5000);
                }
                if (!lastOk) {
                    // A box that gave up stays on the line, silent, until the PC lets go of it.
                    line.WaitForPcToClose(kPcCloseLimit, g_signalPipe[0]);
                }
                return finish(lastOk ? 0 : 1);
            }
            ++served;
            servedOk += lastOk ? 1 : 0;
            if (o.boxes > 0 && served >= o.boxes) {
                std::this_thread::sleep_for(50ms);
                const auto until = Clock::now() + kLingerLimit;
                while (line.Unread() > 0 && Clock::now() < until) {
                    usleep(5000);
                }
                const bool allOk = servedOk == o.boxes;
                Say(std::string("verdict: ") + (allOk ? "OK, " : "FAILED, ") +
                    std::to_string(servedOk) + " of " + std::to_string(o.boxes) +
                    " boxes complete and correct");
                return finish(allOk ? 0 : 1);
            }
            if (o.swap.count() > 0) {
                Say("box " + std::to_string(boxNumber) + " taken away; the next one in " +
                    std::to_string(o.swap.count()) + " ms");
                if (!discardFor(o.swap)) {
                    Say("stopped");
                    return finish(1);
                }
            }
            pBox = std::make_unique<BoxModel>(scenarioFor(++boxNumber), send, Say);
            Say("ready for the next update");
            continue;
        }

        const int timeout = next ? MillisUntil(*next, now) : 1000;
        pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {line.Master(), POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            Say(std::string("poll failed: ") + std::strerror(errno));
            return finish(1);
        }
        if (fds[0].revents & POLLIN) {
            Say(o.serve ? "stopped" : "verdict: FAILED, stopped before the update ended");
            return finish(o.serve && lastOk && o.boxes == 0 ? 0 : 1);
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        std::size_t want = pacer.Take();
        if (o.unplugAfter >= 0) {
            want = std::min<std::size_t>(want, static_cast<std::size_t>(o.unplugAfter - received));
        }
        ssize_t n = read(line.Master(), buf, want);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                Say(std::string("read failed: ") + std::strerror(errno));
                return finish(1);
            }
            n = 0;
        }
        now = Clock::now();
        pacer.Took(static_cast<std::size_t>(n), want);
        received += n;
        pBox->Feed(buf, static_cast<std::size_t>(n), now);
        if (o.unplugAfter >= 0 && received >= o.unplugAfter) {
            // The name goes first, so that nothing reopens it onto a terminal that is going away.
            if (!o.link.empty()) {
                unlink(o.link.c_str());
            }
            line.HangUp();
            Say("hung up after " + std::to_string(received) + " bytes, as a pulled adapter");
            ReportStream(*pBox, o.lineRate);
            Say("verdict: FAILED, line hung up");
            return finish(1);
        }
    }
}
