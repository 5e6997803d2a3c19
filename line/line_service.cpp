// The line's routes and the two watchers beside the stations' followers: the database's yield
// and Prometheus's alerts, each asked on a clock and shown with when it last answered.
#include "line_service.h"

#include "http_client.h"
#include "http_admission.h"
#include "http_server.h"
#include "line_assets.h"
#include "line_time.h"
#include "pg_connection.h"
#include "station_follower.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace line {

// Serves one page and one JSON answer that sums up the stations, the database's yield and
// Prometheus's alerts. `Start` checks the configuration, opens the server and starts a follower
// for each station and, where configured, a watcher thread for the database and one for the
// alerts. The watchers store their last findings under one mutex, and `Line` builds the answer
// from these, so a page request never waits for a query. A failed round changes the state and the
// problem but keeps the older data with its time. `Stop` wakes and joins the threads before it
// closes what they use.
const char kYieldByHourSql[] = "SELECT station, coalesce(slot, port) AS slot,\n"
                               "       to_char(date_trunc('hour', time_end AT TIME ZONE 'UTC'),\n"
                               "               'YYYY-MM-DD\"T\"HH24\":00:00Z\"') AS hour,\n"
                               "       count(*) AS boxes,\n"
                               "       count(*) FILTER (WHERE outcome = 'ok') AS good\n"
                               "FROM stb_records\n"
                               "WHERE time_end >= $1::timestamptz AND outcome <> 'stopped'\n"
                               "GROUP BY 1, 2, 3\n"
                               "ORDER BY 3, 1, 2";

bool Available() {
    return true;
}

const char* UnavailableReason() {
    return "";
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using service::CHttpRequest;
using service::CHttpResponse;

constexpr auto kDatabaseEvery = 5s;
// Given anew to the connection attempt and to each of the two queries, so one round can take
// longer than this.
constexpr auto kDatabaseLimit = 5000ms;
constexpr auto kAlertsEvery = 5s;
constexpr auto kAlertsLimit = 5000ms;
constexpr int kTableHours = 12; // hours in the yield table, this one included
constexpr std::size_t kMaxAlerts = 200;
constexpr std::size_t kMaxRows = 10000;
constexpr std::size_t kMaxText = 300;

// Boxes and good boxes by station since $1 (this hour) and $2 (this shift).
const char kStationYieldSql[] =
    "SELECT station,\n"
    "       count(*) FILTER (WHERE time_end >= $1::timestamptz) AS boxes_hour,\n"
    "       count(*) FILTER (WHERE time_end >= $1::timestamptz AND outcome = 'ok') AS good_hour,\n"
    "       count(*) AS boxes_shift,\n"
    "       count(*) FILTER (WHERE outcome = 'ok') AS good_shift\n"
    "FROM stb_records\n"
    "WHERE time_end >= $2::timestamptz AND outcome <> 'stopped'\n"
    "GROUP BY 1";

const char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// The cast matters: `tolower` is undefined for the negative values a `char` above 0x7f can have.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Only fills in the status and the body; callers outside it add the common headers with `Finish`
// afterwards.
void SetError(CHttpResponse& res, int status, const std::string& kind, const std::string& message) {
    res.status = status;
    res.Set("Content-Type", "application/json");
    res.body = json{{"error", kind}, {"message", message}}.dump();
}

// Gives null for a missing key, another type or an `object` that is no object, so callers can pass
// on data from outside unchecked.
json Text(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) {
        return json();
    }
    std::string text = object[key].get<std::string>();
    if (text.size() > kMaxText) {
        text.resize(kMaxText);
        // A cut at 300 bytes can fall inside a UTF-8 character, so trailing bytes with the high
        // bit set go too. With 299 letters and then a two-byte "é", the cut keeps its first byte,
        // and this removes it: 299 bytes remain.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) {
            text.pop_back();
        }
    }
    return text;
}

