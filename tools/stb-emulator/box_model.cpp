// The box's protocol: search request and reply, digest and echo, image stream, acknowledgement,
// flash progress reports, and the check of what arrived.
#include "box_model.h"

#include "crc32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emulator {

namespace {

// A request is 6 magic bytes, 7 bytes of target identification (offsets 6 to 12) and the end byte
// at offset 13. The bare 13s further down are that last offset, or the length of everything before
// it.
constexpr std::size_t kRequestSize = 14;
constexpr std::uint8_t kSearchMagic[6] = {'T', 'E', 'L', 'V', 'A', '0'};
constexpr std::uint8_t kRequestEnd = 0xAA;
constexpr std::uint8_t kPresent = 0xBB;
constexpr std::uint8_t kVersionError = 0xCC;
constexpr std::uint8_t kOtherAnswer = 0x55;
// Padding sent ahead of a search reply when the scenario asks for stray bytes, so the PC has to
// find the reply's real start.
constexpr std::uint8_t kStrayByte = 0x5A;

// Four big-endian words: the marker, the start of the address range, its end, and the CRC of the
// payload.
constexpr std::size_t kDigestSize = 16;
constexpr std::uint8_t kDigestMarker[4] = {0x12, 0x34, 0x56, 0x78};
// The stream carries these after the payload. They count towards the expected length but are left
// out of the CRC and are only logged.
constexpr std::size_t kFillerBytes = 4;
constexpr std::size_t kLargestFile = 0x400000; // the tool refuses bigger update files

constexpr std::uint8_t kReportMarker = 0xDD;
// A PC that goes quiet in the middle of an update has given up on it.
constexpr std::chrono::seconds kPcSilenceLimit{5};

// The casts come before the shifts because a bare uint8_t would be promoted to int, and a high
// first byte shifted by 24 would reach the sign bit. Example: 00 10 03 E8 gives 0x001003E8.
std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Drops bytes from the front of the window until it holds a possible start of the marker, so that
// a request or a digest is found wherever it starts; returns how many were dropped.
std::size_t AlignOn(Bytes& window, const std::uint8_t* marker, std::size_t size) {
    // The comparison covers only as many bytes as the window has, so a partial match is kept until
    // more arrive. With the search magic, T E T first fails as a whole, then as E T, and ends as
    // the single T with 2 dropped. Once the window is longer than the marker, only its front is
    // compared.
    std::size_t dropped = 0;
    while (!window.empty() &&
           std::memcmp(window.data(), marker, std::min(window.size(), size)) != 0) {
        window.erase(window.begin());
        ++dropped;
    }
    return dropped;
}

std::string Hex(const std::uint8_t* data, std::size_t count) {
    std::string out;
    // Room for the longest piece: a space, two digits and the terminating null.
    char digits[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", data[i]);
        out += digits;
    }
    return out;
}

} // namespace

BoxModel::BoxModel(const Scenario& scenario, Send send, Log log)
    : m_scenario(scenario), m_send(std::move(send)), m_log(std::move(log)) {
    if (m_scenario.chaos) {
        m_chaos.emplace(*m_scenario.chaos);
    }
}

// Makes the object ready for another run. The digest's fields and the stream's result are not
// cleared here, as they are written again before the phases that read them.
void BoxModel::Reset() {
    m_phase = Phase::Search;
    m_window.clear();
    m_requests = 0;
    m_replyAt.reset();
    m_reply.clear();
    m_stream.clear();
    m_ackAt.reset();
    m_reportAt.reset();
    m_nextReport = 0;
    m_ignoredAfterStream = 0;
    m_verdict.reset();
    m_left = Leave::Stay;
    m_replies = 0;
    m_requestWindow.clear();
    m_echoAt.reset();
    // Building the chaos object anew starts it from the scenario's settings instead of the state
    // the previous run left in it.
    if (m_scenario.chaos) {
        m_chaos.emplace(*m_scenario.chaos);
    }
}

