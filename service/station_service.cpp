// The station's HTTP/JSON API on cpp-httplib: routes, limits, the token, the event stream.
#include "station_service.h"

#include "openapi.h"
#include "service_json.h"
#include "service_metrics.h"
#include "service_os.h"
#include "service_tls.h"
#include "web_assets.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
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
constexpr auto kIoTimeout = 5s;          // a client that sends or takes nothing this long goes
constexpr auto kKeepAlive = 5s;
constexpr auto kStreamWait = 1s;     // an event stream looks for events this often
constexpr auto kStreamPing = 15s;    // ... and says it is alive this often
constexpr auto kStreamBatch = 100ms; // events this close together go out in one write
constexpr int kStreamRetryMs = 2000; // a client reconnects after this long
constexpr std::size_t kWorkersBeyondStreams = 8;
const char kImageName[] = "image.bin";

void SendError(httplib::Response& res, int status, const std::string& kind,
               const std::string& message) {
    res.status = status;
    res.set_content(json{{"error", kind}, {"message", message}}.dump(), "application/json");
}

void SendJson(httplib::Response& res, const json& body) {
    res.status = 200;
    res.set_content(body.dump(), "application/json");
}

// Equal texts in a time that depends only on their lengths, so that a token cannot be guessed
// one character at a time.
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

bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

std::string MediaType(const httplib::Request& req) {
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') {
        type.pop_back();
    }
    for (char& c : type) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return type;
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
bool JsonBody(const httplib::Request& req, httplib::Response& res, json& body) {
    if (MediaType(req) != "application/json") {
        SendError(res, 415, "unsupported-media-type", "A body must be application/json.");
        return false;
    }
    if (req.body.size() > kMaxJsonBody) {
        SendError(res, 413, "too-large", "The body is too large.");
        return false;
    }
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        SendError(res, 400, "bad-json", "The body is not a JSON object.");
        return false;
    }
    return true;
}

// A request's query: only the names a route knows, each once.
bool OnlyParams(const httplib::Request& req, const std::set<std::string>& known,
                std::string& unknown) {
    std::set<std::string> seen;
    for (const auto& param : req.params) {
        if (known.count(param.first) == 0 || !seen.insert(param.first).second) {
            unknown = param.first;
            return false;
        }
    }
    return true;
}

} // namespace

struct CStationService::CImpl {
    station::CStationCore* core = nullptr;
    CServiceOptions options;
    std::unique_ptr<httplib::Server> server;
    std::unique_ptr<CServiceMetrics> metrics;
    std::thread listener;
    std::thread pump;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> streams{0};
    std::mutex verbMutex; // a start and an image upload are one at a time
    int port = 0;

    // Which methods each route takes, for 405 and its Allow header.
    std::map<std::string, std::string> allowed;

    void Route(const std::string& path, const std::string& methods);
    bool Authorized(const httplib::Request& req, httplib::Response& res) const;
    void Station(httplib::Response& res);
    void Verb(const httplib::Request& req, httplib::Response& res, const std::string& verb);
    void Image(const httplib::Request& req, httplib::Response& res);
    void Serial(const httplib::Request& req, httplib::Response& res);
    void Records(const httplib::Request& req, httplib::Response& res);
    void Events(const httplib::Request& req, httplib::Response& res);
    void Metrics(httplib::Response& res);
    void Pump();
};

void CStationService::CImpl::Route(const std::string& path, const std::string& methods) {
    allowed[path] = methods;
}

