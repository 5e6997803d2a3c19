// The station's HTTP/JSON API: the rules every request passes (its host, its origin, the token,
// its media type), the routes, the event stream. The transport is the server of http_server.h.
#include "station_service.h"

#include "http_admission.h"
#include "http_server.h"
#include "openapi.h"
#include "record_index.h"
#include "service_json.h"
#include "service_metrics.h"
#include "service_os.h"
#include "web_assets.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace service {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kMaxImage = 4194304;   // bytes: the largest update file taken
constexpr std::size_t kMaxJsonBody = 4096;   // bytes: the largest JSON body a verb takes
constexpr std::size_t kRecordsDefault = 100; // records in one answer unless asked otherwise
constexpr std::size_t kRecordsMax = 1000;
constexpr std::size_t kTailMax = 100000; // ?tail=N: the most records one answer holds
constexpr std::size_t kMaxReason = 200;  // characters in an abort's reason
constexpr auto kPumpWait = 500ms;        // the pump looks for events this often
constexpr auto kStreamBatch = 100ms;     // events this close together go out in one write
constexpr auto kStreamPing = 15s;        // a quiet event stream says it is alive this often
constexpr int kStreamRetryMs = 2000;     // a client reconnects after this long
const char kOriginName[] = "image.json"; // where the kept upload came from
constexpr std::size_t kMaxFileName = 255;
// The signature uploaded for the next image (PUT /api/v1/image/signature), and the kept image's.
const char kNextSignatureName[] = "next.minisig";
const char kImageSignatureName[] = "image.bin.minisig";
constexpr std::size_t kMaxSignature = 16384; // bytes: the largest signature file taken
// The page's own files only: no inline script or style, no frames around it, no form sent
// elsewhere.
const char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

void SetError(CHttpResponse& res, int status, const std::string& kind, const std::string& message) {
    res.status = status;
    res.Set("Content-Type", "application/json");
    res.body = json{{"error", kind}, {"message", message}}.dump();
}

void SetJson(CHttpResponse& res, const json& body) {
    res.status = 200;
    res.Set("Content-Type", "application/json");
    res.body = body.dump();
}

std::string MediaType(const CHttpRequest& req) {
    const std::string type = req.Header("Content-Type");
    return Lower(Trim(type.substr(0, type.find(';'))));
}

// Control characters (and DEL) would reach records, logs and terminals as they are.
bool HasControlCharacters(const std::string& text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return true;
        }
    }
    return false;
}

// Equal texts in a time that depends only on their lengths, so that a token cannot be guessed
// one character at a time.

// An ISO 8601 UTC time ("2026-12-16T07:40:01Z", with or without milliseconds) in the records'
// own form, so that times compare as texts; false when it is not one.
bool NormalizeUtc(const std::string& text, std::string& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    char tail[16] = {};
    int used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
            6 ||
        used != 19) {
        return false;
    }
    std::string rest = text.substr(19);
    if (!rest.empty() && rest[0] == '.') {
        std::size_t i = 1;
        int digits = 0;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])) && digits < 3) {
            ms = ms * 10 + (rest[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0) {
            return false;
        }
        for (; digits < 3; ++digits) {
            ms *= 10;
        }
        rest = rest.substr(i);
    }
    if (rest != "Z" || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
        return false;
    }
    std::snprintf(tail, sizeof tail, ".%03dZ", ms);
    char head[64];
    std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
    out = std::string(head) + tail;
    return true;
}

// A request's body as a JSON object; false when the answer has been given (its error).
bool JsonBody(const CHttpRequest& req, CHttpResponse& res, json& body) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        SetError(res, 400, "bad-json", "The body is not a JSON object.");
        return false;
    }
    return true;
}

// A request's query: only the names a route knows, each once.
bool OnlyParams(const CHttpRequest& req, const std::set<std::string>& known, std::string& unknown) {
    std::set<std::string> seen;
    for (const auto& param : req.params) {
        if (known.count(param.first) == 0 || !seen.insert(param.first).second) {
            unknown = param.first;
            return false;
        }
    }
    return true;
}

enum class Route {
    None,
    Page,
    Static,
    OpenApi,
    Station,
    Verb,
    Serial,
    Image,
    ImageSignature,
    Records,
    Events,
    Metrics
};

struct CRouteMatch {
    Route route = Route::None;
    const char* methods = ""; // what it takes, for 405's Allow
    std::string part;         // the verb, the channel, the file
};

