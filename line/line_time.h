// Times as the line tells them: UTC in ISO 8601, and the starts of this hour and this shift.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace line {

std::string IsoUtc(std::chrono::system_clock::time_point time);
std::string NowIso();
// The start of the local hour that holds `now`.
std::chrono::system_clock::time_point HourStart(std::chrono::system_clock::time_point now);
// The start of the shift that holds `now`: the latest of the shift starts (minutes after local
// midnight, sorted) at or before it, yesterday's last one before today's first.
std::chrono::system_clock::time_point ShiftStart(std::chrono::system_clock::time_point now,
                                                 const std::vector<int>& starts);

} // namespace line