bool CStationService::CImpl::Authorized(const httplib::Request& req, httplib::Response& res) const {
    // Requests from a page of another site are refused whatever they carry: the API has no CORS.
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty()) {
        const std::string host = req.get_header_value("Host");
        if (origin != "http://" + host && origin != "https://" + host) {
            SendError(res, 403, "forbidden", "Requests from other sites are not taken.");
            return false;
        }
    }
    if (options.token.empty()) {
        // Loopback only: a name that resolves to us by a trick of DNS is not our name.
        std::string host = req.get_header_value("Host");
        if (!host.empty() && host[0] == '[') {
            host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        if (!host.empty() && !IsLoopbackHost(host)) {
            SendError(res, 403, "forbidden",
                      "This station answers only requests to a loopback address.");
            return false;
        }
        return true;
    }
    const std::string auth = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    if (!StartsWith(auth, scheme) || !SameSecret(auth.substr(scheme.size()), options.token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        SendError(res, 401, "unauthorized", "A valid token is needed (Authorization: Bearer).");
        return false;
    }
    return true;
}

void CStationService::CImpl::Station(httplib::Response& res) {
    // The newest event first: a client that reads the events after it misses none.
    const std::uint64_t seq = core->NewestEvent();
    SendJson(res, StationJson(core->Snapshot(), seq));
}

void CStationService::CImpl::Verb(const httplib::Request& req, httplib::Response& res,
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
                item.value().get<std::string>().size() <= 200) {
                reason = item.value().get<std::string>();
                continue;
            }
            SendError(res, 400, "bad-field", "Unknown or malformed field: " + item.key());
            return;
        }
    }
    std::lock_guard<std::mutex> lock(verbMutex);
    const station::StationState state = core->Snapshot().state;
    if (verb == "start") {
        if (!core->Start()) {
            SendError(res, 409, "conflict",
                      state == station::StationState::Ended
                          ? "The station has no update file: upload one first."
                          : "The station is already running.");
            return;
        }
    } else if (state == station::StationState::Ended) {
        SendError(res, 409, "conflict", "The station is not running.");
        return;
    } else if (verb == "stop") {
        core->Stop();
    } else {
        core->Abort(reason.empty() ? "aborted over the API" : "aborted over the API: " + reason);
    }
    SendJson(res, {{"state", station::StateName(core->Snapshot().state)}});
}

void CStationService::CImpl::Image(const httplib::Request& req, httplib::Response& res) {
    if (MediaType(req) != "application/octet-stream") {
        SendError(res, 415, "unsupported-media-type",
                  "The update file goes as application/octet-stream.");
        return;
    }
    if (req.body.size() > kMaxImage) {
        SendError(res, 413, "too-large", "An update file is at most 4194304 bytes.");
        return;
    }
    std::lock_guard<std::mutex> lock(verbMutex);
    if (core->Snapshot().state != station::StationState::Ended) {
        SendError(res, 409, "busy", "Boxes are being updated: stop the station first.");
        return;
    }
    // Checked by the station's own loader from a file of ours, then put in place whole.
    std::string reason;
    const std::string candidate = std::string(kImageName) + ".check";
    if (!ReplaceFileAtomically(options.stateDir, candidate, req.body, reason)) {
        SendError(res, 507, "storage", "The update file cannot be kept: " + reason);
        return;
    }
    const char separator = options.stateDir.find('\\') != std::string::npos ? '\\' : '/';
    const std::string checkPath = options.stateDir + separator + candidate;
    const station::CImageLoad load = station::LoadStationImage(checkPath);
    std::remove(checkPath.c_str());
    if (!load.ok) {
        json reasons = json::array();
        for (const std::string& m : load.messages) {
            reasons.push_back(m);
        }
        res.status = 422;
        res.set_content(json{{"error", "image-rejected"},
                             {"message", "The update file was rejected."},
                             {"reasons", reasons}}
                            .dump(),
                        "application/json");
        return;
    }
    if (!ReplaceFileAtomically(options.stateDir, kImageName, req.body, reason)) {
        SendError(res, 507, "storage", "The update file cannot be kept: " + reason);
        return;
    }
    const std::string path = station::AbsolutePath(options.stateDir + separator + kImageName);
    // The facts as the station now has them: the file is hashed once.
    core->ReplaceImage(load.image, path);
    SendJson(res, {{"file", FileJson(core->Snapshot().file)}});
}

void CStationService::CImpl::Serial(const httplib::Request& req, httplib::Response& res) {
    // {"serial": TEXT}, as a barcode scanner gave it; the channel by its slot name (else its
    // port as given).
    json body;
    if (!JsonBody(req, res, body)) {
        return;
    }
    for (const auto& item : body.items()) {
        if (item.key() != "serial" || !item.value().is_string()) {
            SendError(res, 400, "bad-field", "Unknown or malformed field: " + item.key());
            return;
        }
    }
    if (!body.contains("serial")) {
        SendError(res, 400, "bad-field", "The field serial is missing.");
        return;
    }
    const std::string channel = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    std::string error;
    switch (core->SetSerial(channel, body["serial"].get<std::string>(), &error)) {
    case station::SerialResult::Taken:
        SendJson(res, {{"channel", core->FindChannel(channel)}, {"serial", body["serial"]}});
        return;
    case station::SerialResult::NoSuchChannel:
        SendError(res, 404, "not-found", "No channel has this slot name or port.");
        return;
    case station::SerialResult::Invalid:
        SendError(res, 422, "bad-serial", error.empty() ? "Not a serial number." : error);
        return;
    }
}

