// sd_notify(3) from libsystemd: READY, STATUS, WATCHDOG and STOPPING on $NOTIFY_SOCKET.
#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace service {

// Both lines go in one message, so the service manager has the status text as soon as it sees the
// service ready.
void NotifyReady(const std::string& status) {
    sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
}

void NotifyStatus(const std::string& status) {
    sd_notifyf(0, "STATUS=%s", status.c_str());
}

void NotifyStopping() {
    sd_notify(0, "STOPPING=1");
}

std::chrono::milliseconds WatchdogInterval() {
    std::uint64_t usec = 0;
    // An error, no watchdog and a limit of zero all come out as 0, meaning no pings are wanted.
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) {
        return std::chrono::milliseconds(0);
    }
    // Microseconds to milliseconds, and half of that: a limit of 30000000 gives 15000 ms, which
    // leaves room for a late ping.
    return std::chrono::milliseconds(usec / 2000);
}

void NotifyWatchdog() {
    sd_notify(0, "WATCHDOG=1");
}

} // namespace service