// An alert of Prometheus's /api/v1/alerts as the page shows it; null when it is not one.
json Alert(const json& a) {
    if (!a.is_object() || !a.contains("labels") || !a["labels"].is_object()) {
        return json();
    }
    const json& labels = a["labels"];
    // Annotations are optional. Without them this is null, and `Text` turns that into a null
    // summary.
    const json annotations = a.contains("annotations") ? a["annotations"] : json();
    return {{"name", Text(labels, "alertname")},
            {"state", Text(a, "state")},
            {"severity", Text(labels, "severity")},
            {"station", Text(labels, "station")},
            {"slot", Text(labels, "slot")},
            {"instance", Text(labels, "instance")},
            {"summary", Text(annotations, "summary")},
            {"since", Text(a, "activeAt")}};
}

// A count in a row of json_agg: a number, whatever the server's JSON makes of bigint.
long long Count(const json& row, const char* key) {
    if (!row.is_object() || !row.contains(key)) {
        return 0;
    }
    const json& v = row[key];
    // Anything but an integer counts as 0, including a number written as a string or with a
    // fraction.
    return v.is_number_integer() ? v.get<long long>() : 0;
}

} // namespace

// Shared by the server's threads, which call the handler methods, and the two watcher threads. The
// fields marked (mutex) are touched only with the mutex held; `config`, `options` and `names` are
// filled before the server listens and only read afterwards.
struct CLineService::CImpl : service::CHttpHandler {
    CLineConfig config;
    service::CServiceOptions options;
    std::vector<std::unique_ptr<CStationFollower>> followers;
    service::CHttpServer server;
    std::set<std::string> names;
    service::ListenError listenError = service::ListenError::None;
    // Told once Listen returns, while its threads may already be answering.
    std::atomic<int> port{0};

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;         // (mutex)
    // Separate from `stopping` because `CHttpClient` keeps a reference to an atomic flag and reads
    // it without the mutex.
    std::atomic<bool> quit{false}; // the same, for waits on the network
    // -1 means not open, which is how `Stop` tells whether there is something to write to and
    // close.
    int stopPipe[2] = {-1, -1};
    std::thread database;
    std::thread alerts;
    // What the watchers last found (mutex).
    json yieldRows = json::array();
    std::map<std::string, json> stationYield; // by the station's name in its records
    std::string databaseState = "not asked yet";
    std::string databaseProblem;
    std::string databaseAt;
    std::string hourStart;
    std::string shiftStart;
    json alertList = json::array();
    std::string alertsState = "not asked yet";
    std::string alertsProblem;
    std::string alertsAt;

    bool Admit(const CHttpRequest& head, std::uint64_t& bodyLimit, CHttpResponse& res) override;
    void Handle(const CHttpRequest& req, CHttpResponse& res) override;
    void Refuse(int status, const std::string& message, CHttpResponse& res) override;
    void Finish(CHttpResponse& res, bool asset) const;
    json Line();
    void WatchDatabase();
    void WatchAlerts();
    bool Sleep(std::chrono::milliseconds time);
};

// True means go on, false means stop. The predicate is checked before waiting, so a stop that came
// during the work ends the loop at once, and one that comes while waiting cuts the wait short.
bool CLineService::CImpl::Sleep(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex);
    return !wake.wait_for(lock, time, [this] { return stopping; });
}