void CStationService::CImpl::Records(const httplib::Request& req, httplib::Response& res) {
    std::string unknown;
    if (!OnlyParams(req, {"after", "limit", "tail", "since", "format"}, unknown)) {
        SendError(res, 400, "bad-query", "Unknown or repeated query parameter: " + unknown);
        return;
    }
    std::size_t limit = kRecordsDefault;
    std::size_t tail = 0;
    std::string since;
    const std::string after = req.get_param_value("after");
    const std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
    if ((req.has_param("limit") && !ParseCount(req.get_param_value("limit"), kRecordsMax, limit)) ||
        (req.has_param("tail") && !ParseCount(req.get_param_value("tail"), kTailMax, tail)) ||
        (req.has_param("since") && !NormalizeUtc(req.get_param_value("since"), since)) ||
        (format != "json" && format != "jsonl" && format != "csv") ||
        (req.has_param("after") && (after.empty() || after.size() > 64)) ||
        (tail > 0 && (req.has_param("after") || req.has_param("limit")))) {
        SendError(res, 400, "bad-query",
                  "Query: after=ID, limit=1..1000, tail=N (not with after or limit), "
                  "since=UTC time (2026-12-16T07:00:00Z), format=json|jsonl|csv.");
        return;
    }
    std::deque<json> records;
    bool found = after.empty();
    bool more = false;
    if (!options.recordPath.empty()) {
        std::ifstream in(options.recordPath, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) {
                break; // a line still being written
            }
            json record = json::parse(line, nullptr, false);
            if (record.is_discarded() || !record.is_object() || !record.contains("id")) {
                continue; // not one of our records
            }
            if (!found) {
                found = record["id"] == after;
                continue;
            }
            if (!since.empty() && record.value("time_start", std::string()) < since) {
                continue;
            }
            if (tail > 0) {
                records.push_back(std::move(record));
                if (records.size() > tail) {
                    records.pop_front();
                }
            } else if (records.size() == limit) {
                more = true;
                break;
            } else {
                records.push_back(std::move(record));
            }
        }
    }
    if (!found) {
        SendError(res, 404, "not-found", "No record has the id given in after.");
        return;
    }
    if (format == "csv") {
        std::string body = RecordsCsvHeader();
        for (const json& r : records) {
            body += RecordCsvLine(r);
        }
        res.set_header("Content-Disposition", "attachment; filename=\"records.csv\"");
        res.set_content(body, "text/csv; charset=utf-8");
        return;
    }
    if (format == "jsonl") {
        std::string body;
        for (const json& r : records) {
            body += r.dump() + "\n";
        }
        res.set_header("Content-Disposition", "attachment; filename=\"records.jsonl\"");
        res.set_content(body, "application/jsonl");
        return;
    }
    json list = json::array();
    for (json& r : records) {
        list.push_back(std::move(r));
    }
    const json next = more && !list.empty() ? list.back()["id"] : json();
    SendJson(res, {{"records", list}, {"next_after", next}});
}

