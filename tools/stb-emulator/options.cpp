// The emulator's command line.
#include "options.h"

#include "stb_version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace emulator {

namespace {

// Turns argv into a filled Options and turns a bad run away before it starts. ParseOptions lets
// the CLI library write flags straight into Options but collects valued options as raw strings in
// Values, which the Apply functions then convert and range-check group by group. Rules that span
// several options run after that, on the converted values. Its complaints go through one callback
// that prints to stderr and yields 2, while 0 means go on. CheckFiles works on the finished
// Options, so it belongs after ParseOptions. A new valued option needs an entry in this text, one
// in kValueOptions and a step in an Apply function.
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

// Accepts a whole decimal number from 0 to limit, both ends included. strtoll reports overflow
// only through errno, so errno is cleared first. An end still at text means no digits were found,
// and an end short of the terminator means trailing text: "12ms" stops at the m and is refused. On
// failure out keeps its old value.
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

// The options that take a value, in the order the parser is given them.
constexpr const char* kValueOptions[] = {
    "--boxes",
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
    "--sample-payload-bytes",
};

// The option names that take a value, and the value each was given last.
class Values {
public:
    // Registers a valued option with the parser.
    void Add(CLI::App& app, const std::string& name) {
        // Creates the map entry and hands the parser a reference to its string, which the parser
        // fills later, during parse. A std::map keeps its elements in place as more are inserted,
        // so the earlier references stay valid; a container that moves its elements would leave
        // them dangling.
        m_names.push_back(name);
        app.add_option(name, m_values[name]);
    }
    // An empty string stands for not given, so an option handed an empty value counts as absent
    // and its default stays. at() throws for a name that was never registered, so each name asked
    // for here must be in kValueOptions.
    bool Given(const std::string& name) const { return !m_values.at(name).empty(); }
    const char* operator[](const std::string& name) const { return m_values.at(name).c_str(); }
    // Compares whole words: "--link" matches, while "--link=box" does not, because that form
    // already carries its value.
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
    // The match is exact, including case, and out is left alone when nothing matches, so the
    // caller's default survives.
    const auto it = choices.find(text);
    if (it == choices.end()) {
        return false;
    }
    out = it->second;
    return true;
}

using Complaint = std::function<int(const std::string&)>;

// The options of a series of boxes and of a hostile box; 0 to go on, else the exit status.
int ApplySeriesValues(const Values& v, Options& o, const Complaint& bad) {
    long long n = 0;
    for (const char* name : {"--boxes", "--fail-box"}) {
        if (v.Given(name)) {
            // Zero is refused because Options uses 0 in both fields for an option that was not
            // given.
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
        // The limit of 2^62 fits in a signed long long, so the conversion to the unsigned seed
        // below changes nothing.
        if (!ParseCount(v["--chaos"], 1LL << 62, n)) {
            return bad("--chaos takes a seed (a number)");
        }
        // Filling the optional is what switches chaos on. Its rate is still the default here;
        // ParseOptions sets it once all the values are read.
        o.chaos = ChaosSettings{};
        o.chaos->seed = static_cast<std::uint64_t>(n);
    }
    if (v.Given("--chaos-rate")) {
        const char* text = v["--chaos-rate"];
        char* end = nullptr;
        errno = 0;
        const double rate = std::strtod(text, &end);
        // The range test is written as a negated "inside" test so that NaN, which strtod accepts
        // as text, fails it too. Testing for rate < 0 or rate > 1 instead would let NaN through.
        if (errno != 0 || end == text || *end != '\0' || !(rate >= 0.0 && rate <= 1.0)) {
            return bad("--chaos-rate takes a chance from 0 to 1");
        }
        o.chaosRate = rate;
        o.chaosRateGiven = true;
    }
    return 0;
}

// The options that name files, and those that choose among the box's ways to answer; 0 to go
// on, else the exit status.
int ApplyChoiceValues(const Values& v, Options& o, const Complaint& bad) {
    // The four names are copied without a check, and one that was not given arrives as an empty
    // string, which CheckFiles takes as nothing to check.
    o.link = v["--link"];
    o.imagePath = v["--image"];
    o.flashOut = v["--flash-out"];
    o.samplePath = v["--write-sample"];
    // Choose runs only when the option was given, so otherwise the scenario keeps the reply it
    // started with. The words listed here, in the complaint and in the usage text have to agree.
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
    // Choose needs a plain Moment to write to. The scenario's own field is set only after the word
    // was recognised, so without the option it stays as it was.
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
    return 0;
}

// The scenario's numbers; 0 to go on, else the exit status.
int ApplyNumberValues(const Values& v, Options& o, const Complaint& bad) {
    long long n = 0;
    if (v.Given("--progress") && !ParseProgressList(v["--progress"], o.scenario)) {
        return bad("--progress takes comma-separated percentages (0 to 255), each optionally "
                   "with :pause-ms");
    }
    if (v.Given("--reply-on-attempt")) {
        // The upper limit of 1,000,000 also makes sure that the value fits the int it is cast to.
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
            // The longest delay accepted is 3,600,000 ms, one hour.
            if (!ParseCount(v[name], 3600000, n)) {
                return bad(std::string(name) + " takes milliseconds");
            }
            // The name becomes a std::string because == on two character pointers would compare
            // addresses, not text.
            const std::string arg = name;
            (arg == "--reply-delay-ms" ? o.scenario.replyDelay
             : arg == "--ack-delay-ms" ? o.scenario.ackDelay
                                       : o.scenario.progressInterval) =
                std::chrono::milliseconds(n);
        }
    }
    if (v.Given("--unplug-after-bytes")) {
        // 0 is a valid count here and stays distinct from the -1 that Options starts with.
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
        // 0x400000 is 4,194,304, and 29 less is the 4,194,275 spelled out in the complaint, so a
        // change to one needs the other.
        if (!ParseCount(v["--sample-payload-bytes"], 0x400000 - 29, n)) {
            return bad("--sample-payload-bytes takes 0 to 4194275");
        }
        o.sampleBytes = static_cast<std::size_t>(n);
    }
    return 0;
}

// The value options, turned into the scenario; 0 to go on, else the exit status. The checks
// run in the order of the groups, so the first slip is the one reported.
int ApplyValues(const Values& v, Options& o, const Complaint& bad) {
    // Stops at the first group that complains. Fields set before that point keep their new values,
    // so o is only partly filled whenever the result is not 0.
    for (const auto apply : {&ApplySeriesValues, &ApplyChoiceValues, &ApplyNumberValues}) {
        if (const int status = apply(v, o, bad); status != 0) {
            return status;
        }
    }
    return 0;
}

} // namespace