void CLineService::CImpl::WatchDatabase() {
    // Lives as long as the thread, so an open connection serves round after round. It gets the
    // pipe's read end; `Stop` writes a byte to the other end.
    recordsdb::CPgConnection db(stopPipe[0]);
    do {
        // One reading of the clock serves both starts, so the hour and the shift of a round cannot
        // come from different moments.
        const auto now = std::chrono::system_clock::now();
        const auto hour = HourStart(now);
        const auto shift = ShiftStart(now, config.shiftStarts);
        const std::string hourText = IsoUtc(hour);
        const std::string shiftText = IsoUtc(shift);
        // The current hour is one of the twelve, so the table begins 11 hours earlier: at 14:00 it
        // starts from 03:00.
        const std::string tableText = IsoUtc(hour - std::chrono::hours(kTableHours - 1));
        std::string error;
        if (!db.IsOpen() && !db.Connect(config.databaseUri, kDatabaseLimit, error)) {
            std::lock_guard<std::mutex> lock(mutex);
            databaseState = "unreachable";
            databaseProblem = error;
            // In a do-while, `continue` goes to the condition, so a failed round also waits in
            // `Sleep` before the next. The lock ends with this block, before `Sleep` takes the
            // same mutex.
            continue;
        }
        // One JSON value a query: the connection's answer holds its first value only.
        const std::string wrap = "SELECT coalesce(json_agg(t), '[]') FROM (";
        // `json_agg` over no rows gives NULL, which `coalesce` turns into an empty list, so an
        // empty table is not taken for a bad answer.
        const recordsdb::CPgResult table =
            db.Exec(wrap + kYieldByHourSql + ") t", {tableText.c_str()}, {0}, kDatabaseLimit);
        recordsdb::CPgResult tiles;
        if (table.ok) {
            tiles = db.Exec(wrap + kStationYieldSql + ") t", {hourText.c_str(), shiftText.c_str()},
                            {0, 0}, kDatabaseLimit);
        }
        // The second query runs only after the first has succeeded, so the one that failed is
        // `tiles` exactly when `table` is ok.
        const recordsdb::CPgResult& failed = table.ok ? tiles : table;
        if (!table.ok || !tiles.ok) {
            // Closing makes the next round connect again. After another error the connection is
            // kept, since only the query failed.
            if (failed.connectionLost) {
                db.Close();
            }
            std::lock_guard<std::mutex> lock(mutex);
            databaseState = "unreachable";
            databaseProblem = failed.message;
            continue;
        }
        // With `false` as the last argument, bad JSON gives a discarded value instead of an
        // exception that would end the thread; the array test below catches it.
        json rows = json::parse(table.firstValue, nullptr, false);
        const json perStation = json::parse(tiles.firstValue, nullptr, false);
        if (!rows.is_array() || !perStation.is_array()) {
            std::lock_guard<std::mutex> lock(mutex);
            databaseState = "unreachable";
            databaseProblem = "the database's answer is not the expected JSON";
            continue;
        }
        if (rows.size() > kMaxRows) {
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kMaxRows), rows.end());
        }
        // Built before the lock is taken, so page requests are not held up while it is filled.
        std::map<std::string, json> byStation;
        for (const json& row : perStation) {
            const json name = Text(row, "station");
            // Rows without a station's name have no tile to go to and are left out.
            if (name.is_string()) {
                byStation[name.get<std::string>()] = {
                    {"hour",
                     {{"boxes", Count(row, "boxes_hour")}, {"good", Count(row, "good_hour")}}},
                    {"shift",
                     {{"boxes", Count(row, "boxes_shift")}, {"good", Count(row, "good_shift")}}}};
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        yieldRows = json::array();
        for (const json& row : rows) {
            yieldRows.push_back({{"station", Text(row, "station")},
                                 {"slot", Text(row, "slot")},
                                 {"hour", Text(row, "hour")},
                                 {"boxes", Count(row, "boxes")},
                                 {"good", Count(row, "good")}});
        }
        stationYield = std::move(byStation);
        databaseState = "connected";
        databaseProblem.clear();
        // The time and both starts are stored together with the rows, so the page shows the bounds
        // these counts were made with even when later rounds fail.
        databaseAt = NowIso();
        hourStart = hourText;
        shiftStart = shiftText;
    } while (Sleep(kDatabaseEvery));
}

