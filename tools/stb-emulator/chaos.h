// A hostile box: from a seed, each box of a run damages its own side of the line (its search
// replies, digest echo, acknowledgement and flash reports), delays them, or leaves the line. Every
// decision is a pure function of the seed, the box's number and the message, so a run can be
// replayed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emulator {

struct ChaosSettings {
    std::uint64_t seed = 0;
    double rate = 0.15; // chance that a message (or a box) is hit
    long long box = 1;  // the box's number in a series
};

enum class Message { Reply, Echo, Ack, Report };

enum class Fault {
    None,
    Drop,       // the whole message is lost
    DropMarker, // its first byte is lost
    FlipBit,    // one bit of one byte flips
    Insert,     // a NUL byte appears inside it
    Delay,      // it goes out late, within what the PC waits for
    Stall,      // it goes out far later than the PC waits for
};

struct Damage {
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{0};
    std::size_t at = 0;    // byte whose bit flips, or where the NUL goes
    std::uint8_t mask = 0; // the bit that flips
};

// Moments at which a box may leave the line, in the order an update reaches them.
enum class Moment { Request, Digest, MidStream, Ack, Report };
enum class Leave { Stay, HangUp, Vanish };

class Chaos {
public:
    explicit Chaos(const ChaosSettings& settings);

    // What happens to the index-th message of this kind (a report's index is its position in the
    // progress list). A message of `size` bytes.
    Damage For(Message kind, std::size_t index, std::size_t size) const;
    // The message as it goes onto the line.
    static std::vector<std::uint8_t> Apply(const Damage& damage, std::vector<std::uint8_t> bytes);
    // Whether the box leaves the line at this moment (index: the report's, else 0).
    Leave At(Moment moment, std::size_t index) const;

    // Remembers what was done, for the verdict: a box that only delayed within the PC's waits
    // has spoken intact.
    void Note(const Damage& damage);
    void NoteLeave() { m_intact = false; }
    bool Intact() const { return m_intact; }

    static const char* Name(Fault fault);

private:
    std::uint64_t Draw(std::uint64_t a, std::uint64_t b, std::uint64_t c) const;
    double Chance(std::uint64_t a, std::uint64_t b, std::uint64_t c) const;

    ChaosSettings m_settings;
    bool m_intact = true;
};

} // namespace emulator
