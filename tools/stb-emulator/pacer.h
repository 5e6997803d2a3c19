// The line rate of a real serial line, imposed on the PC's bytes as the box takes them.
#pragma once

#include "box_model.h"
#include "line_settings.h"

#include <cstddef>
#include <cstdint>

namespace emulator {

constexpr double kLineBytesPerSecond = line::kBytesPerSecond;
// The most the box takes from the line in one read.
constexpr std::size_t kReadChunk = 65536;

// Lets the PC's bytes in no faster than the line could carry them. A burst starts when a byte is
// seen on an idle line; from then on byte k counts as arrived k byte times later.
class Pacer {
public:
    explicit Pacer(bool enabled) : m_enabled(enabled) {}
    // How many bytes may be taken now; waits (briefly) so that they come in small batches.
    std::size_t Take();
    // n bytes taken of the `wanted`; fewer means the PC had no more queued: the line went idle.
    void Took(std::size_t n, std::size_t wanted);

private:
    static constexpr std::uint64_t kBatch = 32; // about 2.8 ms of line time
    static Clock::duration ByteTimes(std::uint64_t n);
    std::uint64_t Arrived(Clock::time_point now) const;

    bool m_enabled;
    bool m_busy = false;
    Clock::time_point m_start{};
    std::uint64_t m_taken = 0;
};

} // namespace emulator
