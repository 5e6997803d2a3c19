// The station's service face: an HTTP/JSON API over the station core (snapshots, verbs, a new
// image, the records, the events as Server-Sent Events, metrics) for line systems and the web
// page. Routes translate HTTP into the core's verbs and snapshots; no station rule lives here.
#pragma once
#include "image_trust.h"
#include "station_core.h"

#include <memory>
#include <string>
#include <vector>

namespace service {

struct CServiceOptions {
    std::string host = "127.0.0.1";
    int port = 0;        // 0: a free port, told by Port()
    std::string token;   // empty: no token asked (loopback only)
    std::string tlsCert; // both set: HTTPS
    std::string tlsKey;
    std::string stateDir;        // where an uploaded image is kept
    std::string recordPath;      // the station's record file; empty: none
    std::size_t maxStreams = 32; // event streams served at once
    // Host names the station answers to beyond the loopback names (--allow-host; with a token).
    std::vector<std::string> allowHosts;
    // A token over plain HTTP beyond loopback (--allow-plain-http): served, with a warning.
    bool allowPlainHttp = false;
    // The release keys an uploaded file must be signed by; none: uploads are not checked.
    station::CImageTrust trust;
};

// $CREDENTIALS_DIRECTORY/name when the service manager handed that credential over (a blank one
// is none); else empty.
std::string Credential(const std::string& name);

// A decimal count in [1, max] (a port, a limit, an event number); false for anything else.
bool ParseCount(const std::string& text, std::size_t max, std::size_t& value);
// "HOST:PORT", "[::1]:PORT" or "PORT" (loopback) into host and port; false with the reason.
bool ParseListenAddress(const std::string& text, std::string& host, int& port, std::string& reason);
// Whether the host is a loopback address (127.0.0.0/8, ::1, localhost).
bool IsLoopbackHost(const std::string& host);
// The token in FILE (its first line); false with the reason when the file cannot be read, is
// too short, is a link, or may be read or changed by users other than this one (or root).
bool ReadTokenFile(const std::string& path, std::string& token, std::string& reason);
// The folder for the service's state: systemd's $STATE_DIRECTORY, else the user's state folder.
std::string DefaultStateDir();
// --listen [HOST:]PORT and --token-file FILE (empty: none) into the options, which hold the
// other service options as given (TLS files, allowed hosts, plain HTTP); the token and the TLS
// files the options do not name come from systemd's credentials (token, tls-cert, tls-key in
// $CREDENTIALS_DIRECTORY). Fills in the state folder's default; false with the reason (for the
// usage line) when they cannot serve: a bad address or host name, a token or key file that
// is not private, an address beyond loopback without a token, or without TLS unless plain HTTP
// is allowed.
bool ConfigureListen(const std::string& listen, const std::string& tokenFile,
                     CServiceOptions& options, std::string& reason);
// The line to show at the start when the token crosses the network in the clear; empty when
// it does not.
std::string PlainHttpWarning(const CServiceOptions& options);
// Where the service is reached: "http://127.0.0.1:8080/", "https://[::1]:8443/".
std::string ServiceUrl(const CServiceOptions& options, int port);
// The update file uploaded over the API, kept in the state folder until it is dropped or a
// start names a file: its name there, and where it came from when the folder says (an upload of
// an earlier release left no such facts: uploaded, by whom not known). `sha256` is the kept
// file's: facts written for another file are not its.
extern const char kKeptImageName[];
station::CImageOrigin KeptImageOrigin(const std::string& stateDir, const std::string& sha256);
// Removes the kept upload and its facts; false with the reason when one stays.
bool DropKeptImage(const std::string& stateDir, std::string& reason);
// Whether this build serves /metrics.
bool HasMetrics();
// Whether this build serves HTTPS (--tls-cert, --tls-key).
bool HasTls();

class CStationService {
public:
    CStationService();
    ~CStationService();
    CStationService(const CStationService&) = delete;
    CStationService& operator=(const CStationService&) = delete;

    // Binds and starts serving the core on threads of its own; false with the reason (nothing
    // listens then). The core must outlive Stop.
    bool Start(station::CStationCore& core, const CServiceOptions& options, std::string& reason);
    // The port it listens on.
    int Port() const;
    // After a failed Start: whether another socket holds the address.
    bool AddressInUse() const;
    // Ends every event stream and stops serving; waits for the service's threads.
    void Stop();

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_impl;
};

} // namespace service
