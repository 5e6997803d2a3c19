// Another program on Linux: advisory locks, as the loader's own open uses them.
#include "other_program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Plays the other program with flock on a descriptor of its own. The hold waits for the lock and
// keeps it until its descriptor closes, while OtherProgramCanTake tries once without waiting.
OtherProgramHold::OtherProgramHold(const std::string& path) {
    m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    m_held = m_fd >= 0 && flock(m_fd, LOCK_EX) == 0;
}

OtherProgramHold::~OtherProgramHold() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool OtherProgramCanTake(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The lock belongs to this open, so a hold elsewhere in the same process also refuses it.
    const bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
}

std::string MakeNonRegularFile(const std::string& folder) {
    const std::string fifo = folder + "/fifo.bin";
    return mkfifo(fifo.c_str(), 0600) == 0 ? fifo : std::string();
}
