// The line's configuration: the stations it follows, the records database its yield comes from,
// where Prometheus answers, and when shifts begin. An INI file: one [station NAME] section a
// station, [database] and [line].
#pragma once

#include <string>
#include <vector>

namespace line {

// An address of the form http://HOST[:PORT][/]: a station or Prometheus, never more than that.
struct CHttpAddress {
    std::string host; // a name, an IPv4 address or an IPv6 address without its brackets
    int port = 80;
    std::string text; // as given, with its closing slash: the link to the station's own page
};

struct CStationEntry {
    std::string name;
    CHttpAddress address;
    std::string tokenFile; // empty: the station asks for no token
};

struct CLineConfig {
    std::string title = "Line";
    std::vector<CStationEntry> stations;
    std::string databaseUri;    // empty: no yield from a database
    bool hasPrometheus = false; // the alerts come from there
    CHttpAddress prometheus;
    std::vector<int> shiftStarts = {360, 840, 1320}; // minutes after local midnight, sorted
};

// "http://HOST[:PORT][/]" into its parts; false with the reason for anything else (another
// scheme, a user, a path, a query).
bool ParseHttpAddress(const std::string& text, CHttpAddress& address, std::string& reason);

// The configuration from an INI text; false with "line N: what is wrong" for the first fault:
// an unknown section or key, a key given twice, a station named twice, a bad address or time.
bool ParseLineConfig(const std::string& text, CLineConfig& config, std::string& reason);

// The file read and parsed; the reason names the file.
bool LoadLineConfig(const std::string& path, CLineConfig& config, std::string& reason);

} // namespace line
