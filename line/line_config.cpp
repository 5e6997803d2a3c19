// The line's INI file, read line by line: INI sections named by the stations cannot be told from
// options, so the file has a reader of its own that knows every key.
#include "line_config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace line {

namespace {

// Turns the text of the configuration file into a `CLineConfig`, stopping at the first fault with
// a reason. `LoadLineConfig` reads the file and hands it to `ParseLineConfig`, which passes each
// line that is neither blank nor a comment to `ReadLine`; from there it goes to the section or the
// key reader. A `CConfigReader` remembers the current section and the names already seen, so a
// key's meaning depends on the header above it. What can only be judged at the end, such as a
// station without an address, is left to `CheckStations`.
constexpr std::size_t kMaxConfig = 1048576; // bytes: a line of stations is far smaller
// The messages in `ReadSectionHeader` and `ReadLineKey` spell out this limit and the two below as
// plain text, so they have to change together.
constexpr std::size_t kMaxStations = 200;
constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxTitle = 100;

// Strips "\r" as well, so a file with Windows line ends reads the same. For "  a b " `begin` is 2
// and the last kept character is at 4, so 4 - 2 + 1 = 3 characters stay: "a b".
std::string Trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
        return std::string();
    }
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// A tab counts as a control character, so one in the middle of a line is refused. Bytes from 0x80
// up pass, which lets UTF-8 titles through; without the cast they could be negative and fall below
// 0x20.
bool HasControlCharacters(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Station names go into tiles, links' titles and queries as parameters: letters, digits and
// ". _ -" only.
bool IsStationName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxName &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                      c == '-';
           });
}

bool ParsePort(const std::string& text, int& port) {
    // At most five digits reach `stoi`, so it can neither throw nor overflow; "99999" is then
    // refused by the range, "00080" is port 80.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        return false;
    }
    port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

bool IsHostName(const std::string& host) {
    return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
}

// "HH:MM, HH:MM, ..." into minutes after midnight, sorted, each once.
bool ParseShifts(const std::string& text, std::vector<int>& starts, std::string& reason) {
    // Drops the default shifts, so the file's list replaces them and is not added to them.
    starts.clear();
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        item = Trim(item);
        int h = 0;
        int m = 0;
        int used = 0;
        // `sscanf` alone would take a blank or a sign before a number, hence the digit checks at 0
        // and 3. The length and `used` make sure that nothing follows the minutes. "06:00" passes
        // and gives 6 * 60 + 0 = 360; "6:00" is too short.
        if (item.size() != 5 || std::sscanf(item.c_str(), "%2d:%2d%n", &h, &m, &used) != 2 ||
            used != 5 || !std::isdigit(static_cast<unsigned char>(item[0])) ||
            !std::isdigit(static_cast<unsigned char>(item[3])) || h > 23 || m > 59) {
            reason = "shifts are start times HH:MM separated by commas, not \"" + item + "\"";
            return false;
        }
        starts.push_back(h * 60 + m);
    }
    std::sort(starts.begin(), starts.end());
    // Equal times are neighbours once sorted, so comparing neighbours finds each repeat. The list
    // is empty when the value was empty.
    if (starts.empty() || std::adjacent_find(starts.begin(), starts.end()) != starts.end()) {
        reason = starts.empty() ? "shifts needs at least one start time"
                                : "a shift start is given twice";
        return false;
    }
    return true;
}

} // namespace