// Takes whatever the line delivered, in pieces of any size. Replies, acknowledgements and reports
// are only scheduled here and go out from Tick, so the caller has to run Tick after feeding. An
// echo without delay is the exception: it is sent from within this call.
void BoxModel::Feed(const std::uint8_t* data, std::size_t count, Clock::time_point now) {
    // A hostile box waits for the digest from its first answer on: search requests that keep
    // coming do not extend the wait, so a box whose replies never get through is given up.
    if (count > 0 && !(m_chaos && m_phase == Phase::Digest)) {
        m_lastActivity = now;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The phase is looked at again for every byte, since one buffer may hold the end of the
        // digest and the beginning of the stream.
        switch (m_phase) {
        case Phase::Search:
            FeedSearch(data[i], now);
            break;
        case Phase::Digest:
            // The same byte goes to both parsers, each with its own window, so a repeated request
            // can be recognised while the digest parser drops those bytes as noise.
            if (m_chaos || m_scenario.answerEverySearch) {
                WatchForRequest(data[i], now);
            }
            FeedDigest(data[i], now);
            break;
        case Phase::Stream:
            FeedStream(data[i], now);
            break;
        case Phase::Flash:
        case Phase::Done:
            ++m_ignoredAfterStream;
            break;
        }
    }
}

void BoxModel::FeedSearch(std::uint8_t b, Clock::time_point now) {
    m_window.push_back(b);
    AlignOn(m_window, kSearchMagic, sizeof kSearchMagic);
    if (m_window.size() < kRequestSize) {
        return;
    }
    // Copied because the window is emptied before the checks; whatever they decide, the next
    // request is collected from scratch.
    const Bytes request = m_window;
    m_window.clear();
    if (request[13] != kRequestEnd) {
        m_log("malformed search request ignored: " + Hex(request.data(), request.size()));
        return;
    }
    if (!IsRequestForUs(request)) {
        m_log("search request for another target ignored: " + Hex(request.data(), request.size()));
        return;
    }
    // Counts only well-formed requests for this target, including those that arrive while a reply
    // is pending. With replyOnAttempt at 3, requests 1 and 2 are just logged and the third is
    // answered.
    ++m_requests;
    m_log("search request " + std::to_string(m_requests) + ": " +
          Hex(request.data(), request.size()));
    if (m_replyAt) {
        m_log("still answering the previous request: ignored");
        return;
    }
    if (m_requests < m_scenario.replyOnAttempt) {
        m_log("not answering before request " + std::to_string(m_scenario.replyOnAttempt));
        return;
    }
    if (LeavesAt(Moment::Request, 0)) {
        return;
    }
    ScheduleReply(request, now);
}

// Compares the 7 identification bytes with bytes 1 to 7 of the image file. Without an image there
// is nothing to compare, and every target is accepted.
bool BoxModel::IsRequestForUs(const Bytes& request) const {
    const Bytes& image = m_scenario.image;
    return image.empty() ||
           std::equal(request.begin() + 6, request.begin() + 13, image.begin() + 1);
}

// Builds the reply now and leaves the sending to Tick. The reply is the stray bytes, the request's
// first 13 bytes and one answer byte in place of the end byte: with 2 stray bytes and Present that
// makes 16 bytes. Only Present moves the box on to the digest; after the other answers it goes on
// searching.
void BoxModel::ScheduleReply(const Bytes& request, Clock::time_point now) {
    m_reply.assign(m_scenario.strayBytes, kStrayByte);
    m_reply.insert(m_reply.end(), request.begin(), request.begin() + 13);
    m_replyEndsSearch = false;
    switch (m_scenario.searchReply) {
    case SearchReply::None:
        m_log("staying silent");
        return;
    case SearchReply::Present:
        m_reply.push_back(kPresent);
        m_replyEndsSearch = true;
        break;
    case SearchReply::VersionError:
        m_reply.push_back(kVersionError);
        break;
    case SearchReply::Other:
        m_reply.push_back(kOtherAnswer);
        break;
    case SearchReply::Partial:
        break; // 13 bytes only
    }
    // The delay is asked for with the index and size that Emit will use later. m_replies grows
    // only when the reply is sent, so both calls are about the same message.
    m_replyAt = now + m_scenario.replyDelay + DelayOf(Message::Reply, m_replies, m_reply.size());
}

