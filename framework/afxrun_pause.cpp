// CRunControl::Pause, the worker's one wait on time. A file of its own, so that the fuzzers
// can link a pause that returns at once in its place.
#include "afxdeadline.h"
#include "afxrun.h"

#include <chrono>

bool CRunControl::Pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const CDeadline deadline{duration};
    m_changed.wait_until(lock, deadline.At(), [this] { return m_bStop; });
    return !m_bStop;
}