void CStationService::CImpl::Events(const httplib::Request& req, httplib::Response& res) {
    std::string unknown;
    if (!OnlyParams(req, {"after"}, unknown)) {
        SendError(res, 400, "bad-query", "Unknown or repeated query parameter: " + unknown);
        return;
    }
    // Resumes after the last event the client has (Last-Event-ID), or the one it names; else
    // it starts with the next event.
    std::string from = req.get_header_value("Last-Event-ID");
    if (from.empty()) {
        from = req.get_param_value("after");
    }
    const std::uint64_t newest = core->NewestEvent();
    std::uint64_t after = newest;
    bool restarted = false;
    if (!from.empty()) {
        std::size_t n = 0;
        if (from == "0") {
            after = 0;
        } else if (!ParseCount(from, 999999999, n)) {
            SendError(res, 400, "bad-query", "Last-Event-ID / after must be an event number.");
            return;
        } else if (n > newest) {
            // A number from before this program started: everything now kept is new.
            restarted = true;
            after = 0;
        } else {
            after = n;
        }
    }
    if (streams.fetch_add(1) >= options.maxStreams) {
        --streams;
        res.set_header("Retry-After", "10");
        SendError(res, 503, "too-many-streams", "Too many event streams are open; try later.");
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto position = std::make_shared<std::uint64_t>(after);
    auto first = std::make_shared<bool>(true);
    auto pinged =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, position, first, pinged, restarted](std::size_t, httplib::DataSink& sink) {
            if (stopping) {
                sink.done();
                return true;
            }
            std::string out;
            if (*first) {
                *first = false;
                out += "retry: " + std::to_string(kStreamRetryMs) + "\n\n";
                if (restarted) {
                    out += "data: " +
                           json{{"event", "gap"},
                                {"after", nullptr},
                                {"message", "The station has restarted since your last event."}}
                               .dump() +
                           "\n\n";
                }
            }
            // Many channels make many events: a stream that woke and wrote for each one would
            // spend the station's time on wake-ups and small writes. It gathers them briefly.
            if (core->WaitForEvent(*position, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  kStreamWait)) > *position) {
                std::this_thread::sleep_for(kStreamBatch);
            }
            bool missed = false;
            const std::vector<station::CStationEvent> events =
                core->EventsAfter(*position, &missed);
            if (missed) {
                out += "data: " +
                       json{{"event", "gap"},
                            {"after", *position},
                            {"message", "Some events are no longer kept; read the station again."}}
                           .dump() +
                       "\n\n";
            }
            for (const station::CStationEvent& e : events) {
                out += "id: " + std::to_string(e.seq) + "\ndata: " + EventJson(e).dump() + "\n\n";
                *position = e.seq;
            }
            const auto now = std::chrono::steady_clock::now();
            if (out.empty() && now - *pinged >= kStreamPing) {
                out = ": alive\n\n";
            }
            if (!out.empty()) {
                *pinged = now;
                if (!sink.write(out.data(), out.size())) {
                    return false;
                }
            }
            return true;
        },
        [this](bool) { --streams; });
}

void CStationService::CImpl::Metrics(httplib::Response& res) {
    res.status = 200;
    res.set_content(metrics->Text(core->Snapshot(), streams.load()),
                    "text/plain; version=0.0.4; charset=utf-8");
}

void CStationService::CImpl::Pump() {
    std::uint64_t position = 0;
    while (!stopping) {
        core->WaitForEvent(position, 500ms);
        bool missed = false;
        for (const station::CStationEvent& e : core->EventsAfter(position, &missed)) {
            metrics->OnEvent(e);
            position = e.seq;
        }
    }
}

CStationService::CStationService() : m_impl(std::make_unique<CImpl>()) {}

CStationService::~CStationService() {
    Stop();
}

int CStationService::Port() const {
    return m_impl->port;
}

