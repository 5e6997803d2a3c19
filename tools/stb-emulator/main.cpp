// stb-emulator: a set-top box on a pseudo-terminal, for tests, demos and benchmarks. It answers an
// update as the box does, checks what it received and ends with a verdict.
#include "afxstart.h"
#include "box_model.h"
#include "line_settings.h"
#include "stb_version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace emulator;
using namespace std::chrono_literals;

namespace {

constexpr double kLineBytesPerSecond = line::kBytesPerSecond;
constexpr std::size_t kReadChunk = 65536;
// After the last report the PC still has to read it; the box hangs up only once it has.
constexpr auto kLingerLimit = 3s;
// A PC whose update failed reads on for at most about 16 s (digest echo wait) before it closes.
constexpr std::chrono::milliseconds kPcCloseLimit = 20s;
// A hostile box's PC may still wait for a stalled flash report for two minutes before it closes.
constexpr std::chrono::milliseconds kChaosCloseLimit = 200s;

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
  --unplug-in PHASE           hang up in a phase of the update, as a pulled USB adapter does:
                              search (at the first request), digest (when it arrives), stream
                              (halfway through), ack (when the acknowledgement is due) or flash
                              (after the first progress report)
  --flash-out FILE            write the received image stream (the new flash content) to FILE
  --serve                     answer one update after another until stopped
  --boxes N                   with --serve: serve N boxes, then end with a summary verdict
                              (exit 0 only when all N were complete and correct); a box that
                              refuses the update (version error) is done with it
  --swap-ms MS                with --serve: after each box the line stays silent MS ms (the box
                              is taken away and the next one connected)
  --first-box-after-ms MS     with --serve: the line stays silent MS ms before the first box is
                              connected (a station that lost the line takes a box that is
                              already there for the one it last updated)
  --answer-every-search       the box answers every search request, also one that comes after
                              its reply while it waits for the digest, as a loader that answers
                              until its update begins (with --serve and no --swap-ms: a box left
                              on the line after its update)
  --boot-chatter              after a successful update the box prints a few lines of console
                              text, as a rebooting box does, before it goes quiet
  --fail-box K                the scenario options apply to box K only (default: every box)
  --chaos SEED                a hostile box: from SEED, each box damages its own side of the
                              line (drops, flips or inserts bytes in its search replies, echo,
                              acknowledgement and reports), delays or stalls them, hangs up or
                              vanishes; the same SEED does the same again. Each box's start and
                              end are printed with the time (ms since 1970); a single box waits
                              for the PC to close the line before it ends
  --chaos-rate R              the chance (0 to 1, default 0.15) that a message is hit
  --write-sample FILE         write a valid update file (target 01..07) and exit
  --sample-payload-bytes N    its payload size (default 65536)
  --version                   the program's version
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
    std::chrono::milliseconds firstBoxAfter{0};
    bool bootChatter = false;
    long long failBox = 0;
    std::optional<ChaosSettings> chaos;
    double chaosRate = ChaosSettings{}.rate;
    bool chaosRateGiven = false;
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

// The option names that take a value, and the value each was given last.
class Values {
public:
    // Registers a valued option with the parser.
    void Add(CLI::App& app, const std::string& name) {
        m_names.push_back(name);
        app.add_option(name, m_values[name]);
    }
    bool Given(const std::string& name) const { return !m_values.at(name).empty(); }
    const char* operator[](const std::string& name) const { return m_values.at(name).c_str(); }
    bool TakesValue(const std::string& arg) const {
        return std::find(m_names.begin(), m_names.end(), arg) != m_names.end();
    }

private:
    std::vector<std::string> m_names; // in the order given to the parser
    std::map<std::string, std::string> m_values;
};

// The choice a value names; false when it names none.
template <class Choice>
bool Choose(const std::string& text, const std::map<std::string, Choice>& choices, Choice& out) {
    const auto it = choices.find(text);
    if (it == choices.end()) {
        return false;
    }
    out = it->second;
    return true;
}

// The value options, turned into the scenario; 0 to go on, else the exit status.
int ApplyValues(const Values& v, Options& o, const std::function<int(const std::string&)>& bad) {
    long long n = 0;
    for (const char* name : {"--boxes", "--fail-box"}) {
        if (v.Given(name)) {
            if (!ParseCount(v[name], 1000000, n) || n < 1) {
                return bad(std::string(name) + " takes a number from 1");
            }
            (std::string(name) == "--boxes" ? o.boxes : o.failBox) = n;
        }
    }
    for (const char* name : {"--swap-ms", "--first-box-after-ms"}) {
        if (v.Given(name)) {
            if (!ParseCount(v[name], 3600000, n)) {
                return bad(std::string(name) + " takes milliseconds");
            }
            (std::string(name) == "--swap-ms" ? o.swap : o.firstBoxAfter) =
                std::chrono::milliseconds(n);
        }
    }
    if (v.Given("--chaos")) {
        if (!ParseCount(v["--chaos"], 1LL << 62, n)) {
            return bad("--chaos takes a seed (a number)");
        }
        o.chaos = ChaosSettings{};
        o.chaos->seed = static_cast<std::uint64_t>(n);
    }
    if (v.Given("--chaos-rate")) {
        const char* text = v["--chaos-rate"];
        char* end = nullptr;
        errno = 0;
        const double rate = std::strtod(text, &end);
        if (errno != 0 || end == text || *end != '\0' || !(rate >= 0.0 && rate <= 1.0)) {
            return bad("--chaos-rate takes a chance from 0 to 1");
        }
        o.chaosRate = rate;
        o.chaosRateGiven = true;
    }
    o.link = v["--link"];
    o.imagePath = v["--image"];
    o.flashOut = v["--flash-out"];
    o.samplePath = v["--write-sample"];
    if (v.Given("--search-reply") && !Choose<SearchReply>(v["--search-reply"],
                                                          {{"bb", SearchReply::Present},
                                                           {"cc", SearchReply::VersionError},
                                                           {"none", SearchReply::None},
                                                           {"other", SearchReply::Other},
                                                           {"partial", SearchReply::Partial}},
                                                          o.scenario.searchReply)) {
        return bad("--search-reply takes bb, cc, none, other or partial");
    }
    if (v.Given("--echo") &&
        !Choose<Echo>(v["--echo"],
                      {{"exact", Echo::Exact}, {"wrong", Echo::Wrong}, {"none", Echo::None}},
                      o.scenario.echo)) {
        return bad("--echo takes exact, wrong or none");
    }
    if (v.Given("--ack") &&
        !Choose<Ack>(v["--ack"],
                     {{"cc01", Ack::Cc01}, {"01cc", Ack::Reversed}, {"none", Ack::None}},
                     o.scenario.ack)) {
        return bad("--ack takes cc01, 01cc or none");
    }
    Moment unplug = Moment::Request;
    if (v.Given("--unplug-in")) {
        if (!Choose<Moment>(v["--unplug-in"],
                            {{"search", Moment::Request},
                             {"digest", Moment::Digest},
                             {"stream", Moment::MidStream},
                             {"ack", Moment::Ack},
                             {"flash", Moment::Report}},
                            unplug)) {
            return bad("--unplug-in takes search, digest, stream, ack or flash");
        }
        o.scenario.unplugAt = unplug;
    }
    if (v.Given("--progress") && !ParseProgressList(v["--progress"], o.scenario)) {
        return bad("--progress takes comma-separated percentages (0 to 255), each optionally "
                   "with :pause-ms");
    }
    if (v.Given("--reply-on-attempt")) {
        if (!ParseCount(v["--reply-on-attempt"], 1000000, n) || n < 1) {
            return bad("--reply-on-attempt takes a number from 1");
        }
        o.scenario.replyOnAttempt = static_cast<int>(n);
    }
    if (v.Given("--stray-bytes")) {
        if (!ParseCount(v["--stray-bytes"], 64, n)) {
            return bad("--stray-bytes takes 0 to 64");
        }
        o.scenario.strayBytes = static_cast<std::size_t>(n);
    }
    for (const char* name : {"--reply-delay-ms", "--ack-delay-ms", "--progress-interval-ms"}) {
        if (v.Given(name)) {
            if (!ParseCount(v[name], 3600000, n)) {
                return bad(std::string(name) + " takes milliseconds");
            }
            const std::string arg = name;
            (arg == "--reply-delay-ms" ? o.scenario.replyDelay
             : arg == "--ack-delay-ms" ? o.scenario.ackDelay
                                       : o.scenario.progressInterval) =
                std::chrono::milliseconds(n);
        }
    }
    if (v.Given("--unplug-after-bytes")) {
        if (!ParseCount(v["--unplug-after-bytes"], 1LL << 40, n)) {
            return bad("--unplug-after-bytes takes a byte count");
        }
        o.unplugAfter = n;
    }
    if (v.Given("--corrupt-stream-byte")) {
        if (!ParseCount(v["--corrupt-stream-byte"], 0x400000, n)) {
            return bad("--corrupt-stream-byte takes a stream offset");
        }
        o.scenario.corruptStreamByte = static_cast<std::size_t>(n);
    }
    if (v.Given("--sample-payload-bytes")) {
        if (!ParseCount(v["--sample-payload-bytes"], 0x400000 - 29, n)) {
            return bad("--sample-payload-bytes takes 0 to 4194275");
        }
        o.sampleBytes = static_cast<std::size_t>(n);
    }
    return 0;
}

// Returns 0 to go on, -1 after --help or --version, or the exit status to end with.
int ParseOptions(int argc, char** argv, Options& o) {
    const auto bad = [](const std::string& why) {
        std::fprintf(stderr, "stb-emulator: %s\n(see --help)\n", why.c_str());
        return 2;
    };
    CLI::App app("A set-top box on a pseudo-terminal.", "stb-emulator");
    // The usage text above is the help: it groups the options as a tester looks for them.
    app.set_help_flag();
    app.allow_windows_style_options(false);
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    bool help = false;
    bool version = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.add_flag("--line-rate", o.lineRate);
    app.add_flag("--ack-bad-stream", o.scenario.ackBadStream);
    app.add_flag("--serve", o.serve);
    app.add_flag("--boot-chatter", o.bootChatter);
    app.add_flag("--answer-every-search", o.scenario.answerEverySearch);
    Values values;
    for (const char* name : {"--boxes",
                             "--fail-box",
                             "--swap-ms",
                             "--first-box-after-ms",
                             "--chaos",
                             "--chaos-rate",
                             "--link",
                             "--image",
                             "--flash-out",
                             "--write-sample",
                             "--search-reply",
                             "--echo",
                             "--ack",
                             "--progress",
                             "--reply-on-attempt",
                             "--stray-bytes",
                             "--reply-delay-ms",
                             "--ack-delay-ms",
                             "--progress-interval-ms",
                             "--unplug-after-bytes",
                             "--unplug-in",
                             "--corrupt-stream-byte",
                             "--sample-payload-bytes"}) {
        values.Add(app, name);
    }
    // An option where a value belongs is a slip: "--link --serve" is no link name.
    for (int i = 1; i + 1 < argc; ++i) {
        if (values.TakesValue(argv[i]) && std::strncmp(argv[i + 1], "--", 2) == 0) {
            return bad(std::string(argv[i]) + " needs a value, not the option " + argv[i + 1]);
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return bad(e.what());
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return -1;
    }
    if (version) {
        std::printf("stb-emulator %s\n", kStbVersion);
        return -1;
    }
    if (const int status = ApplyValues(values, o, bad); status != 0) {
        return status;
    }
    if ((o.boxes > 0 || o.swap.count() > 0 || o.firstBoxAfter.count() > 0) && !o.serve) {
        return bad("--boxes, --swap-ms and --first-box-after-ms need --serve");
    }
    if (o.failBox > 0 && o.boxes > 0 && o.failBox > o.boxes) {
        return bad("--fail-box names a box after the last of --boxes");
    }
    if (o.chaosRateGiven && !o.chaos) {
        return bad("--chaos-rate needs --chaos");
    }
    if (o.chaos) {
        o.chaos->rate = o.chaosRate;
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
    // Lets go of our own hold once the PC holds the terminal: the PC's close then shows as a
    // hang-up on the master at once.
    void ReleaseOwnHold() {
        if (m_slave >= 0) {
            close(m_slave);
            m_slave = -1;
        }
    }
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
    // True when the PC closed it.
    bool WaitForPcToClose(std::chrono::milliseconds limit, int signalFd) {
        if (m_slave >= 0) {
            close(m_slave);
            m_slave = -1;
        }
        const auto until = Clock::now() + limit;
        std::uint8_t sink[4096];
        while (Clock::now() < until) {
            pollfd fds[2] = {{m_master, POLLIN, 0}, {signalFd, POLLIN, 0}};
            if (poll(fds, 2, 100) < 0 && errno != EINTR) {
                return false;
            }
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                return true;
            }
            if (fds[1].revents & POLLIN) {
                return false;
            }
            if ((fds[0].revents & POLLIN) && read(m_master, sink, sizeof sink) < 0 &&
                errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        return false;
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