// Slot names are letters, digits, '-' and '_'; a channel's index is digits.
bool IsChannelName(const std::string& text) {
    if (text.empty() || text.size() > 32) {
        return false;
    }
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

CRouteMatch MatchRoute(const std::string& path, bool metrics) {
    const std::string verbs = "/api/v1/station/";
    const std::string channels = "/api/v1/channels/";
    const std::string serial = "/serial";
    if (path == "/") {
        return {Route::Page, "GET", ""};
    }
    if (path.compare(0, 8, "/static/") == 0 && path.find('/', 8) == std::string::npos) {
        return {Route::Static, "GET", path};
    }
    if (path == "/openapi.json") {
        return {Route::OpenApi, "GET", ""};
    }
    if (path == "/api/v1/station") {
        return {Route::Station, "GET", ""};
    }
    if (path.compare(0, verbs.size(), verbs) == 0) {
        const std::string verb = path.substr(verbs.size());
        if (verb == "start" || verb == "stop" || verb == "abort") {
            return {Route::Verb, "POST", verb};
        }
    }
    if (path.compare(0, channels.size(), channels) == 0 && path.size() > serial.size() &&
        path.compare(path.size() - serial.size(), serial.size(), serial) == 0) {
        const std::string channel =
            path.substr(channels.size(), path.size() - serial.size() - channels.size());
        if (IsChannelName(channel)) {
            return {Route::Serial, "POST", channel};
        }
    }
    if (path == "/api/v1/image") {
        return {Route::Image, "PUT, DELETE", ""};
    }
    if (path == "/api/v1/image/signature") {
        return {Route::ImageSignature, "PUT", ""};
    }
    if (path == "/api/v1/records") {
        return {Route::Records, "GET", ""};
    }
    if (path == "/api/v1/events") {
        return {Route::Events, "GET", ""};
    }
    if (path == "/metrics" && metrics) {
        return {Route::Metrics, "GET", ""};
    }
    return {};
}

bool Takes(const CRouteMatch& match, const std::string& method) {
    const std::string methods = match.methods;
    std::size_t begin = 0;
    while (begin < methods.size()) {
        std::size_t end = methods.find(',', begin);
        if (end == std::string::npos) {
            end = methods.size();
        }
        if (Trim(methods.substr(begin, end - begin)) == method) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

// A file sent as it is (an image or its signature): octet-stream, at most `limit` bytes.
bool AdmitFileBody(const CHttpRequest& head, const std::string& type, std::size_t limit,
                   const char* wrongType, const char* tooLarge, CHttpResponse& res) {
    if (type != "application/octet-stream") {
        SetError(res, 415, "unsupported-media-type", wrongType);
        return false;
    }
    if (head.contentLength && *head.contentLength > limit) {
        SetError(res, 413, "too-large", tooLarge);
        return false;
    }
    return true;
}

// The body a route takes, and the most of it the server reads (bodyLimit); false with the
// refusal set.
bool AdmitBody(const CHttpRequest& head, const CRouteMatch& match, std::uint64_t& bodyLimit,
               CHttpResponse& res) {
    const bool hasBody = head.chunked || (head.contentLength && *head.contentLength > 0);
    const std::string type = MediaType(head);
    bodyLimit = kMaxJsonBody;
    if (match.route == Route::Image && head.method == "PUT") {
        bodyLimit = kMaxImage;
        return AdmitFileBody(head, type, kMaxImage,
                             "The update file goes as application/octet-stream.",
                             "An update file is at most 4194304 bytes.", res);
    }
    if (match.route == Route::ImageSignature) {
        bodyLimit = kMaxSignature;
        return AdmitFileBody(head, type, kMaxSignature,
                             "The signature file goes as application/octet-stream.",
                             "A signature file is at most 16384 bytes.", res);
    }
    const bool changes = head.method == "POST" || head.method == "PUT" || head.method == "DELETE";
    // A plain HTML form can send neither JSON nor an Origin-less request of another type: with
    // no Origin to check, a change must say it is JSON.
    if ((hasBody || (changes && !head.HasHeader("Origin"))) && type != "application/json") {
        SetError(res, 415, "unsupported-media-type",
                 hasBody ? "A body must be application/json."
                         : "A request that changes something goes as application/json.");
        return false;
    }
    if (head.contentLength && *head.contentLength > kMaxJsonBody) {
        SetError(res, 413, "too-large", "The body is too large.");
        return false;
    }
    return true;
}

struct CRecordsQuery; // a records request's checked query, beside the records' routes

// A start's own name for its event numbers (16 hex digits): the numbers begin at 1 again with
// each start, so an id names its run and a client of an earlier run is never resumed mid-way.
std::string NewRunId() {
    std::random_device random;
    std::uint64_t bits = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    // A random_device that is not random (some C libraries) still differs by the clock.
    bits ^= static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

} // namespace

struct CStationService::CImpl : CHttpHandler {
    station::CStationCore* core = nullptr;
    CServiceOptions options;
    CHttpServer server;
    std::unique_ptr<CServiceMetrics> metrics;
    std::unique_ptr<CRecordIndex> recordIndex; // of options.recordPath
    std::thread pump;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> streams{0};
    const std::string runId = NewRunId(); // in every event's id: RUN:SEQ
    std::mutex verbMutex;                 // a start and an image upload are one at a time
    std::mutex metricsMutex;
    std::uint64_t metricsPosition = 0; // the last event the metrics have seen (metricsMutex)
    std::uint64_t streamsWoken = 0;    // the newest event the streams were woken for (pump)
    std::mutex auditMutex;
    std::set<std::string> names; // the host names the station answers to
    ListenError listenError = ListenError::None;
    // Told once Listen returns, while its threads may already be answering.
    std::atomic<int> port{0};

    bool Admit(const CHttpRequest& head, std::uint64_t& bodyLimit, CHttpResponse& res) override;
    // Admit's steps; false with the refusal set (Admit finishes it).
    bool AdmitHost(const CHttpRequest& head, bool open, CHttpResponse& res) const;
    bool AdmitRoute(const CHttpRequest& head, const CRouteMatch& match, bool open,
                    CHttpResponse& res) const;
    void Handle(const CHttpRequest& req, CHttpResponse& res) override;
    void Refuse(int status, const std::string& message, CHttpResponse& res) override;

    bool Authorized(const CHttpRequest& req, CHttpResponse& res) const;
    void Finish(CHttpResponse& res, bool asset) const;
    void Audit(const CHttpRequest& req, const std::string& what, const CHttpResponse& res);
    void Station(CHttpResponse& res);
    void Verb(const CHttpRequest& req, CHttpResponse& res, const std::string& verb);
    void Image(const CHttpRequest& req, CHttpResponse& res);
    void DropImage(const CHttpRequest& req, CHttpResponse& res);
    void ImageSignature(const CHttpRequest& req, CHttpResponse& res);
    // An uploaded image's signature check (when keys are trusted): false with the 422 set.
    bool CheckUploadSignature(const CLoadedImage& image, station::CSignedBy& signedBy,
                              std::string& signature, CHttpResponse& res);
    // Keeps the checked signature beside the kept image (or none when unchecked).
    void KeepUploadSignature(const std::string& signature);
    void Serial(const CHttpRequest& req, CHttpResponse& res, const std::string& channel);
    void Records(const CHttpRequest& req, CHttpResponse& res);
    // Every record the query takes, read as it is sent.
    void StreamRecords(const CRecordsQuery& query, CHttpResponse& res);
    void Events(const CHttpRequest& req, CHttpResponse& res);
    void Asset(const std::string& path, CHttpResponse& res);
    void Pump();
    // The metrics see every event up to now, once.
    void CatchUpMetrics();
};

namespace {

// An event stream: what the core has after the client's last event, gathered by the pump's
// wake-ups; a gap when some are no longer kept or the client's were another run's; a ping
// when it has been quiet. Each id is RUN:SEQ.
class CEventStream : public CHttpStream {
public:
    CEventStream(const station::CStationCore& core, const std::atomic<bool>& stopping,
                 std::atomic<std::size_t>& streams, std::string run, std::uint64_t after,
                 bool restarted)
        : m_core(core), m_stopping(stopping), m_streams(streams), m_run(std::move(run)),
          m_position(after), m_restarted(restarted) {}
    ~CEventStream() override { --m_streams; }

    bool Next(std::string& out) override;

private:
    const station::CStationCore& m_core;
    const std::atomic<bool>& m_stopping;
    std::atomic<std::size_t>& m_streams;
    const std::string m_run;
    std::uint64_t m_position;
    bool m_restarted;
    bool m_first = true;
    std::chrono::steady_clock::time_point m_said = std::chrono::steady_clock::now();
};

} // namespace

bool CStationService::CImpl::Authorized(const CHttpRequest& req, CHttpResponse& res) const {
    if (options.token.empty()) {
        return true;
    }
    if (!HasBearerToken(req, options.token)) {
        res.Set("WWW-Authenticate", "Bearer");
        SetError(res, 401, "unauthorized", "A valid token is needed (Authorization: Bearer).");
        return false;
    }
    return true;
}

bool CStationService::CImpl::AdmitHost(const CHttpRequest& head, bool open,
                                       CHttpResponse& res) const {
    // The page's script is a set of modules, which a browser asks for with the page's Origin: one
    // that reached us by another name or port on its way (a relay) would otherwise lose them.
    // Reading a public file changes nothing and a foreign page cannot read the answer.
    const bool readsPublicFile = open && (head.method == "GET" || head.method == "HEAD");
    switch (CheckHostAndOrigin(head, names, port)) {
    case HostCheck::Ours:
        break;
    case HostCheck::Malformed:
        SetError(res, 400, "bad-request", "The request needs the station's name in Host.");
        return false;
    case HostCheck::Foreign:
        SetError(res, 403, "forbidden",
                 "This station answers only to its own names (see --allow-host).");
        return false;
    case HostCheck::ForeignOrigin:
        if (readsPublicFile) {
            break;
        }
        SetError(res, 403, "forbidden", "Requests from other sites are not taken.");
        return false;
    }
    return true;
}

bool CStationService::CImpl::AdmitRoute(const CHttpRequest& head, const CRouteMatch& match,
                                        bool open, CHttpResponse& res) const {
    if (!open && !Authorized(head, res)) {
        return false;
    }
    if (match.route == Route::None) {
        SetError(res, 404, "not-found", "No such route.");
        return false;
    }
    if (!Takes(match, head.method)) {
        res.Set("Allow", match.methods);
        SetError(res, 405, "method-not-allowed",
                 head.method + " is not taken here; " + match.methods + " is.");
        return false;
    }
    return true;
}

bool CStationService::CImpl::Admit(const CHttpRequest& head, std::uint64_t& bodyLimit,
                                   CHttpResponse& res) {
    const CRouteMatch match = MatchRoute(head.path, metrics != nullptr);
    // The page and its files are public (it asks for the token itself); nothing else is.
    const bool open =
        match.route == Route::Page || match.route == Route::Static || match.route == Route::OpenApi;
    if (!AdmitHost(head, open, res) || !AdmitRoute(head, match, open, res) ||
        !AdmitBody(head, match, bodyLimit, res)) {
        Finish(res, false);
        return false;
    }
    return true;
}

void CStationService::CImpl::Refuse(int status, const std::string& message, CHttpResponse& res) {
    SetError(res, status,
             status == 413   ? "too-large"
             : status == 431 ? "head-too-large"
                             : "bad-request",
             message);
    Finish(res, false);
}

void CStationService::CImpl::Finish(CHttpResponse& res, bool asset) const {
    res.Set("X-Content-Type-Options", "nosniff");
    res.Set("X-Frame-Options", "DENY");
    res.Set("Referrer-Policy", "no-referrer");
    res.Set("Content-Security-Policy", kContentSecurityPolicy);
    if (!asset) {
        res.Set("Cache-Control", "no-store");
    }
}

void CStationService::CImpl::Audit(const CHttpRequest& req, const std::string& what,
                                   const CHttpResponse& res) {
    // Who did what and how it went: never the token, never a body.
    std::string outcome = std::to_string(res.status);
    const json body = json::parse(res.body, nullptr, false);
    if (body.is_object()) {
        if (body.contains("state") && body["state"].is_string()) {
            outcome += " " + body["state"].get<std::string>();
        } else if (body.contains("error") && body["error"].is_string()) {
            outcome += " " + body["error"].get<std::string>();
        }
    }
    std::lock_guard<std::mutex> lock(auditMutex);
    std::fprintf(stderr, "stb-update: audit: %s %s: %s\n", req.client.c_str(), what.c_str(),
                 outcome.c_str());
    std::fflush(stderr);
}

void CStationService::CImpl::Handle(const CHttpRequest& req, CHttpResponse& res) {
    const CRouteMatch match = MatchRoute(req.path, metrics != nullptr);
    bool asset = false;
    switch (match.route) {
    case Route::Page:
        Asset("/index.html", res);
        asset = res.status == 200;
        break;
    case Route::Static:
        Asset(match.part, res);
        asset = res.status == 200;
        break;
    case Route::OpenApi:
        res.Set("Content-Type", "application/json");
        res.body = OpenApiDocument();
        break;
    case Route::Station:
        Station(res);
        break;
    case Route::Verb:
        Verb(req, res, match.part);
        Audit(req, match.part, res);
        break;
    case Route::Serial:
        Serial(req, res, match.part);
        Audit(req, "serial for " + match.part, res);
        break;
    case Route::Image:
        if (req.method == "DELETE") {
            DropImage(req, res);
            Audit(req, "drop upload", res);
        } else {
            Image(req, res);
            Audit(req, "upload", res);
        }
        break;
    case Route::ImageSignature:
        ImageSignature(req, res);
        Audit(req, "signature upload", res);
        break;
    case Route::Records:
        Records(req, res);
        break;
    case Route::Events:
        Events(req, res);
        break;
    case Route::Metrics:
        CatchUpMetrics();
        res.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        res.body = metrics->Text(core->Snapshot(), streams.load());
        break;
    case Route::None:
        SetError(res, 404, "not-found", "No such route.");
        break;
    }
    Finish(res, asset);
}

void CStationService::CImpl::Asset(const std::string& path, CHttpResponse& res) {
    const CWebAsset* asset = FindWebAsset(path);
    if (asset == nullptr) {
        SetError(res, 404, "not-found", "No such file.");
        return;
    }
    // The program may be updated under an open page: the browser asks again each time.
    res.Set("Cache-Control", "no-cache");
    res.Set("Content-Type", std::string(asset->contentType));
    res.body.assign(asset->body.data(), asset->body.size());
}

void CStationService::CImpl::Station(CHttpResponse& res) {
    // The newest event first: a client that reads the events after it misses none.
    const std::uint64_t seq = core->NewestEvent();
    json body = StationJson(core->Snapshot(), seq);
    json warnings = json::array();
    const std::string plain = PlainHttpWarning(options);
    if (!plain.empty()) {
        warnings.push_back(plain);
    }
    body["warnings"] = warnings;
    body["signatures_required"] = options.trust.Enabled();
    SetJson(res, body);
}

void CStationService::CImpl::Verb(const CHttpRequest& req, CHttpResponse& res,
                                  const std::string& verb) {
    // A verb takes no body, or a JSON object: {} ({"reason": TEXT} for abort).
    std::string reason;
    if (!req.body.empty()) {
        json body;
        if (!JsonBody(req, res, body)) {
            return;
        }
        for (const auto& item : body.items()) {
            if (verb == "abort" && item.key() == "reason" && item.value().is_string() &&
                item.value().get<std::string>().size() <= kMaxReason &&
                !HasControlCharacters(item.value().get<std::string>())) {
                reason = item.value().get<std::string>();
                continue;
            }
            SetError(res, 400, "bad-field", "Unknown or malformed field: " + item.key());
            return;
        }
    }
    std::lock_guard<std::mutex> lock(verbMutex);
    const station::StationState state = core->Snapshot().state;
    if (verb == "start") {
        if (!core->Start()) {
            SetError(res, 409, "conflict",
                     state == station::StationState::Ended
                         ? "The station has no update file: upload one first."
                         : "The station is already running.");
            return;
        }
    } else if (state == station::StationState::Ended) {
        SetError(res, 409, "conflict", "The station is not running.");
        return;
    } else if (verb == "stop") {
        core->Stop();
    } else {
        core->Abort(reason.empty() ? "aborted over the API" : "aborted over the API: " + reason);
    }
    SetJson(res, {{"state", station::StateName(core->Snapshot().state)}});
}

void CStationService::CImpl::Image(const CHttpRequest& req, CHttpResponse& res) {
    // ?name= is the file's own name, shown and recorded with it: a name, never a path.
    const std::string name = req.Param("name");
    if (req.HasParam("name") &&
        (name.empty() || name.size() > kMaxFileName || HasControlCharacters(name) ||
         name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")) {
        SetError(res, 400, "bad-query",
                 "The parameter name must be a file name (1 to 255 characters, no folder).");
        return;
    }
    std::lock_guard<std::mutex> lock(verbMutex);
    if (core->Snapshot().state != station::StationState::Ended) {
        SetError(res, 409, "busy", "Boxes are being updated: stop the station first.");
        return;
    }
    // Checked by the station's own loader from a file of ours, then put in place whole.
    std::string reason;
    const std::string candidate = std::string(kKeptImageName) + ".check";
    if (!ReplaceFileAtomically(options.stateDir, candidate, req.body, reason)) {
        SetError(res, 507, "storage", "The update file cannot be kept: " + reason);
        return;
    }
    const char separator = options.stateDir.find('\\') != std::string::npos ? '\\' : '/';
    const std::string checkPath = options.stateDir + separator + candidate;
    const station::CImageLoad load = station::LoadStationImage(checkPath);
    RemoveStateFile(options.stateDir, candidate, reason);
    if (!load.ok) {
        json reasons = json::array();
        for (const std::string& m : load.messages) {
            // One line each: a reason's own line breaks would read as several.
            std::string line = m;
            for (char& c : line) {
                if (c == '\n' || c == '\r') {
                    c = ' ';
                }
            }
            reasons.push_back(Trim(line));
        }
        res.status = 422;
        res.Set("Content-Type", "application/json");
        res.body = json{
            {"error", "image-rejected"},
            {"message", "The update file was rejected."},
            {"reasons",
             reasons}}.dump();
        return;
    }
    station::CSignedBy signedBy;
    std::string signature;
    if (!CheckUploadSignature(load.image, signedBy, signature, res)) {
        return;
    }
    if (!ReplaceFileAtomically(options.stateDir, kKeptImageName, req.body, reason)) {
        SetError(res, 507, "storage", "The update file cannot be kept: " + reason);
        return;
    }
    KeepUploadSignature(signature);
    const std::string path = station::AbsolutePath(options.stateDir + separator + kKeptImageName);
    station::CImageOrigin origin;
    origin.uploaded = true;
    origin.uploadedAt = station::IsoTime(std::chrono::system_clock::now());
    origin.uploadedBy = req.client;
    origin.originalName = name;
    // The facts as the station now has them: the file is hashed once. Where it came from is
    // kept beside it for a later start; without them it still counts as an upload.
    core->ReplaceImage(load.image, path, origin, signedBy);
    const station::CFileFacts facts = core->Snapshot().file;
    const json kept = {{"sha256", facts.sha256},
                       {"at", origin.uploadedAt},
                       {"by", origin.uploadedBy},
                       {"name", name}};
    ReplaceFileAtomically(options.stateDir, kOriginName, kept.dump() + "\n", reason);
    SetJson(res, {{"file", FileJson(facts)}});
}

void CStationService::CImpl::DropImage(const CHttpRequest& req, CHttpResponse& res) {
    if (!req.body.empty()) {
        SetError(res, 400, "bad-request", "Dropping the upload takes no body.");
        return;
    }
    std::lock_guard<std::mutex> lock(verbMutex);
    const station::CStationSnapshot snap = core->Snapshot();
    if (snap.state != station::StationState::Ended) {
        SetError(res, 409, "busy", "Boxes are being updated: stop the station first.");
        return;
    }
    std::string reason;
    const bool kept = IsOwnFile(options.stateDir, kKeptImageName, reason);
    const bool inUse = snap.hasFile && snap.file.origin.uploaded;
    if (!kept && !inUse) {
        SetError(res, 404, "no-upload",
                 snap.hasFile ? "The station's update file was named at its start, not uploaded."
                              : "No uploaded update file is kept.");
        return;
    }
    if (!DropKeptImage(options.stateDir, reason)) {
        SetError(res, 507, "storage", "The uploaded file cannot be dropped: " + reason);
        return;
    }
    if (inUse) {
        core->DropImage();
    }
    const station::CStationSnapshot now = core->Snapshot();
    SetJson(res, {{"file", now.hasFile ? FileJson(now.file) : json()}});
}

void CStationService::CImpl::ImageSignature(const CHttpRequest& req, CHttpResponse& res) {
    // Kept for the next image upload, which is checked against it; read here only to refuse
    // what can never pass.
    std::lock_guard<std::mutex> lock(verbMutex);
    station::CSignedBy named;
    std::string reason;
    if (!station::ReadSignatureText(req.body, named, reason)) {
        SetError(res, 422, "signature-rejected", "Not a minisign signature: " + reason);
        return;
    }
    if (options.trust.Enabled()) {
        options.trust.Reload(reason); // a key added to the folder counts from now on
        if (!options.trust.Trusts(named.keyId)) {
            SetError(res, 422, "signature-rejected",
                     "Signed by key " + named.keyId + ", which is not a trusted key.");
            return;
        }
    }
    if (!ReplaceFileAtomically(options.stateDir, kNextSignatureName, req.body, reason)) {
        SetError(res, 507, "storage", "The signature cannot be kept: " + reason);
        return;
    }
    SetJson(res, {{"signature",
                   {{"key_id", named.keyId},
                    {"trusted_comment", named.comment},
                    {"checked", options.trust.Enabled()}}}});
}

bool CStationService::CImpl::CheckUploadSignature(const CLoadedImage& image,
                                                  station::CSignedBy& signedBy,
                                                  std::string& signature, CHttpResponse& res) {
    std::string reason;
    if (!options.trust.Enabled()) {
        RemoveStateFile(options.stateDir, kNextSignatureName, reason);
        return true;
    }
    const auto refuse = [&res](const std::string& why) {
        res.status = 422;
        res.Set("Content-Type", "application/json");
        res.body = json{{"error", "image-rejected"},
                        {"message", "The update file is not signed by a trusted key."},
                        {"reasons", json::array({why})}}
                       .dump();
        return false;
    };
    if (!options.trust.Reload(reason)) {
        return refuse("the trusted keys cannot be read: " + reason);
    }
    const char separator = options.stateDir.find('\\') != std::string::npos ? '\\' : '/';
    const std::string path = options.stateDir + separator + kNextSignatureName;
    if (!IsOwnFile(options.stateDir, kNextSignatureName, reason)) {
        return refuse("not signed: no signature was uploaded for it (PUT "
                      "/api/v1/image/signature first)");
    }
    std::ifstream in(path, std::ios::binary);
    signature.assign(kMaxSignature + 1, '\0');
    in.read(&signature[0], static_cast<std::streamsize>(signature.size()));
    signature.resize(static_cast<std::size_t>(in.gcount()));
    if (!options.trust.VerifyText(image.pBytes.get(), static_cast<std::size_t>(image.nSize),
                                  signature, signedBy, reason)) {
        return refuse(reason);
    }
    return true;
}

void CStationService::CImpl::KeepUploadSignature(const std::string& signature) {
    std::string reason;
    if (signature.empty()) {
        RemoveStateFile(options.stateDir, kImageSignatureName, reason);
        return;
    }
    // A crash between the image and its signature leaves a pair that does not match: the
    // next start refuses it rather than use it unchecked.
    ReplaceFileAtomically(options.stateDir, kImageSignatureName, signature, reason);
    RemoveStateFile(options.stateDir, kNextSignatureName, reason);
}

void CStationService::CImpl::Serial(const CHttpRequest& req, CHttpResponse& res,
                                    const std::string& channel) {
    // {"serial": TEXT}, as a barcode scanner gave it; the channel by its slot name (else its
    // port as given, else its index).
    json body;
    if (!JsonBody(req, res, body)) {
        return;
    }
    for (const auto& item : body.items()) {
        if (item.key() != "serial" || !item.value().is_string()) {
            SetError(res, 400, "bad-field", "Unknown or malformed field: " + item.key());
            return;
        }
    }
    if (!body.contains("serial")) {
        SetError(res, 400, "bad-field", "The field serial is missing.");
        return;
    }
    int index = core->FindChannel(channel);
    std::size_t n = 0;
    if (index < 0 && (channel == "0" || ParseCount(channel, 9999, n))) {
        const std::size_t count = core->Snapshot().channels.size();
        if (n < count) {
            index = static_cast<int>(n);
        }
    }
    if (index < 0) {
        SetError(res, 404, "not-found", "No channel has this slot name, port or index.");
        return;
    }
    std::string error;
    switch (core->SetSerial(static_cast<std::size_t>(index), body["serial"].get<std::string>(),
                            &error)) {
    case station::SerialResult::Taken:
        SetJson(res, {{"channel", index}, {"serial", body["serial"]}});
        return;
    case station::SerialResult::NoSuchChannel:
        SetError(res, 404, "not-found", "No channel has this slot name, port or index.");
        return;
    case station::SerialResult::Invalid:
        SetError(res, 422, "bad-serial", error.empty() ? "Not a serial number." : error);
        return;
    }
}

namespace {

constexpr std::size_t kRecordPiece = 65536;  // bytes of a download made at once: memory stays flat
constexpr std::size_t kMaxStationName = 200; // characters in ?station=

// A query parameter (or header) a route cannot take: the answer names it.
void SetQueryError(CHttpResponse& res, const std::string& parameter, const std::string& message) {
    res.status = 400;
    res.Set("Content-Type", "application/json");
    res.body = json{{"error", "bad-query"},
                    {"message", parameter + ": " + message},
                    {"parameter", parameter}}
                   .dump();
}

// Back from days since 1970-01-01 to a date (proleptic Gregorian calendar): an offset is taken
// off a time without the C library's time zones.
void CivilFromDays(std::int64_t days, int& y, int& m, int& d) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int doe = static_cast<int>(days - era * 146097);
    const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yoe + era * 400) + (m <= 2 ? 1 : 0);
}

// ?since=: an ISO 8601 time in UTC ("...Z") or with its offset ("...+01:00"; a '+' the query
// decoded as a space counts as one), in the records' own UTC form, so that times compare as
// texts; false when it is not one.
bool ParseSince(const std::string& text, std::string& out) {
    if (!text.empty() && text.back() == 'Z') {
        return NormalizeUtc(text, out);
    }
    if (text.size() < 6) {
        return false;
    }
    const std::string zone = text.substr(text.size() - 6);
    auto digit = [&zone](std::size_t i) {
        return std::isdigit(static_cast<unsigned char>(zone[i]));
    };
    if ((zone[0] != '+' && zone[0] != '-' && zone[0] != ' ') || !digit(1) || !digit(2) ||
        zone[3] != ':' || !digit(4) || !digit(5)) {
        return false;
    }
    const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    std::string local;
    if (hours > 23 || minutes > 59 || !NormalizeUtc(text.substr(0, text.size() - 6) + "Z", local)) {
        return false;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (std::sscanf(local.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &y, &mo, &d, &h, &mi, &s, &ms) !=
        7) {
        return false;
    }
    // Local time = UTC + offset; the seconds (a leap second's 60 too) stay as they are.
    const int offset = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
    const std::int64_t total = station::DaysFromCivil(y, mo, d) * 1440 + h * 60 + mi - offset;
    std::int64_t days = total / 1440;
    std::int64_t minute = total % 1440;
    if (minute < 0) {
        minute += 1440;
        --days;
    }
    CivilFromDays(days, y, mo, d);
    if (y < 0 || y > 9999) {
        return false;
    }
    char utc[64];
    std::snprintf(utc, sizeof utc, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, mo, d,
                  static_cast<int>(minute / 60), static_cast<int>(minute % 60), s, ms);
    out = utc;
    return true;
}

// A query value as it goes back into a link: everything but the unreserved characters escaped.
std::string QueryEscape(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// The next page: the same query with after= the last record's id.
std::string NextPage(const CHttpRequest& req, const std::string& last) {
    std::string query;
    bool replaced = false;
    for (const auto& param : req.params) {
        const bool after = param.first == "after";
        query += (query.empty() ? "" : "&") + QueryEscape(param.first) + "=" +
                 QueryEscape(after ? last : param.second);
        replaced = replaced || after;
    }
    if (!replaced) {
        query += (query.empty() ? "" : "&") + std::string("after=") + QueryEscape(last);
    }
    return req.path + "?" + query;
}

std::string RecordId(const json& record) {
    const json& id = record["id"];
    return id.is_string() ? id.get<std::string>() : id.dump();
}

// The record file read forward a line at a time, so that what an answer holds in memory does
// not grow with the file. A last line without its line feed is still being written: not read.
class CRecordReader {
public:
    CRecordReader(const std::string& path, CRecordFilter filter) : m_filter(std::move(filter)) {
        if (!path.empty()) {
            m_in.open(path, std::ios::binary);
        }
    }

    // Past the record with this id, whoever's it is; false when no record has it.
    bool SkipPast(const std::string& id) {
        // The id as every writer of JSON spells it: most lines are not parsed.
        const std::string needle = json(id).dump();
        json record;
        while (NextRecord(record, &needle)) {
            if (record["id"] == id) {
                return true;
            }
        }
        return false;
    }

    // The next record the filter takes; false at the end.
    bool Next(json& record) {
        while (NextRecord(record, nullptr)) {
            if (m_filter.Takes(record)) {
                return true;
            }
        }
        return false;
    }

private:
    // The next line that is one of our records (and holds `needle`, when given).
    bool NextRecord(json& record, const std::string* needle) {
        while (std::getline(m_in, m_line)) {
            if (m_in.eof()) {
                return false;
            }
            if (needle != nullptr && m_line.find(*needle) == std::string::npos) {
                continue;
            }
            record = json::parse(m_line, nullptr, false);
            if (!record.is_discarded() && record.is_object() && record.contains("id")) {
                return true;
            }
        }
        return false;
    }

    std::ifstream m_in;
    CRecordFilter m_filter;
    std::string m_line;
};

// A download of every record the filter takes, made a piece at a time as it is sent.
class CRecordStream : public CHttpStream {
public:
    CRecordStream(CRecordReader reader, bool csv) : m_reader(std::move(reader)), m_csv(csv) {}

    bool Next(std::string& out) override {
        if (m_csv && !m_headed) {
            out += RecordsCsvHeader();
            m_headed = true;
        }
        json record;
        while (out.size() < kRecordPiece) {
            if (!m_reader.Next(record)) {
                return false;
            }
            out += m_csv ? RecordCsvLine(record) : record.dump() + "\n";
        }
        return true;
    }

private:
    CRecordReader m_reader;
    const bool m_csv;
    bool m_headed = false;
};

// What a records request asks for, its query checked.
struct CRecordsQuery {
    std::size_t limit = kRecordsDefault;
    std::size_t tail = 0;
    CRecordFilter filter;
    std::string after;
    std::string format;
    std::string station;
};

// False with the query's error set.
bool ParseRecordsQuery(const CHttpRequest& req, CRecordsQuery& query, CHttpResponse& res) {
    std::string unknown;
    if (!OnlyParams(req, {"after", "limit", "tail", "since", "format", "station"}, unknown)) {
        SetQueryError(res, unknown, "unknown or repeated query parameter.");
        return false;
    }
    query.after = req.Param("after");
    query.format = req.HasParam("format") ? req.Param("format") : "json";
    query.station = req.HasParam("station") ? req.Param("station") : std::string();
    if (req.HasParam("limit") && !ParseCount(req.Param("limit"), kRecordsMax, query.limit)) {
        SetQueryError(res, "limit", "a number of records from 1 to 1000.");
        return false;
    }
    if (req.HasParam("tail") && !ParseCount(req.Param("tail"), kTailMax, query.tail)) {
        SetQueryError(res, "tail", "a number of records from 1 to 100000.");
        return false;
    }
    if (query.tail > 0 && (req.HasParam("after") || req.HasParam("limit"))) {
        SetQueryError(res, "tail", "the last records, not with after or limit.");
        return false;
    }
    if (req.HasParam("after") && (query.after.empty() || query.after.size() > 64)) {
        SetQueryError(res, "after", "the id of a record.");
        return false;
    }
    if (req.HasParam("since") && !ParseSince(req.Param("since"), query.filter.since)) {
        SetQueryError(res, "since",
                      "a time with its offset (2026-12-16T07:00:00Z, 2026-12-16T08:00:00+01:00).");
        return false;
    }
    if (query.format != "json" && query.format != "jsonl" && query.format != "csv") {
        SetQueryError(res, "format", "json, jsonl or csv.");
        return false;
    }
    const std::string& station = query.station;
    if (req.HasParam("station") &&
        (station.empty() || station.size() > kMaxStationName || HasControlCharacters(station))) {
        SetQueryError(res, "station", "a station's name, or all.");
        return false;
    }
    return true;
}

// CSV and JSON lines go as files to keep; JSON is an answer to read.
void SetDownloadHeaders(const std::string& format, CHttpResponse& res) {
    if (format == "csv") {
        res.Set("Content-Disposition", "attachment; filename=\"records.csv\"");
        res.Set("Content-Type", "text/csv; charset=utf-8");
    } else if (format == "jsonl") {
        res.Set("Content-Disposition", "attachment; filename=\"records.jsonl\"");
        res.Set("Content-Type", "application/jsonl");
    }
}

void AnswerRecordPage(const CHttpRequest& req, const std::string& format, CRecordPage& page,
                      CHttpResponse& res) {
    std::vector<json>& records = page.records;
    const bool more = page.more;
    // A page says that it is one: how many it holds, and where the next one is.
    res.Set("X-Record-Count", std::to_string(records.size()));
    if (more && !records.empty()) {
        res.Set("Link", "<" + NextPage(req, RecordId(records.back())) + ">; rel=\"next\"");
    }
    if (format != "json") {
        res.status = 200;
        res.body = format == "csv" ? RecordsCsvHeader() : std::string();
        for (const json& r : records) {
            res.body += format == "csv" ? RecordCsvLine(r) : r.dump() + "\n";
        }
        return;
    }
    json list = json::array();
    for (json& r : records) {
        list.push_back(std::move(r));
    }
    const json next = more && !list.empty() ? list.back()["id"] : json();
    SetJson(res, {{"records", list}, {"next_after", next}});
}

// Where a stream resumes: RUN:SEQ from Last-Event-ID, or a bare SEQ (and ?after=SEQ) of this
// run. False when it is neither.
bool ParseEventId(const std::string& text, bool withRun, std::string& run, std::uint64_t& seq) {
    std::string number = text;
    const std::size_t colon = withRun ? text.find(':') : std::string::npos;
    if (colon != std::string::npos) {
        run = text.substr(0, colon);
        number = text.substr(colon + 1);
        if (run.empty() || run.size() > 64) {
            return false;
        }
        for (char c : run) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                return false;
            }
        }
    }
    std::size_t n = 0;
    if (number == "0") {
        seq = 0;
        return true;
    }
    if (!ParseCount(number, 999999999, n)) {
        return false;
    }
    seq = n;
    return true;
}

} // namespace

void CStationService::CImpl::StreamRecords(const CRecordsQuery& query, CHttpResponse& res) {
    CRecordReader reader(options.recordPath, query.filter);
    if (!query.after.empty() && !reader.SkipPast(query.after)) {
        SetError(res, 404, "not-found", "No record has the id given in after.");
        return;
    }
    SetDownloadHeaders(query.format, res);
    res.status = 200;
    res.stream = std::make_shared<CRecordStream>(std::move(reader), query.format == "csv");
}

void CStationService::CImpl::Records(const CHttpRequest& req, CHttpResponse& res) {
    CRecordsQuery query;
    if (!ParseRecordsQuery(req, query, res)) {
        return;
    }
    // This station's records unless asked otherwise: a record file may be shared by several.
    query.filter.everyStation = query.station == "all";
    query.filter.station = req.HasParam("station") ? query.station : core->Snapshot().station;
    // A download without a limit is every record, however many: read as it is sent.
    if (query.format != "json" && !req.HasParam("limit") && query.tail == 0) {
        StreamRecords(query, res);
        return;
    }
    // A page reads only the lines it returns.
    CRecordPage page = recordIndex->Page(query.filter, query.after, query.limit, query.tail);
    if (!page.afterFound) {
        SetError(res, 404, "not-found", "No record has the id given in after.");
        return;
    }
    SetDownloadHeaders(query.format, res);
    AnswerRecordPage(req, query.format, page, res);
}

void CStationService::CImpl::Events(const CHttpRequest& req, CHttpResponse& res) {
    std::string unknown;
    if (!OnlyParams(req, {"after"}, unknown)) {
        SetQueryError(res, unknown, "unknown or repeated query parameter.");
        return;
    }
    // Resumes after the last event the client has (Last-Event-ID), or the one it names; else
    // it starts with the next event.
    const bool byHeader = !req.Header("Last-Event-ID").empty();
    const std::string from = byHeader ? req.Header("Last-Event-ID") : req.Param("after");
    const std::uint64_t newest = core->NewestEvent();
    std::uint64_t after = newest;
    bool restarted = false;
    if (!from.empty()) {
        std::string run = runId;
        std::uint64_t n = 0;
        if (!ParseEventId(from, byHeader, run, n)) {
            SetQueryError(res, byHeader ? "Last-Event-ID" : "after",
                          byHeader ? "an event's id (RUN:SEQ), or its number."
                                   : "an event's number.");
            return;
        }
        if (run != runId || n > newest) {
            // Another run's numbers (or a number from before this program started): everything
            // now kept is new to the client.
            restarted = true;
            after = 0;
        } else {
            after = n;
        }
    }
    if (streams.fetch_add(1) >= options.maxStreams) {
        --streams;
        res.Set("Retry-After", "10");
        SetError(res, 503, "too-many-streams", "Too many event streams are open; try later.");
        return;
    }
    res.status = 200;
    res.Set("Content-Type", "text/event-stream");
    res.Set("X-Accel-Buffering", "no");
    res.stream = std::make_shared<CEventStream>(*core, stopping, streams, runId, after, restarted);
}

bool CEventStream::Next(std::string& out) {
    // At the service's end a stream still gets what happened up to then, then ends.
    const bool last = m_stopping;
    if (m_first) {
        m_first = false;
        out += "retry: " + std::to_string(kStreamRetryMs) + "\n\n";
        if (m_restarted) {
            out += "data: " +
                   json{{"event", "gap"},
                        {"after", nullptr},
                        {"message", "The station has restarted since your last event."}}
                       .dump() +
                   "\n\n";
        }
    }
    bool missed = false;
    const std::vector<station::CStationEvent> events = m_core.EventsAfter(m_position, &missed);
    if (missed) {
        out += "data: " +
               json{{"event", "gap"},
                    {"after", m_position},
                    {"message", "Some events are no longer kept; read the station again."}}
                   .dump() +
               "\n\n";
    }
    for (const station::CStationEvent& e : events) {
        out += "id: " + m_run + ":" + std::to_string(e.seq) + "\ndata: " + EventJson(e).dump() +
               "\n\n";
        m_position = e.seq;
    }
    const auto now = std::chrono::steady_clock::now();
    if (out.empty() && now - m_said >= kStreamPing) {
        out = ": alive\n\n";
    }
    if (!out.empty()) {
        m_said = now;
    }
    return !last;
}

void CStationService::CImpl::CatchUpMetrics() {
    if (!metrics) {
        return;
    }
    std::lock_guard<std::mutex> lock(metricsMutex);
    bool missed = false;
    for (const station::CStationEvent& e : core->EventsAfter(metricsPosition, &missed)) {
        metrics->OnEvent(e);
        metricsPosition = e.seq;
    }
}

void CStationService::CImpl::Pump() {
    // One thread follows the core for everyone: the metrics see each event as it comes, and the
    // event streams are woken once per batch rather than each waiting on the core itself.
    std::uint64_t position = core->NewestEvent();
    // The record file's index is built once here, not by the first request that needs it.
    recordIndex->Refresh();
    while (!stopping) {
        position = core->WaitForEvent(
            position, std::chrono::duration_cast<std::chrono::milliseconds>(kPumpWait));
        CatchUpMetrics();
        if (streams.load() == 0 || position <= streamsWoken) {
            continue;
        }
        // Many channels make many events: streams that woke and wrote for each one would spend
        // the station's time on wake-ups and small writes. They are gathered briefly.
        std::this_thread::sleep_for(kStreamBatch);
        streamsWoken = core->NewestEvent();
        server.Wake();
    }
}

CStationService::CStationService() : m_impl(std::make_unique<CImpl>()) {}

CStationService::~CStationService() {
    Stop();
}

int CStationService::Port() const {
    return m_impl->port;
}

bool CStationService::AddressInUse() const {
    return m_impl->listenError == ListenError::InUse;
}

bool CStationService::Start(station::CStationCore& core, const CServiceOptions& options,
                            std::string& reason) {
    CImpl& impl = *m_impl;
    impl.core = &core;
    impl.options = options;
    if (!PrepareStateDir(options.stateDir, reason)) {
        reason = "the state folder cannot be used: " + reason;
        return false;
    }
    impl.names = {"localhost", "127.0.0.1", "[::1]"};
    for (const std::string& name : options.allowHosts) {
        impl.names.insert(
            Lower(name.find(':') != std::string::npos && name[0] != '[' ? "[" + name + "]" : name));
    }
    // An address of its own that it was told to listen on is one of its names too.
    if (options.host != "0.0.0.0" && options.host != "::" && !options.host.empty()) {
        impl.names.insert(Lower(
            options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host));
    }
    impl.metrics = MakeServiceMetrics(core.Snapshot().station);
    impl.recordIndex = std::make_unique<CRecordIndex>(options.recordPath);
    CHttpLimits limits;
    // Every event stream may be open and the page and API still answer.
    limits.maxPerClient = std::max<std::size_t>(limits.maxPerClient, options.maxStreams + 16);
    limits.maxConnections = std::max(limits.maxConnections, limits.maxPerClient * 2);
    if (!impl.server.Listen(options.host, options.port, options.tlsCert, options.tlsKey, impl,
                            limits, reason, impl.listenError)) {
        return false;
    }
    impl.port = impl.server.Port();
    impl.pump = std::thread([&impl] { impl.Pump(); });
    return true;
}

void CStationService::Stop() {
    CImpl& impl = *m_impl;
    impl.stopping = true;
    // The pump wakes the server's streams: it ends before the server does.
    if (impl.pump.joinable()) {
        impl.pump.join();
    }
    // The streams send what is left and end; the server then closes what remains.
    impl.server.Wake();
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (impl.streams.load() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    impl.server.Stop();
}

const char kKeptImageName[] = "image.bin";

station::CImageOrigin KeptImageOrigin(const std::string& stateDir, const std::string& sha256) {
    station::CImageOrigin origin;
    origin.uploaded = true;
    std::string reason;
    if (!IsOwnFile(stateDir, kOriginName, reason)) {
        return origin;
    }
    std::ifstream in(stateDir + "/" + kOriginName, std::ios::binary);
    std::string text(4096, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    const json facts = json::parse(text, nullptr, false);
    const auto field = [&facts](const char* key) {
        const auto it = facts.find(key);
        return it != facts.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!facts.is_object() || sha256.empty() || field("sha256") != sha256) {
        return origin;
    }
    origin.uploadedAt = field("at");
    origin.uploadedBy = field("by");
    const std::string name = field("name");
    if (name.size() <= kMaxFileName && !HasControlCharacters(name) &&
        name.find_first_of("/\\") == std::string::npos) {
        origin.originalName = name;
    }
    return origin;
}

bool DropKeptImage(const std::string& stateDir, std::string& reason) {
    std::string why;
    RemoveStateFile(stateDir, kOriginName, why);
    RemoveStateFile(stateDir, kImageSignatureName, why);
    return RemoveStateFile(stateDir, kKeptImageName, reason);
}

} // namespace service
