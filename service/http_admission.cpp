/*
 * Judges a request by its headers alone: whether Host names this service, whether Origin agrees
 * with it, and whether Authorization carries the expected bearer token. The two checks are
 * independent, keep no state and only return a verdict, so the caller has to act on it.
 */
#include "http_admission.h"
#include "station_service.h"

#include <algorithm>
#include <cctype>

namespace service {

std::string Lower(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values, which a plain char above 0x7F can be, hence
        // the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Runs over the longer length without an early exit, so the time taken does not show where the
// first difference lies. Unequal lengths count as a difference from the start, because padding
// with 0 would otherwise match a trailing NUL.
bool SameSecret(const std::string& a, const std::string& b) {
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        differ = static_cast<unsigned char>(differ | (x ^ y));
    }
    return differ == 0;
}

// Brackets stay in the name: "[::1]:8080" gives "[::1]" and 8080. Port 0 stands for none given. On
// false, name may already be overwritten.
bool SplitHost(const std::string& text, std::string& name, int& port) {
    port = 0;
    std::string portText;
    bool hasPort = false;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        name = text.substr(0, close + 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                return false;
            }
            portText = text.substr(close + 2);
            hasPort = true;
        }
    } else {
        const std::size_t colon = text.find(':');
        name = text.substr(0, colon);
        if (colon != std::string::npos) {
            portText = text.substr(colon + 1);
            hasPort = true;
        }
    }
    if (name.empty()) {
        return false;
    }
    if (hasPort) {
        std::size_t n = 0;
        if (!ParseCount(portText, 65535, n)) {
            return false;
        }
        port = static_cast<int>(n);
    }
    name = Lower(name);
    return true;
}

HostCheck CheckHostAndOrigin(const CHttpRequest& head, const std::set<std::string>& names,
                             int port) {
    const std::string host = head.Header("Host");
    std::string name;
    int hostPort = 0;
    if (!SplitHost(host, name, hostPort)) {
        return HostCheck::Malformed;
    }
    const bool loopbackName = name == "localhost" || name == "127.0.0.1" || name == "[::1]";
    // Names must be stored in lower case to match. With port 8080, a listed "localhost:9000"
    // passes, while another listed name with :9000 is Foreign.
    if (names.count(name) == 0 || (!loopbackName && hostPort != 0 && hostPort != port)) {
        return HostCheck::Foreign;
    }
    if (head.HasHeader("Origin")) {
        // Built from Host as sent, port included, so an Origin of "null" fails; a request without
        // Origin skips this.
        const std::string expected = std::string(head.secure ? "https://" : "http://") + host;
        if (Lower(Trim(head.Header("Origin"))) != Lower(expected)) {
            return HostCheck::ForeignOrigin;
        }
    }
    return HostCheck::Ours;
}

bool HasBearerToken(const CHttpRequest& head, const std::string& token) {
    // Trimming first means something non-blank follows any space found, so an empty token matches
    // nothing.
    const std::string auth = Trim(head.Header("Authorization"));
    const std::size_t space = auth.find(' ');
    return space != std::string::npos && Lower(auth.substr(0, space)) == "bearer" &&
           SameSecret(Trim(auth.substr(space + 1)), token);
}

} // namespace service
