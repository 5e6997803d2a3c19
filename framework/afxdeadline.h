// CDeadline: the end of a wait on a monotonic clock. Every wait of the system (pauses, read and
// flash limits, the station's retries) counts down on one of these, never on the wall clock,
// which jumps when the time of day is set.
#pragma once

#include <algorithm>
#include <chrono>

template <class Clock> class CBasicDeadline {
public:
    using duration = typename Clock::duration;
    using time_point = typename Clock::time_point;

    // A deadline `limit` from now.
    template <class Rep, class Period>
    explicit CBasicDeadline(std::chrono::duration<Rep, Period> limit)
        : m_at(Clock::now() + std::chrono::duration_cast<duration>(limit)) {}

    // Starts the same kind of wait over, `limit` from now.
    template <class Rep, class Period> void Restart(std::chrono::duration<Rep, Period> limit) {
        m_at = Clock::now() + std::chrono::duration_cast<duration>(limit);
    }

    bool Expired() const { return Clock::now() >= m_at; }
    // What is left of the wait; zero once it has expired, never negative.
    duration Remaining() const { return std::max(m_at - Clock::now(), duration::zero()); }
    time_point At() const { return m_at; }

private:
    time_point m_at;
};

using CDeadline = CBasicDeadline<std::chrono::steady_clock>;