// Runs in a fixed order: a scan of the raw words, the parse, help and version, the single values,
// then the rules between options. The earliest failing step decides the message. Flags land in o
// during the parse itself, so o may have changed even when the result is not 0.
int ParseOptions(int argc, char** argv, Options& o) {
    const auto bad = [](const std::string& why) {
        std::fprintf(stderr, "stb-emulator: %s\n(see --help)\n", why.c_str());
        return 2;
    };
    CLI::App app("A set-top box on a pseudo-terminal.", "stb-emulator");
    // The usage text above is the help: it groups the options as a tester looks for them.
    app.set_help_flag();
    app.allow_windows_style_options(false);
    // Options copy these defaults when they are added, so this has to come before the add calls.
    // With it, "--boxes 2 --boxes 5" means 5 rather than an error.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    bool help = false;
    bool version = false;
    // The library's own help flag was removed above, which frees these names. That flag works by
    // throwing a kind of ParseError, which the catch below would report as a bad command line; a
    // plain bool avoids this.
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.add_flag("--line-rate", o.lineRate);
    app.add_flag("--ack-bad-stream", o.scenario.ackBadStream);
    app.add_flag("--serve", o.serve);
    app.add_flag("--boot-chatter", o.bootChatter);
    app.add_flag("--answer-every-search", o.scenario.answerEverySearch);
    Values values;
    for (const char* name : kValueOptions) {
        values.Add(app, name);
    }
    // An option where a value belongs is a slip: "--link --serve" is no link name.
    for (int i = 1; i + 1 < argc; ++i) {
        // Works on the raw words before the parse, so "--link --help" is reported as a slip and
        // prints no help. The last word has no successor to look at; a valued option standing
        // there without its value is left for the parser to refuse.
        if (values.TakesValue(argv[i]) && std::strncmp(argv[i + 1], "--", 2) == 0) {
            return bad(std::string(argv[i]) + " needs a value, not the option " + argv[i + 1]);
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return bad(e.what());
    }
    // Help and version are answered before the values are converted, so "--help --boxes x" still
    // prints the help. The -1 tells the caller that the work is done, apart from both 0 and the
    // error status.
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
    // Compares values, not whether the options were typed, so "--swap-ms 0" passes without
    // --serve.
    if ((o.boxes > 0 || o.swap.count() > 0 || o.firstBoxAfter.count() > 0) && !o.serve) {
        return bad("--boxes, --swap-ms and --first-box-after-ms need --serve");
    }
    // The comparison needs a known number of boxes: with --boxes 3, --fail-box 4 is refused, but
    // without --boxes any box number is accepted.
    if (o.failBox > 0 && o.boxes > 0 && o.failBox > o.boxes) {
        return bad("--fail-box names a box after the last of --boxes");
    }
    // chaosRate holds a default from the start, so its value cannot show whether the option was
    // given; the separate flag does.
    if (o.chaosRateGiven && !o.chaos) {
        return bad("--chaos-rate needs --chaos");
    }
    // Copying the rate this late makes the order of --chaos and --chaos-rate on the command line
    // irrelevant. Without --chaos-rate it copies the default that ChaosSettings already has.
    if (o.chaos) {
        o.chaos->rate = o.chaosRate;
    }
    return 0;
}

namespace {

// Whether path is a regular file (following links); the reason when it is not.
bool IsRegularFile(const std::string& path, std::string& reason) {
    // reason is written only on failure, and errno is read straight after stat, before another
    // call can change it.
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

} // namespace

// Checks the three names in turn, skipping empty ones, and returns 2 at the first that cannot be
// used. The image must already exist, the flash output may be absent, and the link may be absent
// or already a symlink.
int CheckFiles(const Options& o) {
    std::string reason;
    if (!o.imagePath.empty() && !IsRegularFile(o.imagePath, reason)) {
        std::fprintf(stderr, "stb-emulator: --image %s: %s\n", o.imagePath.c_str(), reason.c_str());
        return 2;
    }
    if (!o.flashOut.empty()) {
        struct stat st {};
        // Noted before the open below, which may create the file; afterwards there would be no
        // telling whether it had been there. A stat that fails for another reason, such as a
        // directory without access, also counts as absent, and the open then reports the cause.
        const bool exists = stat(o.flashOut.c_str(), &st) == 0;
        // Comes before the open because opening a FIFO for writing would block until something
        // reads from it.
        if (exists && !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "stb-emulator: --flash-out %s: %s\n", o.flashOut.c_str(),
                         S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
            return 2;
        }
        // Opening for writing is the real test of permissions and of the directory. Without
        // O_TRUNC, a file from an earlier run keeps its content through this check.
        const int fd = open(o.flashOut.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "stb-emulator: --flash-out %s: %s\n", o.flashOut.c_str(),
                         std::strerror(errno));
            return 2;
        }
        close(fd);
        // Removes the empty file that the test itself created, so a run that ends early leaves
        // none behind; a file that was there before stays.
        if (!exists) {
            unlink(o.flashOut.c_str());
        }
    }
    if (!o.link.empty()) {
        struct stat st {};
        // lstat looks at the link itself. With stat, a symlink left by an earlier run would be
        // judged by its target and refused. When lstat fails, typically because nothing has that
        // name yet, there is nothing to protect and the check passes.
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

} // namespace emulator
