// Local time through the C library's own time zone (TZ), as a supervisor's clock shows it.
#include "line_time.h"

#include <ctime>

namespace line {

namespace {

std::tm Local(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::chrono::system_clock::time_point At(std::tm tm, int minutes) {
    tm.tm_hour = minutes / 60;
    tm.tm_min = minutes % 60;
    tm.tm_sec = 0;
    tm.tm_isdst = -1; // mktime finds whether summer time holds then
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

} // namespace

std::string IsoUtc(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string NowIso() {
    return IsoUtc(std::chrono::system_clock::now());
}

std::chrono::system_clock::time_point HourStart(std::chrono::system_clock::time_point now) {
    const std::tm tm = Local(std::chrono::system_clock::to_time_t(now));
    return At(tm, tm.tm_hour * 60);
}

std::chrono::system_clock::time_point ShiftStart(std::chrono::system_clock::time_point now,
                                                 const std::vector<int>& starts) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const std::tm today = Local(t);
    const int minute = today.tm_hour * 60 + today.tm_min;
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        if (*it <= minute) {
            return At(today, *it);
        }
    }
    // Before today's first shift: yesterday's last one.
    std::tm yesterday = today;
    yesterday.tm_mday -= 1;
    return At(yesterday, starts.back());
}

} // namespace line
