// The service's configuration: the listening address, the token, the state folder, the URL.
#include "station_service.h"

#include "service_os.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace service {

namespace {

bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// A decimal count in [1, max]; false for anything else.
bool ParseCount(const std::string& text, std::size_t max, std::size_t& value) {
    if (text.empty() || text.size() > 9) {
        return false;
    }
    std::size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n < 1 || n > max) {
        return false;
    }
    value = n;
    return true;
}

} // namespace

bool ParseListenAddress(const std::string& text, std::string& host, int& port,
                        std::string& reason) {
    std::string portText = text;
    host = "127.0.0.1";
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            reason = "--listen: expected [ADDRESS]:PORT, got " + text;
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (text.find(':') != std::string::npos) {
        const std::size_t colon = text.rfind(':');
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.empty() || host.find(':') != std::string::npos) {
            reason = "--listen: expected HOST:PORT, got " + text;
            return false;
        }
    }
    std::size_t n = 0;
    if (portText == "0") {
        port = 0;
        return true;
    }
    if (!ParseCount(portText, 65535, n)) {
        reason = "--listen: the port must be 0..65535, got " + portText;
        return false;
    }
    port = static_cast<int>(n);
    return true;
}

bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || StartsWith(host, "127.");
}

bool ReadTokenFile(const std::string& path, std::string& token, std::string& reason) {
    if (!IsPrivateFile(path, reason)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in || !std::getline(in, token)) {
        reason = path + ": cannot be read";
        return false;
    }
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
        token.pop_back();
    }
    if (token.size() < 16) {
        // The reason names the file, never what is in it.
        reason = path + ": the token must be at least 16 characters";
        token.clear();
        return false;
    }
    return true;
}

std::string DefaultStateDir() {
    // systemd's StateDirectory= may give several folders, separated by colons: ours is the first.
    const char* systemd = std::getenv("STATE_DIRECTORY");
    if (systemd != nullptr && systemd[0] != '\0') {
        const std::string dirs = systemd;
        return dirs.substr(0, dirs.find(':'));
    }
    return UserStateDir();
}

bool ConfigureListen(const std::string& listen, const std::string& tokenFile,
                     CServiceOptions& options, std::string& reason) {
    if (!ParseListenAddress(listen, options.host, options.port, reason)) {
        return false;
    }
    if (!tokenFile.empty() && !ReadTokenFile(tokenFile, options.token, reason)) {
        reason = "--token-file " + reason;
        return false;
    }
    // Another address reaches the station from the network: never without a token.
    if (!IsLoopbackHost(options.host) && options.token.empty()) {
        reason = "--listen on " + options.host +
                 " needs --token-file (only loopback addresses go without a token)";
        return false;
    }
    if (options.stateDir.empty()) {
        options.stateDir = DefaultStateDir();
    }
    return true;
}

std::string ServiceUrl(const CServiceOptions& options, int port) {
    const std::string host =
        options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    return std::string(options.tlsCert.empty() ? "http" : "https") + "://" + host + ":" +
           std::to_string(port) + "/";
}

} // namespace service
