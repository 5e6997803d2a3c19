// The service's configuration: the listening address, the token and TLS (from files or
// systemd's credentials), the host names beyond loopback, the state folder, the URL.
#include "station_service.h"

#include "secret_file.h"
#include "service_os.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace service {

namespace {

constexpr std::size_t kMaxTokenFile = 4096;       // bytes; a token is one short line
constexpr std::size_t kMinToken = 16;             // characters
constexpr std::size_t kMaxHostName = 253;         // characters, as DNS has them
constexpr std::uintmax_t kMaxBlankCredential = 8; // bytes: the unit's stand-in is one line feed

// The credentials systemd hands over (LoadCredential=) carry these names.
constexpr char kTokenCredential[] = "token";
constexpr char kTlsCertCredential[] = "tls-cert";
constexpr char kTlsKeyCredential[] = "tls-key";

bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

bool ReadToken(const std::string& path, SecretAccess access, std::string& token,
               std::string& reason) {
    token.clear();
    std::string contents;
    if (!ReadSecretFile(path, access, kMaxTokenFile, contents, reason)) {
        return false;
    }
    token = contents.substr(0, contents.find('\n'));
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
        token.pop_back();
    }
    if (token.size() < kMinToken) {
        // The reason names the file, never what is in it.
        reason = path + ": the token must be at least 16 characters";
        token.clear();
        return false;
    }
    return true;
}

// Whether the file holds nothing but white space (a few bytes at most).
bool BlankFile(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > kMaxBlankCredential) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    for (char c; in.get(c);) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// A host name as a Host header carries it, without the port: a DNS name, an IPv4 address or
// an IPv6 address in brackets. Kept in lower case (host names are not case-sensitive).
bool ParseAllowedHost(const std::string& text, std::string& host, std::string& reason) {
    reason = "--allow-host: expected a host name without a port (station.example, 192.0.2.7, "
             "[2001:db8::7]), got " +
             text;
    if (text.empty() || text.size() > kMaxHostName) {
        return false;
    }
    host.clear();
    const bool bracketed = text.front() == '[';
    if (bracketed && (text.size() < 3 || text.back() != ']')) {
        return false;
    }
    for (std::size_t i = bracketed ? 1 : 0; i < text.size() - (bracketed ? 1 : 0); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        const bool ok =
            bracketed ? std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'
                      : (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    for (char c : text) {
        host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (host.front() == '.' || host.front() == '-' || host.find("..") != std::string::npos) {
        return false;
    }
    reason.clear();
    return true;
}

} // namespace

// $CREDENTIALS_DIRECTORY/name when the service manager handed that credential over. A blank
// one is none: the unit gives each a blank default (SetCredential=) so that it starts while
// the file it would load is not there.
std::string Credential(const std::string& name) {
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || dir[0] == '\0') {
        return std::string();
    }
    const std::string path = std::string(dir) + "/" + name;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || status.type() == std::filesystem::file_type::not_found) {
        return std::string();
    }
    // Anything but a plain file is passed on, for the secret's check to refuse by name.
    if (status.type() == std::filesystem::file_type::regular && BlankFile(path)) {
        return std::string();
    }
    return path;
}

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
    if (host == "localhost" || host == "::1") {
        return true;
    }
    // 127.x.y.z as numbers: a name that begins so may resolve anywhere.
    if (!StartsWith(host, "127.") || host.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    return std::count(host.begin(), host.end(), '.') == 3 && host.back() != '.' &&
           host.find("..") == std::string::npos;
}

bool ReadTokenFile(const std::string& path, std::string& token, std::string& reason) {
    return ReadToken(path, SecretAccess::OwnerOnly, token, reason);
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
    // The options' own files first; the service manager's credentials stand in for the rest.
    if (!tokenFile.empty()) {
        if (!ReadToken(tokenFile, SecretAccess::OwnerOnly, options.token, reason)) {
            reason = "--token-file " + reason;
            return false;
        }
    } else if (const std::string path = Credential(kTokenCredential); !path.empty()) {
        if (!ReadToken(path, SecretAccess::OwnerAndGroup, options.token, reason)) {
            reason = "the credential " + reason;
            return false;
        }
    }
    SecretAccess keyAccess = SecretAccess::OwnerOnly;
    if (options.tlsCert.empty() && options.tlsKey.empty()) {
        const std::string cert = Credential(kTlsCertCredential);
        const std::string key = Credential(kTlsKeyCredential);
        if (cert.empty() != key.empty()) {
            reason = std::string("the credentials hold ") +
                     (cert.empty() ? "tls-key without tls-cert" : "tls-cert without tls-key");
            return false;
        }
        options.tlsCert = cert;
        options.tlsKey = key;
        keyAccess = SecretAccess::OwnerAndGroup;
    }
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        reason = "--tls-cert and --tls-key go together";
        return false;
    }
    if (!options.tlsKey.empty() && !CheckSecretFile(options.tlsKey, keyAccess, reason)) {
        reason = (keyAccess == SecretAccess::OwnerOnly ? "--tls-key " : "the credential ") + reason;
        return false;
    }
    const bool loopback = IsLoopbackHost(options.host);
    const bool tls = !options.tlsCert.empty();
    // Another address reaches the station from the network: never without a token.
    if (!loopback && options.token.empty()) {
        reason = "--listen on " + options.host +
                 " needs --token-file or the credential token (only loopback addresses go "
                 "without a token)";
        return false;
    }
    if (!options.allowHosts.empty() && options.token.empty()) {
        reason = "--allow-host needs --token-file (without a token only the loopback names are "
                 "answered)";
        return false;
    }
    for (std::string& name : options.allowHosts) {
        std::string host;
        if (!ParseAllowedHost(name, host, reason)) {
            return false;
        }
        name = host;
    }
    if (options.allowPlainHttp && (loopback || tls)) {
        reason = tls ? "--allow-plain-http and --tls-cert exclude each other"
                     : "--allow-plain-http is for --listen addresses beyond loopback";
        return false;
    }
    // Plain HTTP would carry the token across the network in the clear: only when asked for.
    if (!loopback && !tls && !options.allowPlainHttp) {
        reason = "--listen on " + options.host +
                 " needs --tls-cert and --tls-key (or --allow-plain-http: the token then "
                 "crosses the network in the clear)";
        return false;
    }
    if (options.stateDir.empty()) {
        options.stateDir = DefaultStateDir();
    }
    return true;
}

std::string PlainHttpWarning(const CServiceOptions& options) {
    if (!options.allowPlainHttp || IsLoopbackHost(options.host) || !options.tlsCert.empty()) {
        return std::string();
    }
    return "warning: plain HTTP on " + options.host +
           " (--allow-plain-http): the token crosses the network in the clear";
}

std::string ServiceUrl(const CServiceOptions& options, int port) {
    const std::string host =
        options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    return std::string(options.tlsCert.empty() ? "http" : "https") + "://" + host + ":" +
           std::to_string(port) + "/";
}

} // namespace service