bool ParseHttpAddress(const std::string& text, CHttpAddress& address, std::string& reason) {
    const std::string scheme = "http://";
    if (text.compare(0, 8, "https://") == 0) {
        reason = "the line follows stations and Prometheus over http:// only, not https://";
        return false;
    }
    if (text.compare(0, scheme.size(), scheme) != 0) {
        reason = "an address starts with http://";
        return false;
    }
    std::string rest = text.substr(scheme.size());
    // One closing slash is allowed and taken off; a second one stays and is refused as a path just
    // below.
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (rest.find_first_of("/?#@ \\") != std::string::npos || HasControlCharacters(rest)) {
        reason = "an address is http://HOST[:PORT]/ without a user, path or query";
        return false;
    }
    std::string host;
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            reason = "an IPv6 address misses its ]";
            return false;
        }
        // The brackets stay out of `host`; `HostHeader` in the HTTP client puts them back.
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                reason = "only :PORT may follow the host";
                return false;
            }
            portText = after.substr(1);
            if (portText.empty()) {
                reason = "the port is missing after the colon";
                return false;
            }
        }
        if (host.empty() ||
            host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            reason = "not an IPv6 address: " + host;
            return false;
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets does not get through:
        // "::1" leaves an empty host.
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) {
                reason = "the port is missing after the colon";
                return false;
            }
        }
        if (!IsHostName(host)) {
            reason = host.empty() ? "the host is missing" : "not a host name: " + host;
            return false;
        }
    }
    int port = 80;
    if (!portText.empty() && !ParsePort(portText, port)) {
        reason = "not a port: " + portText;
        return false;
    }
    address.host = host;
    address.port = port;
    address.text = text.back() == '/' ? text : text + "/";
    return true;
}

namespace {

enum class Section { None, Line, Database, Station };

// What the reader carries from one line of the file to the next.
struct CConfigReader {
    // Keeps a reference to the caller's configuration and fills it in place, so a failed parse
    // leaves it partly filled.
    explicit CConfigReader(CLineConfig& target) : config(target) {}

    CLineConfig& config;
    Section section = Section::None;
    std::set<std::string> sectionsSeen;
    std::set<std::string> keysSeen; // in the current section
    std::set<std::string> stationNames;
};

// Each step below answers false with what is wrong in `what`; the caller names the line.
bool ReadSectionHeader(const std::string& line, CConfigReader& reader, std::string& what) {
    // The caller has seen a leading "[", and a lone "[" fails this test, so the line has at least
    // two characters when `substr` takes them off.
    if (line.back() != ']') {
        what = "a section's name ends with ]";
        return false;
    }
    const std::string name = Trim(line.substr(1, line.size() - 2));
    // Keys are unique within a section, not within the file: each station may have its own url.
    reader.keysSeen.clear();
    if (name == "line" || name == "database") {
        if (!reader.sectionsSeen.insert(name).second) {
            what = "the section [" + name + "] is given twice";
            return false;
        }
        reader.section = name == "line" ? Section::Line : Section::Database;
        return true;
    }
    // "[station A1]" gives the name "station A1", and what follows its first 8 characters is the
    // station, "A1".
    if (name.compare(0, 8, "station ") == 0) {
        const std::string station = Trim(name.substr(8));
        if (!IsStationName(station)) {
            what = "a station's name has 1 to 64 letters, digits, '.', '_' or '-', "
                   "not \"" +
                   station + "\"";
            return false;
        }
        if (!reader.stationNames.insert(station).second) {
            what = "the station " + station + " is given twice";
            return false;
        }
        if (reader.config.stations.size() == kMaxStations) {
            what = "more than 200 stations";
            return false;
        }
        // The new entry is the last one, and `ReadKeyValue` relies on that: keys go to
        // `stations.back()` until the next header.
        reader.config.stations.push_back(CStationEntry{station, CHttpAddress(), std::string()});
        reader.section = Section::Station;
        return true;
    }
    what = "unknown section [" + name + "] (known: [line], [database], [station NAME])";
    return false;
}

bool ReadLineKey(const std::string& key, const std::string& value, CLineConfig& config,
                 std::string& what) {
    std::string why;
    if (key == "title") {
        if (value.empty() || value.size() > kMaxTitle) {
            what = "title has 1 to 100 characters";
            return false;
        }
        config.title = value;
    } else if (key == "prometheus") {
        if (!ParseHttpAddress(value, config.prometheus, why)) {
            what = "prometheus: " + why;
            return false;
        }
        config.hasPrometheus = true;
    } else if (key == "shifts") {
        if (!ParseShifts(value, config.shiftStarts, why)) {
            what = why;
            return false;
        }
    } else {
        what = "unknown key " + key + " in [line] (known: title, prometheus, shifts)";
        return false;
    }
    return true;
}

// Only an empty uri is refused here; its form is checked by `CLineService::Start`.
bool ReadDatabaseKey(const std::string& key, const std::string& value, CLineConfig& config,
                     std::string& what) {
    if (key != "uri") {
        what = "unknown key " + key + " in [database] (known: uri)";
        return false;
    }
    if (value.empty()) {
        what = "uri is empty";
        return false;
    }
    config.databaseUri = value;
    return true;
}

bool ReadStationKey(const std::string& key, const std::string& value, CStationEntry& station,
                    std::string& what) {
    std::string why;
    if (key == "url") {
        if (!ParseHttpAddress(value, station.address, why)) {
            what = "url: " + why;
            return false;
        }
    } else if (key == "token_file") {
        if (value.empty()) {
            what = "token_file is empty";
            return false;
        }
        station.tokenFile = value;
    } else {
        what = "unknown key " + key + " in [station " + station.name + "] (known: url, token_file)";
        return false;
    }
    return true;
}

bool ReadKeyValue(const std::string& line, CConfigReader& reader, std::string& what) {
    // The first "=" splits the line, so a value may contain more of them, as a database uri with
    // parameters does. A "#" after the value does not start a comment but belongs to the value.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
        what = "expected KEY = VALUE";
        return false;
    }
    const std::string key = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    if (reader.section == Section::None) {
        what = key + " is outside any section";
        return false;
    }
    if (!reader.keysSeen.insert(key).second) {
        what = key + " is given twice";
        return false;
    }
    switch (reader.section) {
    case Section::Line:
        return ReadLineKey(key, value, reader.config, what);
    case Section::Database:
        return ReadDatabaseKey(key, value, reader.config, what);
    case Section::Station:
        return ReadStationKey(key, value, reader.config.stations.back(), what);
    case Section::None:
        break;
    }
    return true;
}

