// Telling the service manager how the station is: ready, its status line, alive (watchdog),
// stopping. Without a service manager (or on Windows) nothing is sent.
#pragma once
#include <chrono>
#include <string>

namespace service {

void NotifyReady(const std::string& status);
void NotifyStatus(const std::string& status);
void NotifyStopping();
// How often to say the program is alive (half the manager's watchdog time); zero: not asked.
std::chrono::milliseconds WatchdogInterval();
void NotifyWatchdog();

} // namespace service
