// What the station needs from the operating system beyond the framework: the host's name, UTC
// calendar time and the platform's port help.
#pragma once

#include <ctime>
#include <string>

namespace station {

// The computer's name; empty when unknown.
std::string HostName();

// The UTC calendar time of `t`.
std::tm UtcCalendar(std::time_t t);

// The port names the help text describes, as they hold on this platform.
const char* PortHelp();

} // namespace station