void CLineService::CImpl::WatchAlerts() {
    // Outlives the loop's rounds, so the connection to Prometheus is kept between them. `quit`
    // ends a request under way soon after `Stop`.
    CHttpClient client(config.prometheus, std::string(), quit);
    do {
        const CHttpAnswer answer = client.Get("/api/v1/alerts", kAlertsLimit, 4194304);
        // Asked and parsed before the lock is taken, since the request may last up to its limit
        // and `Line` needs the mutex.
        json body =
            answer.ok && answer.status == 200 ? json::parse(answer.body, nullptr, false) : json();
        std::lock_guard<std::mutex> lock(mutex);
        if (!answer.ok || answer.status != 200) {
            alertsState = "unreachable";
            alertsProblem =
                answer.ok ? "Prometheus answered " + std::to_string(answer.status) : answer.error;
            continue;
        }
        // Each test guards the next: looking up a key is valid only once its parent is known to be
        // an object that has it. A body that did not parse fails the first one.
        if (!body.is_object() || !body.contains("data") || !body["data"].is_object() ||
            !body["data"].contains("alerts") || !body["data"]["alerts"].is_array()) {
            alertsState = "unreachable";
            alertsProblem = "the answer is not Prometheus's list of alerts";
            continue;
        }
        // Replaced only after the answer has passed the checks, so a bad one leaves the previous
        // list in place.
        alertList = json::array();
        for (const json& a : body["data"]["alerts"]) {
            const json alert = Alert(a);
            // Entries that are no alerts are skipped and do not count towards the limit.
            if (!alert.is_null() && alertList.size() < kMaxAlerts) {
                alertList.push_back(alert);
            }
        }
        alertsState = "connected";
        alertsProblem.clear();
        alertsAt = NowIso();
    } while (Sleep(kAlertsEvery));
}

json CLineService::CImpl::Line() {
    json stations = json::array();
    std::vector<std::pair<json, std::string>> views;
    // The followers are asked before the mutex is taken, so the watchers are not kept waiting by
    // them.
    for (const auto& f : followers) {
        views.emplace_back(f->View(), f->RecordName());
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [view, recordName] : views) {
        const auto it = stationYield.find(recordName);
        view["record_name"] = recordName;
        view["yield"] =
            it != stationYield.end()
                ? it->second
                : (databaseState == "connected" ? json{{"hour", {{"boxes", 0}, {"good", 0}}},
                                                       {"shift", {{"boxes", 0}, {"good", 0}}}}
                                                : json());
        stations.push_back(std::move(view));
    }
    json warnings = json::array();
    const std::string plain = service::PlainHttpWarning(options);
    if (!plain.empty()) {
        warnings.push_back(plain);
    }
    return {
        {"title", config.title},
        {"now", NowIso()},
        {"stations", stations},
        {"database",
         config.databaseUri.empty()
             ? json()
             : json{{"state", databaseState},
                    {"problem", databaseProblem.empty() ? json() : json(databaseProblem)},
                    {"at", databaseAt.empty() ? json() : json(databaseAt)},
                    {"hour_start", hourStart},
                    {"shift_start", shiftStart},
                    {"hours", kTableHours},
                    {"rows", yieldRows}}},
        {"prometheus", config.hasPrometheus
                           ? json{{"url", config.prometheus.text},
                                  {"state", alertsState},
                                  {"problem", alertsProblem.empty() ? json() : json(alertsProblem)},
                                  {"at", alertsAt.empty() ? json() : json(alertsAt)},
                                  {"alerts", alertList}}
                           : json()},
        {"warnings", warnings}};
}

