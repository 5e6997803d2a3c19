// CRunControl: the one place where the window and its worker synchronise.
#include "afxrun.h"

// Keeps two flags under one mutex: Begin and End bracket a run, RequestStop marks it, and
// WaitEnded, which the destructor relies on, sleeps until End clears the running flag.
CRunControl::~CRunControl() {
    WaitEnded();
}

bool CRunControl::Begin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bRunning) {
        return false;
    }
    m_bRunning = true;
    // A stop asked of the previous run must not end this one.
    m_bStop = false;
    return true;
}

void CRunControl::End() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bRunning = false;
    // Notified with the mutex still held, so a destructor waiting in WaitEnded cannot free the
    // condition variable during this call.
    m_changed.notify_all();
}

bool CRunControl::IsRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bRunning;
}

void CRunControl::RequestStop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bRunning) {
        m_bStop = true;
        m_changed.notify_all();
    }
}

bool CRunControl::StopRequested() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStop;
}

void CRunControl::WaitEnded() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_bRunning; });
}