// Answers a PC that is still searching although the box already waits for the digest. The phase
// stays Digest, and a request arriving while a reply is pending is dropped, so that reply is not
// rebuilt or postponed.
void BoxModel::WatchForRequest(std::uint8_t b, Clock::time_point now) {
    m_requestWindow.push_back(b);
    AlignOn(m_requestWindow, kSearchMagic, sizeof kSearchMagic);
    if (m_requestWindow.size() < kRequestSize) {
        return;
    }
    const Bytes request = m_requestWindow;
    m_requestWindow.clear();
    if (request[13] != kRequestEnd || !IsRequestForUs(request) || m_replyAt) {
        return;
    }
    m_log(m_chaos ? "search request while waiting for the digest: the PC missed the reply, "
                    "answered again"
                  : "search request while waiting for the digest: answered again");
    ScheduleReply(request, now);
}

void BoxModel::FeedDigest(std::uint8_t b, Clock::time_point now) {
    m_window.push_back(b);
    m_ignoredBeforeDigest += AlignOn(m_window, kDigestMarker, sizeof kDigestMarker);
    // A byte that survives the alignment may belong to a digest and counts as activity. In chaos
    // mode this is the only thing a received byte does to extend the wait in this phase.
    if (!m_window.empty()) {
        m_lastActivity = now;
    }
    if (m_window.size() < kDigestSize) {
        return;
    }
    const Bytes digest = m_window;
    m_window.clear();
    if (m_ignoredBeforeDigest > 0) {
        m_log(std::to_string(m_ignoredBeforeDigest) + " bytes before the digest ignored");
        m_ignoredBeforeDigest = 0;
    }
    m_log("digest: " + Hex(digest.data(), digest.size()));
    m_rangeStart = BigEndian32(&digest[4]);
    m_rangeEnd = BigEndian32(&digest[8]);
    m_imageCrc = BigEndian32(&digest[12]);

    const Bytes& image = m_scenario.image;
    // In the image file the range stands at offsets 9 to 16 and the payload CRC at 19 to 22, in
    // the digest's byte order, so raw bytes can be compared. A rejected digest leaves the phase
    // unchanged and the PC may send another.
    if (!image.empty() &&
        (!std::equal(digest.begin() + 4, digest.begin() + 12, image.begin() + 9) ||
         !std::equal(digest.begin() + 12, digest.end(), image.begin() + 19))) {
        m_log("digest does not describe the expected image: not echoed");
        return;
    }
    // The order test must come first: the subtraction is unsigned and would wrap if the end lay
    // below the start. A difference of exactly kLargestFile still passes.
    if (m_rangeEnd < m_rangeStart || m_rangeEnd - m_rangeStart > kLargestFile) {
        m_log("digest announces an impossible range: not echoed");
        return;
    }
    // The end address is exclusive. A range from 0x00100000 to 0x001003E8 means 1000 payload
    // bytes, so 1004 stream bytes are expected. The result is never below kFillerBytes, which
    // EndStream relies on when it subtracts them.
    m_expected = static_cast<std::size_t>(m_rangeEnd - m_rangeStart) + kFillerBytes;
    if (!image.empty()) {
        // Byte 0 of the image is the index of the header's last byte, hence the + 1: a value of 28
        // means a 29-byte header. A length that disagrees is only reported; the digest's range
        // still decides how much is read.
        const std::size_t payload = image.size() - (static_cast<std::size_t>(image[0]) + 1);
        if (payload + kFillerBytes != m_expected) {
            m_log("warning: the digest's range announces " + std::to_string(m_expected) +
                  " stream bytes, the image's payload gives " +
                  std::to_string(payload + kFillerBytes));
        }
    }

    if (LeavesAt(Moment::Digest, 0)) {
        return;
    }
    Bytes echo = digest;
    const auto echoDelay = DelayOf(Message::Echo, 0, echo.size());
    switch (m_scenario.echo) {
    case Echo::Exact:
        if (echoDelay.count() > 0) {
            m_echo = echo;
            m_echoAt = now + echoDelay;
            m_log("digest to be echoed in " + std::to_string(echoDelay.count()) + " ms");
        } else {
            Emit(Message::Echo, 0, echo);
            m_log("digest echoed");
        }
        break;
    case Echo::Wrong:
        echo[15] ^= 0x01;
        Emit(Message::Echo, 0, echo);
        m_log("digest echoed with a wrong last byte: " + Hex(echo.data(), echo.size()));
        break;
    case Echo::None:
        m_log("digest not echoed");
        break;
    }
    // The stream is awaited even after a wrong or missing echo, or one that is still to be sent.
    // That way SilenceCause can tell why the PC stopped.
    m_phase = Phase::Stream;
    m_stream.clear();
    m_stream.reserve(m_expected);
    m_lastActivity = now;
}