// Decides on the head alone, before `Handle`; each refusal fills in its own answer. The order
// matters: the host and origin come first, then the token for the data route, and only then the
// method, body and query, so without a token the data route answers 401 to whatever else is wrong.
bool CLineService::CImpl::Admit(const CHttpRequest& head, std::uint64_t& bodyLimit,
                                CHttpResponse& res) {
    // No route takes a body, so none is allowed for.
    bodyLimit = 0;
    switch (service::CheckHostAndOrigin(head, names, port)) {
    case service::HostCheck::Ours:
        break;
    case service::HostCheck::Malformed:
        SetError(res, 400, "bad-request", "The request needs the line's name in Host.");
        Finish(res, false);
        return false;
    case service::HostCheck::Foreign:
        SetError(res, 403, "forbidden",
                 "The line answers only to its own names (see --allow-host).");
        Finish(res, false);
        return false;
    case service::HostCheck::ForeignOrigin:
        SetError(res, 403, "forbidden", "Requests from other sites are not taken.");
        Finish(res, false);
        return false;
    }
    const std::string& path = head.path;
    // A new file for the page has to be named here as well; otherwise it is answered with 404
    // before `Handle` looks for it.
    const bool page = path == "/" || path == "/static/line.js" || path == "/static/line.css";
    const bool api = path == "/api/v1/line";
    // The page and its files are public (it asks for the token itself); the answer is not.
    if (api && !options.token.empty()) {
        if (!service::HasBearerToken(head, options.token)) {
            res.Set("WWW-Authenticate", "Bearer");
            SetError(res, 401, "unauthorized", "A valid token is needed (Authorization: Bearer).");
            Finish(res, false);
            return false;
        }
    }
    if (!page && !api) {
        SetError(res, 404, "not-found", "No such route.");
        Finish(res, false);
        return false;
    }
    if (head.method != "GET") {
        res.Set("Allow", "GET");
        SetError(res, 405, "method-not-allowed",
                 head.method + " is not taken here: the line only shows.");
        Finish(res, false);
        return false;
    }
    // A chunked body tells no length ahead, so it is refused even if it would be empty;
    // "Content-Length: 0" passes.
    if (head.chunked || (head.contentLength && *head.contentLength > 0)) {
        SetError(res, 413, "too-large", "A GET takes no body.");
        Finish(res, false);
        return false;
    }
    if (!head.params.empty()) {
        SetError(res, 400, "bad-query", "The line's routes take no query.");
        Finish(res, false);
        return false;
    }
    return true;
}

// For requests turned down outside `Admit` and `Handle`; they get the same JSON form and headers
// as this class's own errors.
void CLineService::CImpl::Refuse(int status, const std::string& message, CHttpResponse& res) {
    SetError(res, status,
             status == 413   ? "too-large"
             : status == 431 ? "head-too-large"
                             : "bad-request",
             message);
    Finish(res, false);
}

// Each answer made here passes through this last. With `asset` true the Cache-Control already set
// is left alone; anything else, errors included, must not be stored by a browser.
void CLineService::CImpl::Finish(CHttpResponse& res, bool asset) const {
    res.Set("X-Content-Type-Options", "nosniff");
    res.Set("X-Frame-Options", "DENY");
    res.Set("Referrer-Policy", "no-referrer");
    res.Set("Content-Security-Policy", kContentSecurityPolicy);
    if (!asset) {
        res.Set("Cache-Control", "no-store");
    }
}

void CLineService::CImpl::Handle(const CHttpRequest& req, CHttpResponse& res) {
    if (req.path == "/api/v1/line") {
        res.status = 200;
        res.Set("Content-Type", "application/json");
        // A reason a server wrote in another encoding must not end the answer: replaced.
        res.body = Line().dump(-1, ' ', false, json::error_handler_t::replace);
        Finish(res, false);
        return;
    }
    const service::CWebAsset* asset =
        service::FindLineAsset(req.path == "/" ? "/index.html" : req.path);
    if (asset == nullptr) {
        SetError(res, 404, "not-found", "No such file.");
        Finish(res, false);
        return;
    }
    res.status = 200;
    // "no-cache" lets the browser keep the file but has it ask before each use, so a new build's
    // page shows up at once.
    res.Set("Cache-Control", "no-cache");
    res.Set("Content-Type", std::string(asset->contentType));
    res.body.assign(asset->body.data(), asset->body.size());
    Finish(res, true);
}

CLineService::CLineService() : m_impl(std::make_unique<CImpl>()) {}

// The threads refer to `m_impl`, and destroying a `std::thread` that is still joinable ends the
// program, so they are joined first.
CLineService::~CLineService() {
    Stop();
}

