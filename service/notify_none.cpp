// No service manager to tell (Windows: the service host is another matter).
#include "service_notify.h"

namespace service {

void NotifyReady(const std::string&) {}

void NotifyStatus(const std::string&) {}

void NotifyStopping() {}

std::chrono::milliseconds WatchdogInterval() {
    return std::chrono::milliseconds(0);
}

void NotifyWatchdog() {}

} // namespace service
