// Start/stop bookkeeping of the one worker run a window may have: the window learns whether a
// run is in progress, may ask it to stop, and must not go away under it. The worker's pauses
// wait on it, so that a stop request ends a pause at once.
#pragma once

#include "afxtypes.h"

#include <chrono>

#include <condition_variable>
#include <mutex>

class CRunControl {
public:
    CRunControl() = default;
    CRunControl(const CRunControl&) = delete;
    CRunControl& operator=(const CRunControl&) = delete;
    // Waits for a run that is still in progress: the owner is never destroyed under its worker.
    ~CRunControl();

    // Window side: marks a run as started; false when one is already in progress.
    bool Begin();
    // Worker side, the run's very last touch of its owner: the run has ended.
    void End();
    bool IsRunning() const;
    // Window side: asks the run to stop at its next read, write or pause.
    void RequestStop();
    // Whether a stop was asked of the current run (or, after it ended, of the last one).
    bool StopRequested() const;
    // Worker side: pauses for the given time; false at once when a stop was requested.
    bool Pause(std::chrono::milliseconds duration);
    // Blocks until no run is in progress. Never call it from the thread the worker waits on.
    void WaitEnded();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bRunning = false;
    bool m_bStop = false;
};
