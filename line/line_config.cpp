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

constexpr std::size_t kMaxConfig = 1048576; // bytes: a line of stations is far smaller
constexpr std::size_t kMaxStations = 200;
constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxTitle = 100;

std::string Trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
        return std::string();
    }
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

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
    starts.clear();
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        item = Trim(item);
        int h = 0;
        int m = 0;
        int used = 0;
        if (item.size() != 5 || std::sscanf(item.c_str(), "%2d:%2d%n", &h, &m, &used) != 2 ||
            used != 5 || !std::isdigit(static_cast<unsigned char>(item[0])) ||
            !std::isdigit(static_cast<unsigned char>(item[3])) || h > 23 || m > 59) {
            reason = "shifts are start times HH:MM separated by commas, not \"" + item + "\"";
            return false;
        }
        starts.push_back(h * 60 + m);
    }
    std::sort(starts.begin(), starts.end());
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

bool ParseLineConfig(const std::string& text, CLineConfig& config, std::string& reason) {
    config = CLineConfig();
    enum class Section { None, Line, Database, Station };
    Section section = Section::None;
    std::set<std::string> sectionsSeen;
    std::set<std::string> keysSeen; // in the current section
    std::set<std::string> stationNames;
    std::istringstream in(text);
    int number = 0;
    auto fail = [&](const std::string& what) {
        reason = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    for (std::string raw; std::getline(in, raw);) {
        ++number;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (HasControlCharacters(line)) {
            return fail("control characters");
        }
        if (line[0] == '[') {
            if (line.back() != ']') {
                return fail("a section's name ends with ]");
            }
            const std::string name = Trim(line.substr(1, line.size() - 2));
            keysSeen.clear();
            if (name == "line" || name == "database") {
                if (!sectionsSeen.insert(name).second) {
                    return fail("the section [" + name + "] is given twice");
                }
                section = name == "line" ? Section::Line : Section::Database;
                continue;
            }
            if (name.compare(0, 8, "station ") == 0) {
                const std::string station = Trim(name.substr(8));
                if (!IsStationName(station)) {
                    return fail("a station's name has 1 to 64 letters, digits, '.', '_' or '-', "
                                "not \"" +
                                station + "\"");
                }
                if (!stationNames.insert(station).second) {
                    return fail("the station " + station + " is given twice");
                }
                if (config.stations.size() == kMaxStations) {
                    return fail("more than 200 stations");
                }
                config.stations.push_back(CStationEntry{station, CHttpAddress(), std::string()});
                section = Section::Station;
                continue;
            }
            return fail("unknown section [" + name +
                        "] (known: [line], [database], [station NAME])");
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return fail("expected KEY = VALUE");
        }
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        if (section == Section::None) {
            return fail(key + " is outside any section");
        }
        if (!keysSeen.insert(key).second) {
            return fail(key + " is given twice");
        }
        std::string why;
        switch (section) {
        case Section::Line:
            if (key == "title") {
                if (value.empty() || value.size() > kMaxTitle) {
                    return fail("title has 1 to 100 characters");
                }
                config.title = value;
            } else if (key == "prometheus") {
                if (!ParseHttpAddress(value, config.prometheus, why)) {
                    return fail("prometheus: " + why);
                }
                config.hasPrometheus = true;
            } else if (key == "shifts") {
                if (!ParseShifts(value, config.shiftStarts, why)) {
                    return fail(why);
                }
            } else {
                return fail("unknown key " + key + " in [line] (known: title, prometheus, shifts)");
            }
            break;
        case Section::Database:
            if (key != "uri") {
                return fail("unknown key " + key + " in [database] (known: uri)");
            }
            if (value.empty()) {
                return fail("uri is empty");
            }
            config.databaseUri = value;
            break;
        case Section::Station: {
            CStationEntry& station = config.stations.back();
            if (key == "url") {
                if (!ParseHttpAddress(value, station.address, why)) {
                    return fail("url: " + why);
                }
            } else if (key == "token_file") {
                if (value.empty()) {
                    return fail("token_file is empty");
                }
                station.tokenFile = value;
            } else {
                return fail("unknown key " + key + " in [station " + station.name +
                            "] (known: url, token_file)");
            }
            break;
        }
        case Section::None:
            break;
        }
    }
    if (config.stations.empty()) {
        reason = "no [station NAME] section";
        return false;
    }
    for (const CStationEntry& station : config.stations) {
        if (station.address.host.empty()) {
            reason = "the station " + station.name + " has no url";
            return false;
        }
    }
    return true;
}

bool LoadLineConfig(const std::string& path, CLineConfig& config, std::string& reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = "cannot read " + path;
        return false;
    }
    std::string text(kMaxConfig + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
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