// What can be wrong in the configuration is checked before a port or thread is opened, so such a
// failure leaves nothing to undo.
bool CLineService::Start(const CLineConfig& config, const service::CServiceOptions& options,
                         std::string& reason) {
    CImpl& impl = *m_impl;
    impl.config = config;
    impl.options = options;
    std::vector<std::string> tokens;
    for (const CStationEntry& station : config.stations) {
        std::string token;
        if (!station.tokenFile.empty() &&
            !service::ReadTokenFile(station.tokenFile, token, reason)) {
            reason = "the station " + station.name + "'s token_file: " + reason;
            return false;
        }
        // Pushed for stations without a token file too, as an empty string: `tokens[i]` has to
        // belong to `config.stations[i]` further down.
        tokens.push_back(token);
    }
    if (!config.databaseUri.empty() && !recordsdb::CheckRecordsUri(config.databaseUri, reason)) {
        reason = "[database] uri: " + reason;
        return false;
    }
    impl.names = {"localhost", "127.0.0.1", "[::1]"};
    for (const std::string& name : options.allowHosts) {
        // An IPv6 name is stored in brackets, the form it has in a Host header: "::1" becomes
        // "[::1]", and one given with brackets stays as it is.
        impl.names.insert(
            Lower(name.find(':') != std::string::npos && name[0] != '[' ? "[" + name + "]" : name));
    }
    // The addresses that stand for all interfaces are not names a client would ask for, so they
    // are not added.
    if (options.host != "0.0.0.0" && options.host != "::" && !options.host.empty()) {
        impl.names.insert(Lower(
            options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host));
    }
    service::CHttpLimits limits;
    limits.ioThreads = 2; // a page or two and a script: the line is read, not hammered
    // `names` and `options` must be complete by now, since requests may reach `Admit` before
    // `Listen` returns.
    if (!impl.server.Listen(options.host, options.port, options.tlsCert, options.tlsKey, impl,
                            limits, reason, impl.listenError)) {
        return false;
    }
    impl.port = impl.server.Port();
    // Has to come before the database thread, which takes the read end as it starts.
    if (pipe(impl.stopPipe) != 0) {
        reason = "no pipe for stopping";
        impl.server.Stop();
        return false;
    }
    for (std::size_t i = 0; i < config.stations.size(); ++i) {
        impl.followers.push_back(std::make_unique<CStationFollower>(config.stations[i], tokens[i]));
        impl.followers.back()->Start();
    }
    if (!config.databaseUri.empty()) {
        impl.database = std::thread([&impl] { impl.WatchDatabase(); });
    }
    if (config.hasPrometheus) {
        impl.alerts = std::thread([&impl] { impl.WatchAlerts(); });
    }
    return true;
}

int CLineService::Port() const {
    return m_impl->port;
}

bool CLineService::AddressInUse() const {
    return m_impl->listenError == service::ListenError::InUse;
}

// First tells everyone to stop, then waits for them. Nothing clears the flags again, so one object
// serves for a single `Start`.
void CLineService::Stop() {
    CImpl& impl = *m_impl;
    {
        // Set under the mutex, so it cannot fall between the check and the wait in `Sleep`; the
        // wake-up would be lost and the thread would sleep out its time.
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.stopping = true;
    }
    impl.quit = true;
    impl.wake.notify_all();
    // The pipe is missing when `Start` failed early or was never called.
    if (impl.stopPipe[1] >= 0) {
        const char byte = 0;
        (void)!write(impl.stopPipe[1], &byte, 1);
    }
    for (auto& f : impl.followers) {
        f->Stop();
    }
    // Not joinable when no database is configured, when `Start` did not get this far, or after an
    // earlier `Stop`.
    if (impl.database.joinable()) {
        impl.database.join();
    }
    if (impl.alerts.joinable()) {
        impl.alerts.join();
    }
    impl.server.Stop();
    // Closed only after the database thread has ended, since it uses the read end; closed earlier,
    // the number could be given to another file. Taken by reference so that -1 is stored and a
    // second `Stop` does not close them again.
    for (int& fd : impl.stopPipe) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

} // namespace line
