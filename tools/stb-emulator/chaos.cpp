// The hostile box's decisions. Damage is chosen so that it never forges a better answer than the
// box gave: only a message's first byte (its marker) is flipped or dropped where the PC reads
// two-byte messages, and what appears inside a message is a NUL, which is neither a marker nor a
// completion value. A damaged line may make the PC fail an update the box completed; it must
// never make it report success for one the box did not.
#include "chaos.h"

#include <algorithm>

namespace emulator {

namespace {

using std::chrono::milliseconds;

// Longest delay a message may have and still arrive while the PC waits for it, with room to
// spare, and the span of a stall that outlasts the PC's wait.
struct Timing {
    milliseconds delayMax;
    milliseconds stallMin;
    milliseconds stallSpan;
};
constexpr Timing kReplyTiming{milliseconds(100), milliseconds(1000), milliseconds(2000)};
constexpr Timing kEchoTiming{milliseconds(1000), milliseconds(18000), milliseconds(4000)};
constexpr Timing kAckTiming{milliseconds(2000), milliseconds(13000), milliseconds(3000)};
constexpr Timing kReportTiming{milliseconds(4000), milliseconds(125000), milliseconds(10000)};

// Of the faults that hit a message, one in kFaultKinds is each kind below; a report stalls past
// the PC's two-minute wait only one time in kReportStallOdds, so that runs stay short.
constexpr std::uint64_t kFaultKinds = 7;
constexpr std::uint64_t kReportStallOdds = 6;
// Moments at which a box may leave: request, digest, mid-stream, acknowledgement, ten reports.
constexpr std::uint64_t kMoments = 14;
constexpr std::uint8_t kRefusal = 0xCC; // the version error's answer code

std::uint64_t SplitMix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

const Timing& TimingOf(Message kind) {
    switch (kind) {
    case Message::Reply:
        return kReplyTiming;
    case Message::Echo:
        return kEchoTiming;
    case Message::Ack:
        return kAckTiming;
    case Message::Report:
        break;
    }
    return kReportTiming;
}

milliseconds Within(std::uint64_t draw, milliseconds from, milliseconds span) {
    return from + milliseconds(
                      static_cast<long long>(draw % static_cast<std::uint64_t>(span.count() + 1)));
}

} // namespace

Chaos::Chaos(const ChaosSettings& settings) : m_settings(settings) {}

std::uint64_t Chaos::Draw(std::uint64_t a, std::uint64_t b, std::uint64_t c) const {
    std::uint64_t x = SplitMix(m_settings.seed);
    x = SplitMix(x ^ static_cast<std::uint64_t>(m_settings.box));
    x = SplitMix(x ^ a);
    x = SplitMix(x ^ b);
    return SplitMix(x ^ c);
}

double Chaos::Chance(std::uint64_t a, std::uint64_t b, std::uint64_t c) const {
    return static_cast<double>(Draw(a, b, c) >> 11) / 9007199254740992.0; // 2^53
}

Damage Chaos::For(Message kind, std::size_t index, std::size_t size) const {
    const auto k = static_cast<std::uint64_t>(kind) + 1;
    Damage d;
    if (size == 0 || Chance(k, index, 1) >= m_settings.rate) {
        return d;
    }
    const Timing& timing = TimingOf(kind);
    const std::uint64_t pick = Draw(k, index, 2);
    const std::uint64_t where = Draw(k, index, 3);
    const std::uint64_t how = Draw(k, index, 4);
    // Two-byte messages are only ever damaged in their marker (see above).
    const bool markerOnly = kind == Message::Ack || kind == Message::Report;
    switch (pick % kFaultKinds) {
    case 0:
        d.fault = Fault::Drop;
        break;
    case 1:
        d.fault = Fault::DropMarker;
        break;
    case 2:
        d.fault = Fault::FlipBit;
        d.at = markerOnly ? 0 : static_cast<std::size_t>(where % size);
        d.mask = static_cast<std::uint8_t>(1u << (how % 8));
        break;
    case 3:
        d.fault = Fault::Insert;
        d.at = static_cast<std::size_t>(where % (size + 1));
        break;
    case 4:
    case 5:
        d.fault = Fault::Delay;
        d.delay = Within(how, milliseconds(0), timing.delayMax);
        break;
    default:
        if (kind == Message::Report && how % kReportStallOdds != 0) {
            d.fault = Fault::Delay;
            d.delay = Within(how / kReportStallOdds, milliseconds(0), timing.delayMax);
        } else {
            d.fault = Fault::Stall;
            d.delay = Within(how, timing.stallMin, timing.stallSpan);
        }
        break;
    }
    return d;
}

std::vector<std::uint8_t> Chaos::Apply(const Damage& damage, std::vector<std::uint8_t> bytes) {
    switch (damage.fault) {
    case Fault::Drop:
        bytes.clear();
        break;
    case Fault::DropMarker:
        if (!bytes.empty()) {
            bytes.erase(bytes.begin());
        }
        break;
    case Fault::FlipBit:
        if (damage.at < bytes.size()) {
            bytes[damage.at] = static_cast<std::uint8_t>(bytes[damage.at] ^ damage.mask);
            // 'L' of a search reply is one bit away from the refusal code; a box that said
            // "present" never says "refused" by damage.
            if (bytes[damage.at] == kRefusal) {
                bytes[damage.at] ^= 0x01;
            }
        }
        break;
    case Fault::Insert:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(damage.at, bytes.size())),
                     std::uint8_t{0});
        break;
    case Fault::None:
    case Fault::Delay:
    case Fault::Stall:
        break;
    }
    return bytes;
}

Leave Chaos::At(Moment moment, std::size_t index) const {
    constexpr std::uint64_t kLeave = 99;
    if (Chance(kLeave, 0, 1) >= m_settings.rate / 2) {
        return Leave::Stay;
    }
    const std::uint64_t when = Draw(kLeave, 0, 2) % kMoments;
    const std::uint64_t here =
        moment == Moment::Report ? 4 + index : static_cast<std::uint64_t>(moment);
    if (when != here) {
        return Leave::Stay;
    }
    return Draw(kLeave, 0, 3) % 2 == 0 ? Leave::HangUp : Leave::Vanish;
}

void Chaos::Note(const Damage& damage) {
    if (damage.fault != Fault::None && damage.fault != Fault::Delay) {
        m_intact = false;
    }
}

const char* Chaos::Name(Fault fault) {
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::Drop:
        return "dropped";
    case Fault::DropMarker:
        return "first byte dropped";
    case Fault::FlipBit:
        return "bit flipped";
    case Fault::Insert:
        return "NUL inserted";
    case Fault::Delay:
        return "delayed";
    case Fault::Stall:
        return "stalled";
    }
    return "none";
}

} // namespace emulator