void BoxModel::FeedStream(std::uint8_t b, Clock::time_point now) {
    if (m_stream.empty()) {
        m_streamBegan = now;
    }
    // The size before the push is the zero-based offset of this byte, so 0 damages the first one.
    // The flipped bit is stored and therefore enters the CRC, unless the offset falls in the
    // filler.
    if (m_scenario.corruptStreamByte && *m_scenario.corruptStreamByte == m_stream.size()) {
        b ^= 0x01;
        m_log("stream byte " + std::to_string(m_stream.size()) + " damaged on the line");
    }
    m_stream.push_back(b);
    m_streamEnded = now;
    if (m_chaos && m_stream.size() == kRequestSize && m_stream[0] == kSearchMagic[0] &&
        std::equal(m_stream.begin(), m_stream.begin() + 6, kSearchMagic) &&
        m_stream[13] == kRequestEnd && IsRequestForUs(m_stream)) {
        // A search request where the stream should begin: the PC never saw the echo and is
        // looking for a box again.
        m_log("search request where the stream should begin: the PC started over");
        // The bytes are copied before the stream is cleared, and the phase is set back before Feed
        // is called; otherwise Feed would bring them straight back here. They are then handled
        // like any other search request.
        const Bytes request = m_stream;
        m_stream.clear();
        m_phase = Phase::Search;
        m_window.clear();
        Feed(request.data(), request.size(), now);
        return;
    }
    // Bytes arrive here one at a time, so the size meets the halfway mark exactly: with 1004
    // expected, after byte 502.
    if (m_expected >= 2 && m_stream.size() == m_expected / 2 && LeavesAt(Moment::MidStream, 0)) {
        return;
    }
    if (m_stream.size() == m_expected) {
        EndStream(now);
    }
}

// Judges the complete stream against the digest's CRC and, if there is an image, against its
// payload. A bad CRC normally ends the run here. A stream with a good CRC but different content is
// still acknowledged and flashed, and fails only in the final verdict.
void BoxModel::EndStream(Clock::time_point now) {
    const std::size_t payloadSize = m_stream.size() - kFillerBytes;
    const std::uint32_t crc = Crc32(m_stream.data(), static_cast<std::uint32_t>(payloadSize));
    char crcText[64];
    std::snprintf(crcText, sizeof crcText, "payload CRC %08X, digest %08X", crc, m_imageCrc);
    m_log("stream: " + std::to_string(m_stream.size()) + " bytes, " + crcText +
          (crc == m_imageCrc ? " (match)" : " (MISMATCH)"));
    m_log("filler bytes: " + Hex(m_stream.data() + payloadSize, kFillerBytes));

    bool contentOk = true;
    const Bytes& image = m_scenario.image;
    if (!image.empty()) {
        const std::size_t headerSize = static_cast<std::size_t>(image[0]) + 1;
        // Limits the comparison to what both sides have, as the digest's range and the image's
        // payload may differ in length. The offset logged below counts from the payload's start;
        // add headerSize for the offset in the file.
        const std::size_t common = std::min(payloadSize, image.size() - headerSize);
        const auto diff =
            std::mismatch(m_stream.begin(), m_stream.begin() + common, image.begin() + headerSize);
        if (diff.first != m_stream.begin() + common) {
            contentOk = false;
            m_log("stream differs from the image at payload offset " +
                  std::to_string(diff.first - m_stream.begin()));
        } else {
            m_log("stream matches the image byte for byte");
        }
    }
    m_streamGood = crc == m_imageCrc && contentOk;
    m_streamText = m_streamGood ? "image received and checked"
                                : (crc != m_imageCrc ? "payload CRC mismatch"
                                                     : "stream differs from the image");
    if (crc != m_imageCrc && !m_scenario.ackBadStream) {
        // The box does not flash what it cannot trust; the PC waits for an acknowledgement in
        // vain and reports the failure.
        m_log("not acknowledging a stream whose CRC does not match the digest");
        Finish(false, m_streamText + "; not acknowledged");
        return;
    }
    m_phase = Phase::Flash;
    // The 2 is the length of the acknowledgement, as Emit will see it.
    m_ackAt = now + m_scenario.ackDelay + DelayOf(Message::Ack, 0, 2);
}

