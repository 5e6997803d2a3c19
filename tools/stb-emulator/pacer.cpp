// The line rate imposed on the PC's bytes.
#include "pacer.h"

#include <algorithm>
#include <thread>

namespace emulator {

std::size_t Pacer::Take() {
    if (!m_enabled) {
        return kReadChunk;
    }
    auto now = Clock::now();
    if (!m_busy) {
        m_busy = true;
        // Back-dating by one byte time makes the byte that was just seen count as arrived.
        m_start = now - ByteTimes(1);
        m_taken = 0;
    }
    // With 64 bytes taken, this sleeps until byte 96 is due, 96 byte times after the start.
    if (Arrived(now) < m_taken + kBatch) {
        std::this_thread::sleep_until(m_start + ByteTimes(m_taken + kBatch));
        now = Clock::now();
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(Arrived(now) - m_taken, kReadChunk));
}

void Pacer::Took(std::size_t n, std::size_t wanted) {
    m_taken += n;
    // A short read ends the burst, so the next Take restarts the clock; otherwise the idle time
    // would count as arrived bytes.
    if (n < wanted) {
        m_busy = false;
    }
}

Clock::duration Pacer::ByteTimes(std::uint64_t n) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / kLineBytesPerSecond));
}

std::uint64_t Pacer::Arrived(Clock::time_point now) const {
    return static_cast<std::uint64_t>(std::chrono::duration<double>(now - m_start).count() *
                                      kLineBytesPerSecond);
}

} // namespace emulator
