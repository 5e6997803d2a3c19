// The box's side of an update, as a state machine fed with the bytes the PC sends. It decides
// what the box answers and when; the pseudo-terminal (pty_line) and the clock (main.cpp) are
// outside it.
#pragma once

#include "chaos.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

enum class SearchReply { Present, VersionError, None, Other, Partial };
enum class Echo { Exact, Wrong, None };
enum class Ack { Cc01, Reversed, None };

struct Scenario {
    SearchReply searchReply = SearchReply::Present;
    int replyOnAttempt = 1;                   // answer the K-th well-formed request
    std::size_t strayBytes = 0;               // line noise sent just ahead of the reply
    std::chrono::milliseconds replyDelay{10}; // request to reply
    Echo echo = Echo::Exact;
    Ack ack = Ack::Cc01;
    std::chrono::milliseconds ackDelay{20}; // end of stream to acknowledgement
    // A careful box refuses a stream whose CRC does not match the digest: no acknowledgement.
    // Set, the box acknowledges it all the same (a careless box).
    bool ackBadStream = false;
    // A stream byte that arrives damaged, as line noise would leave it (its lowest bit flipped).
    std::optional<std::size_t> corruptStreamByte;
    std::vector<int> progress = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    std::chrono::milliseconds progressInterval{100};
    // Pauses before single reports, by index, in place of the interval (a box that stalls).
    std::vector<std::optional<std::chrono::milliseconds>> progressPause;
    // The update file the box expects; empty when any target and any image are accepted.
    Bytes image;
    // A box that refused the update (version error) is done with it, as a box of a series is.
    bool endOnRefusal = false;
    // Set, the box answers a search request that comes while it waits for the digest, too (a
    // loader that keeps answering until its update begins).
    bool answerEverySearch = false;
    // A hostile box (see chaos.h); such a box also answers a search request that comes while it
    // waits for the digest, and one that comes where the stream should begin: the PC missed its
    // reply and started over.
    std::optional<ChaosSettings> chaos;
    // The moment the box is pulled off the line (hangs up): a search request, the digest, the
    // middle of the stream, the acknowledgement, or the second flash report (after the first).
    std::optional<Moment> unplugAt;
};

// What the box concluded about one update.
struct Verdict {
    bool ok = false;
    std::string text;
};

class BoxModel {
public:
    using Send = std::function<void(const Bytes&)>;
    using Log = std::function<void(const std::string&)>;

    BoxModel(const Scenario& scenario, Send send, Log log);

    // Bytes from the PC, in the order they arrived.
    void Feed(const std::uint8_t* data, std::size_t count, Clock::time_point now);
    // Runs what is due (delayed replies, progress reports); returns when it wants to run next.
    std::optional<Clock::time_point> Tick(Clock::time_point now);

    // Set once the box has sent its last report (or gave up on the update).
    const std::optional<Verdict>& Result() const { return m_verdict; }
    // What arrived as the new flash content (the image stream).
    const Bytes& Stream() const { return m_stream; }
    // When the first and the last stream byte arrived.
    Clock::time_point StreamBegan() const { return m_streamBegan; }
    Clock::time_point StreamEnded() const { return m_streamEnded; }

    // A hostile box: whether it left the line (and how), and whether all it said went out intact
    // (nothing but delays within the PC's waits).
    Leave Left() const { return m_left; }
    bool SpokeIntact() const { return !m_chaos || m_chaos->Intact(); }

    // Starts over for the next update (serve mode).
    void Reset();

private:
    enum class Phase { Search, Digest, Stream, Flash, Done };

    void FeedSearch(std::uint8_t b, Clock::time_point now);
    void FeedDigest(std::uint8_t b, Clock::time_point now);
    void FeedStream(std::uint8_t b, Clock::time_point now);
    void EndStream(Clock::time_point now);
    void Finish(bool ok, const std::string& text);
    std::chrono::milliseconds PauseBefore(std::size_t report) const;
    // Why the PC went silent in the middle of an update, in the box's words.
    std::string SilenceCause() const;
    // Sends a message, as the hostile box damages it; unchanged otherwise.
    void Emit(Message kind, std::size_t index, const Bytes& bytes);
    // How much later than planned the hostile box sends a message.
    std::chrono::milliseconds DelayOf(Message kind, std::size_t index, std::size_t size);
    // Whether the hostile box leaves the line here; it has given up on the update then.
    bool LeavesAt(Moment moment, std::size_t index);
    // A search request while the box waits for the digest (hostile box, or answerEverySearch).
    void WatchForRequest(std::uint8_t b, Clock::time_point now);
    bool IsRequestForUs(const Bytes& request) const;
    void ScheduleReply(const Bytes& request, Clock::time_point now);

    Scenario m_scenario;
    Send m_send;
    Log m_log;

    Phase m_phase = Phase::Search;
    Bytes m_window; // the last bytes seen, to recognise a request or a digest wherever it starts
    int m_requests = 0;
    std::optional<Clock::time_point> m_replyAt;
    Bytes m_reply;
    bool m_replyEndsSearch = false;

    std::uint32_t m_rangeStart = 0;
    std::uint32_t m_rangeEnd = 0;
    std::uint32_t m_imageCrc = 0;
    std::size_t m_expected = 0; // stream length the digest announces: range + 4 filler bytes
    Bytes m_stream;
    Clock::time_point m_streamBegan{};
    Clock::time_point m_streamEnded{};
    bool m_streamGood = false;
    std::string m_streamText;

    std::optional<Clock::time_point> m_ackAt;
    std::size_t m_nextReport = 0;
    std::optional<Clock::time_point> m_reportAt;
    std::optional<Verdict> m_verdict;
    Clock::time_point m_lastActivity{};
    std::size_t m_ignoredBeforeDigest = 0;
    std::size_t m_ignoredAfterStream = 0;

    std::optional<Chaos> m_chaos;
    Leave m_left = Leave::Stay;
    std::size_t m_replies = 0;
    Bytes m_requestWindow;
    std::optional<Clock::time_point> m_echoAt;
    Bytes m_echo;
};

// Parses a comma-separated list of percentages, each optionally with the pause before it in
// milliseconds ("10,20:5000,99"); false, with the scenario unchanged, on a malformed list.
bool ParseProgressList(const std::string& text, Scenario& scenario);

// A valid update file: header H = 28, target 01..07, the given payload size.
Bytes SampleImage(std::size_t payloadBytes);

} // namespace emulator