// Sends whatever is due and returns when it wants to be called next, or nothing if no timer runs
// and no silence limit applies. The steps follow the protocol's order, so an acknowledgement with
// no pause after it can be followed by the first report in the same call.
std::optional<Clock::time_point> BoxModel::Tick(Clock::time_point now) {
    if (m_replyAt && now >= *m_replyAt) {
        m_replyAt.reset();
        Emit(Message::Reply, m_replies++, m_reply);
        m_log("search reply: " + Hex(m_reply.data(), m_reply.size()));
        if (m_scenario.endOnRefusal && m_scenario.searchReply == SearchReply::VersionError) {
            Finish(false, "refused the update (version error)");
        }
        // The phase is checked because a refusal may just have finished the run, and because a
        // repeated reply is sent during Digest, where clearing the window would lose a partly
        // received digest.
        if (m_replyEndsSearch && m_phase == Phase::Search) {
            m_phase = Phase::Digest;
            m_window.clear();
            m_ignoredBeforeDigest = 0;
            m_lastActivity = now;
        }
    }
    if (m_echoAt && now >= *m_echoAt) {
        m_echoAt.reset();
        Emit(Message::Echo, 0, m_echo);
        m_log("digest echoed");
        m_lastActivity = now;
    }
    // LeavesAt stands last because it can end the run: it must be asked only once the
    // acknowledgement is really due. When it returns true, Finish has already cleared the timers.
    if (m_ackAt && now >= *m_ackAt && !LeavesAt(Moment::Ack, 0)) {
        m_ackAt.reset();
        switch (m_scenario.ack) {
        case Ack::Cc01:
            Emit(Message::Ack, 0, {0xCC, 0x01});
            m_log("acknowledged: CC 01");
            // Set even when the progress list is empty; the report step then sends nothing and
            // finishes the run as not completed.
            m_reportAt = now + PauseBefore(0) + DelayOf(Message::Report, 0, 2);
            break;
        case Ack::Reversed:
            m_send({0x01, 0xCC});
            m_log("acknowledged the wrong way round: 01 CC");
            Finish(false, m_streamText + "; no proper acknowledgement sent");
            break;
        case Ack::None:
            m_log("not acknowledging");
            Finish(false, m_streamText + "; no acknowledgement sent");
            break;
        }
    }
    if (m_reportAt && now >= *m_reportAt && !LeavesAt(Moment::Report, m_nextReport)) {
        if (m_nextReport < m_scenario.progress.size()) {
            const int value = m_scenario.progress[m_nextReport];
            Emit(Message::Report, m_nextReport++,
                 {kReportMarker, static_cast<std::uint8_t>(value)});
            m_log("flash progress " + std::to_string(value) + "%");
        }
        if (m_nextReport < m_scenario.progress.size()) {
            m_reportAt =
                now + PauseBefore(m_nextReport) + DelayOf(Message::Report, m_nextReport, 2);
        } else {
            m_reportAt.reset();
            // Only the last value decides, and 99 is enough. With 50 and 100 the second report
            // finishes the run as completed; with 100 and 50 it fails. The stream must have been
            // good as well.
            const int last = m_scenario.progress.empty() ? 0 : m_scenario.progress.back();
            if (m_ignoredAfterStream > 0) {
                m_log(std::to_string(m_ignoredAfterStream) + " bytes after the stream ignored");
            }
            Finish(m_streamGood && last >= 99,
                   m_streamText + (last >= 99 ? "; completion reported" : "; flash not completed"));
        }
    }
    // The limit does not strike while a reply or an echo is pending, because then the PC is
    // waiting for the box. Sending either one starts the wait anew.
    if ((m_phase == Phase::Digest || m_phase == Phase::Stream) && !m_replyAt && !m_echoAt &&
        now - m_lastActivity >= kPcSilenceLimit) {
        Finish(false, SilenceCause());
    }

    std::optional<Clock::time_point> next;
    for (const auto& at : {m_replyAt, m_echoAt, m_ackAt, m_reportAt}) {
        if (at && (!next || *at < *next)) {
            next = at;
        }
    }
    if (m_phase == Phase::Digest || m_phase == Phase::Stream) {
        const auto silenceEnds = m_lastActivity + kPcSilenceLimit;
        if (!next || silenceEnds < *next) {
            next = silenceEnds;
        }
    }
    return next;
}