// `line` must not be empty, since its first character is looked at; `ParseLineConfig` skips blank
// lines before calling.
bool ReadLine(const std::string& line, CConfigReader& reader, std::string& what) {
    if (HasControlCharacters(line)) {
        what = "control characters";
        return false;
    }
    return line[0] == '[' ? ReadSectionHeader(line, reader, what)
                          : ReadKeyValue(line, reader, what);
}

// A file can be well formed line by line and still follow nothing.
bool CheckStations(const CLineConfig& config, std::string& reason) {
    if (config.stations.empty()) {
        reason = "no [station NAME] section";
        return false;
    }
    for (const CStationEntry& station : config.stations) {
        // An empty host means that no url was read, as `ParseHttpAddress` accepts no address
        // without a host.
        if (station.address.host.empty()) {
            reason = "the station " + station.name + " has no url";
            return false;
        }
    }
    return true;
}

} // namespace

bool ParseLineConfig(const std::string& text, CLineConfig& config, std::string& reason) {
    // Starts from the defaults, so nothing from an earlier parse remains and keys missing in the
    // file keep their default values.
    config = CLineConfig();
    CConfigReader reader(config);
    std::istringstream in(text);
    int number = 0;
    for (std::string raw; std::getline(in, raw);) {
        // Counted before blank lines and comments are skipped, so the number in the message is the
        // one an editor shows.
        ++number;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        std::string what;
        if (!ReadLine(line, reader, what)) {
            reason = "line " + std::to_string(number) + ": " + what;
            return false;
        }
    }
    return CheckStations(config, reason);
}

bool LoadLineConfig(const std::string& path, CLineConfig& config, std::string& reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = "cannot read " + path;
        return false;
    }
    // One byte more than allowed is asked for: a file of exactly 1048576 bytes passes, while a
    // larger one fills the extra byte and is refused without being read whole.
    std::string text(kMaxConfig + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    // A shorter file ends the read early, which is no error here; `gcount` tells how much of the
    // buffer is real.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxConfig) {
        reason = path + " is larger than 1 MiB";
        return false;
    }
    if (!ParseLineConfig(text, config, reason)) {
        reason = path + ": " + reason;
        return false;
    }
    return true;
}

} // namespace line
