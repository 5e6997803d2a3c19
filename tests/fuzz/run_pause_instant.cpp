// CRunControl::Pause for the fuzzers: a pause returns at once (the replies are all there
// already), and still reports a stop as the real one does.
#include "afxrun.h"

bool CRunControl::Pause(std::chrono::milliseconds) {
    return !StopRequested();
}