// Meaningful only in the Digest and Stream phases. An empty stream is put down to the echo the
// scenario chose; one that has begun is reported with its byte count.
std::string BoxModel::SilenceCause() const {
    if (m_phase == Phase::Digest) {
        return "the PC sent no digest after the search reply";
    }
    if (m_stream.empty()) {
        switch (m_scenario.echo) {
        case Echo::Wrong:
            return "the PC gave up after a wrong echo";
        case Echo::None:
            return "the PC gave up: the digest was not echoed";
        case Echo::Exact:
            break;
        }
        return "the PC sent no stream after the digest's echo";
    }
    return "the PC stopped sending: stream incomplete, " + std::to_string(m_stream.size()) +
           " of " + std::to_string(m_expected) + " bytes";
}

// A report uses the general interval if it has no pause of its own, whether its entry is empty or
// the list is too short.
std::chrono::milliseconds BoxModel::PauseBefore(std::size_t report) const {
    const auto& pauses = m_scenario.progressPause;
    return report < pauses.size() && pauses[report] ? *pauses[report] : m_scenario.progressInterval;
}

void BoxModel::Emit(Message kind, std::size_t index, const Bytes& bytes) {
    if (!m_chaos) {
        m_send(bytes);
        return;
    }
    const Damage damage = m_chaos->For(kind, index, bytes.size());
    m_chaos->Note(damage);
    // Delays are left out here since DelayOf logged them when the message was scheduled.
    if (damage.fault != Fault::None && damage.fault != Fault::Delay &&
        damage.fault != Fault::Stall) {
        // Indexed by the numeric value of Message, so the order must follow that enumeration.
        static constexpr const char* kNames[] = {"search reply", "echo", "acknowledgement",
                                                 "report"};
        m_log(std::string("chaos: ") + kNames[static_cast<int>(kind)] + " " +
              std::to_string(index) + " " + Chaos::Name(damage.fault));
    }
    const Bytes out = Chaos::Apply(damage, bytes);
    // Damage can leave nothing of the message, and then nothing is sent.
    if (!out.empty()) {
        m_send(out);
    }
}

// Gives the extra wait to add when a message is scheduled. Other kinds of damage yield zero here
// and are dealt with by Emit when the message goes out.
std::chrono::milliseconds BoxModel::DelayOf(Message kind, std::size_t index, std::size_t size) {
    if (!m_chaos) {
        return std::chrono::milliseconds(0);
    }
    const Damage damage = m_chaos->For(kind, index, size);
    if (damage.fault != Fault::Delay && damage.fault != Fault::Stall) {
        return std::chrono::milliseconds(0);
    }
    m_chaos->Note(damage);
    m_log(std::string("chaos: ") + (damage.fault == Fault::Stall ? "stalling " : "delaying ") +
          std::to_string(damage.delay.count()) + " ms");
    return damage.delay;
}