bool CStationService::Start(station::CStationCore& core, const CServiceOptions& options,
                            std::string& reason) {
    CImpl& impl = *m_impl;
    impl.core = &core;
    impl.options = options;
    if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
        if (!MakeTlsServer(options, impl.server, reason)) {
            return false;
        }
    } else {
        impl.server = std::make_unique<httplib::Server>();
    }
    impl.metrics = MakeServiceMetrics();
    httplib::Server& svr = *impl.server;
    const std::size_t workers = options.maxStreams + kWorkersBeyondStreams;
    svr.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    svr.set_payload_max_length(kMaxImage);
    svr.set_read_timeout(kIoTimeout);
    svr.set_write_timeout(kIoTimeout);
    svr.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(kKeepAlive).count());
    // An answer goes out as its headers and then its body: with Nagle's algorithm the body
    // would wait for the client's delayed acknowledgement of the headers (40 ms on Linux).
    svr.set_tcp_nodelay(true);
    svr.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response& res) {
        // The page and its files are public (it asks for the token itself); nothing else is.
        const bool page =
            req.path == "/" || StartsWith(req.path, "/static/") || req.path == "/openapi.json";
        if (!page && !impl.Authorized(req, res)) {
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Answers without a body of their own (a route unknown, a method not taken, a body too
    // large) get the API's JSON error.
    svr.set_error_handler([&impl](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) {
            return;
        }
        const auto route = impl.allowed.find(req.path);
        if (res.status == 404 && route != impl.allowed.end()) {
            res.set_header("Allow", route->second);
            SendError(res, 405, "method-not-allowed",
                      req.method + " is not taken here; " + route->second + " is.");
        } else if (res.status == 404) {
            SendError(res, 404, "not-found", "No such route.");
        } else if (res.status == 400 && (req.method == "POST" || req.method == "PUT") &&
                   !req.has_header("Content-Length")) {
            SendError(res, 400, "bad-request",
                      "A " + req.method + " needs Content-Length (0 without a body).");
        } else if (res.status == 413) {
            SendError(res, 413, "too-large", "The request is too large.");
        } else {
            SendError(res, res.status, "bad-request", "The request was not understood.");
        }
    });

    impl.Route("/api/v1/station", "GET");
    svr.Get("/api/v1/station",
            [&impl](const httplib::Request&, httplib::Response& res) { impl.Station(res); });
    for (const char* verb : {"start", "stop", "abort"}) {
        const std::string name = verb;
        impl.Route("/api/v1/station/" + name, "POST");
        svr.Post("/api/v1/station/" + name,
                 [&impl, name](const httplib::Request& req, httplib::Response& res) {
                     impl.Verb(req, res, name);
                 });
    }
    // Slot names are letters, digits, '-' and '_'; the route takes nothing else.
    svr.Post(
        R"(/api/v1/channels/([A-Za-z0-9_-]{1,32})/serial)",
        [&impl](const httplib::Request& req, httplib::Response& res) { impl.Serial(req, res); });
    impl.Route("/api/v1/image", "PUT");
    svr.Put("/api/v1/image",
            [&impl](const httplib::Request& req, httplib::Response& res) { impl.Image(req, res); });
    impl.Route("/api/v1/records", "GET");
    svr.Get("/api/v1/records", [&impl](const httplib::Request& req, httplib::Response& res) {
        impl.Records(req, res);
    });
    impl.Route("/api/v1/events", "GET");
    svr.Get("/api/v1/events", [&impl](const httplib::Request& req, httplib::Response& res) {
        impl.Events(req, res);
    });
    // The web page, from the program itself: "/" is its page, "/static/" its files.
    const auto serveAsset = [](const std::string& path, httplib::Response& res) {
        const CWebAsset* asset = FindWebAsset(path);
        if (asset == nullptr) {
            SendError(res, 404, "not-found", "No such file.");
            return;
        }
        // The program may be updated under an open page: the browser asks again each time.
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(asset->body.data(), asset->body.size(), std::string(asset->contentType));
    };
    impl.Route("/", "GET");
    svr.Get("/", [serveAsset](const httplib::Request&, httplib::Response& res) {
        serveAsset("/index.html", res);
    });
    svr.Get(R"(/static/[^/]+)", [serveAsset](const httplib::Request& req, httplib::Response& res) {
        serveAsset(req.path, res);
    });
    impl.Route("/openapi.json", "GET");
    svr.Get("/openapi.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(OpenApiDocument(), "application/json");
    });
    if (impl.metrics) {
        impl.Route("/metrics", "GET");
        svr.Get("/metrics",
                [&impl](const httplib::Request&, httplib::Response& res) { impl.Metrics(res); });
    }

    if (options.port == 0) {
        impl.port = svr.bind_to_any_port(options.host);
    } else {
        impl.port = svr.bind_to_port(options.host, options.port) ? options.port : -1;
    }
    if (impl.port <= 0) {
        reason = "cannot listen on " + options.host + ":" + std::to_string(options.port) +
                 " (in use, or not an address of this computer)";
        impl.server.reset();
        return false;
    }
    impl.listener = std::thread([&svr] { svr.listen_after_bind(); });
    if (impl.metrics) {
        impl.pump = std::thread([&impl] { impl.Pump(); });
    }
    return true;
}

void CStationService::Stop() {
    CImpl& impl = *m_impl;
    impl.stopping = true;
    if (impl.server) {
        impl.server->stop();
    }
    if (impl.listener.joinable()) {
        impl.listener.join();
    }
    if (impl.pump.joinable()) {
        impl.pump.join();
    }
    impl.server.reset();
}

} // namespace service