// Asks whether the box drops off the line at this point and, if so, ends the run. Callers must
// stop on true, as the phase is then Done and the timers are gone. An unplugging set in the
// scenario takes precedence over chaos.
bool BoxModel::LeavesAt(Moment moment, std::size_t index) {
    if (m_phase == Phase::Done) {
        return false;
    }
    // A flash phase is under way once the first report has gone out.
    const bool unplugged =
        m_scenario.unplugAt == moment && (moment != Moment::Report || index == 1);
    const Leave leave = unplugged ? Leave::HangUp
                        : m_chaos ? m_chaos->At(moment, index)
                                  : Leave::Stay;
    if (leave == Leave::Stay) {
        return false;
    }
    if (m_chaos) {
        m_chaos->NoteLeave();
    }
    m_left = leave;
    Finish(false, unplugged                ? "the box was unplugged"
                  : leave == Leave::HangUp ? "chaos: the box hung up the line"
                                           : "chaos: the box vanished from the line");
    return true;
}

// Clearing every timer keeps Tick from sending anything after the verdict. Bytes that still arrive
// are only counted.
void BoxModel::Finish(bool ok, const std::string& text) {
    m_phase = Phase::Done;
    m_replyAt.reset();
    m_echoAt.reset();
    m_ackAt.reset();
    m_reportAt.reset();
    m_verdict = Verdict{ok, text};
    m_log(std::string("verdict: ") + (ok ? "OK, " : "FAILED, ") + text);
}

// Reads percentages separated by commas, each with an optional pause in milliseconds before that
// report. "10,50:2000,100" gives 10, 50 and 100, with a pause of 2000 ms before the second. The
// scenario is written only after the whole text has been accepted, so a failure leaves it as it
// was.
bool ParseProgressList(const std::string& text, Scenario& scenario) {
    const auto number = [](const std::string& item, long limit, long& out) {
        // Seven digits at most keep std::stol from overflowing, and the digit check rules out
        // signs and spaces, so it cannot throw.
        if (item.empty() || item.size() > 7 ||
            item.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        out = std::stol(item);
        return out <= limit;
    };
    std::vector<int> values;
    std::vector<std::optional<std::chrono::milliseconds>> pauses;
    std::size_t pos = 0;
    // With <= an empty text or a trailing comma still yields one last, empty item, which number
    // rejects. After a proper last item pos is one past the size and the loop ends.
    while (pos <= text.size()) {
        const std::size_t comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        const std::size_t colon = item.find(':');
        long value = 0;
        long pause = 0;
        // A value has to fit the single byte it is sent in. Without a colon, substr receives npos
        // and returns the whole item.
        if (!number(item.substr(0, colon), 255, value) ||
            (colon != std::string::npos && !number(item.substr(colon + 1), 3600000, pause))) {
            return false;
        }
        values.push_back(static_cast<int>(value));
        pauses.push_back(colon == std::string::npos
                             ? std::nullopt
                             : std::optional<std::chrono::milliseconds>(pause));
        pos = comma + 1;
    }
    scenario.progress = values;
    scenario.progressPause = pauses;
    return true;
}

// Builds an image that agrees with the checks above: identification, range and payload CRC lie at
// the offsets FeedDigest and IsRequestForUs compare. The same size always gives the same file.
Bytes SampleImage(std::size_t payloadBytes) {
    constexpr std::size_t kHeaderLast = 28;
    Bytes file(kHeaderLast + 1, 0);
    file[0] = kHeaderLast;
    for (std::uint8_t i = 1; i <= 7; ++i) {
        file[i] = i; // target identification 01 .. 07
    }
    const auto put32 = [&file](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        }
    };
    const std::uint32_t start = 0x00100000;
    put32(9, start);
    put32(13, start + static_cast<std::uint32_t>(payloadBytes));
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < payloadBytes; ++i) {
        x = x * 1103515245u + 12345u;
        // The higher bits are taken because the lowest bits of such a generator repeat after very
        // few steps.
        file.push_back(static_cast<std::uint8_t>(x >> 16));
    }
    put32(19, Crc32(file.data() + kHeaderLast + 1, static_cast<std::uint32_t>(payloadBytes)));
    // Must come last: this CRC covers header bytes 0 to 23, which include the payload CRC written
    // just before. It is stored in the header's final four bytes, 25 to 28.
    put32(kHeaderLast - 3, Crc32(file.data(), kHeaderLast - 4));
    return file;
}

} // namespace emulator
