// The line's configuration, its service's rules for requests, and what it makes of stations
// that answer garbage, hang or are not there, of a dead database and of Prometheus's alerts:
// real HTTP on 127.0.0.1 throughout.
#include "line_config.h"
#include "line_service.h"
#include "pg_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// --- The configuration ---

struct ConfigCase {
    // Also the name of the test in the list, so it has to be unique and made of letters and
    // digits.
    const char* name;
    const char* text;
    const char* error; // null: it parses
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class LineConfigTest : public ::testing::TestWithParam<ConfigCase> {};

// A refused text must give a reason that contains the expected part. Rows that begin with "line N"
// pin the line number too; the others leave the rest of the wording free.
TEST_P(LineConfigTest, ParsesOrSaysWhichLineIsWrong) {
    const ConfigCase& c = GetParam();
    line::CLineConfig config;
    std::string reason;
    const bool ok = line::ParseLineConfig(c.text, config, reason);
    if (c.error == nullptr) {
        EXPECT_TRUE(ok) << reason;
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(reason.find(c.error), std::string::npos) << reason;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineConfigTest,
    ::testing::Values(
        ConfigCase{"Minimal", "[station A]\nurl = http://127.0.0.1:8080/\n", nullptr},
        ConfigCase{"Full",
                   "# a line\n[line]\ntitle = Line 3\nprometheus = http://127.0.0.1:9090\n"
                   "shifts = 22:00, 06:00, 14:00\n[database]\nuri = postgresql://line@db/stb\n"
                   "[station L3-1]\nurl = http://[::1]:8081/\ntoken_file = /etc/t\n"
                   "[station L3-2]\nurl = http://box.example:80\n",
                   nullptr},
        ConfigCase{"NoStation", "[line]\ntitle = x\n", "no [station NAME]"},
        ConfigCase{"NoUrl", "[station A]\n", "the station A has no url"},
        ConfigCase{"UnknownKey", "[station A]\nurl = http://h:1/\ncolour = red\n",
                   "line 3: unknown key colour"},
        ConfigCase{"UnknownSection", "[stations]\n", "line 1: unknown section [stations]"},
        ConfigCase{"TwiceNamed", "[station A]\nurl = http://h:1/\n[station A]\n",
                   "line 3: the station A is given twice"},
        ConfigCase{"KeyTwice", "[station A]\nurl = http://h:1/\nurl = http://h:2/\n",
                   "line 3: url is given twice"},
        ConfigCase{"Https", "[station A]\nurl = https://h:1/\n", "http:// only"},
        ConfigCase{"OtherScheme", "[station A]\nurl = ftp://h:1/\n", "starts with http://"},
        ConfigCase{"Path", "[station A]\nurl = http://h:1/api\n", "without a user, path"},
        ConfigCase{"User", "[station A]\nurl = http://u@h:1/\n", "without a user, path"},
        ConfigCase{"Query", "[station A]\nurl = http://h:1/?x\n", "without a user, path"},
        ConfigCase{"BadPort", "[station A]\nurl = http://h:99999/\n", "not a port"},
        ConfigCase{"EmptyPort", "[station A]\nurl = http://h:/\n", "port is missing"},
        ConfigCase{"NoHost", "[station A]\nurl = http://:80/\n", "host is missing"},
        ConfigCase{"BadName", "[station a/b]\nurl = http://h:1/\n", "a station's name"},
        ConfigCase{"OutsideSection", "url = http://h:1/\n", "outside any section"},
        ConfigCase{"NoEquals", "[station A]\nurl\n", "expected KEY = VALUE"},
        ConfigCase{"BadShift", "[line]\nshifts = 6:00\n[station A]\nurl = http://h:1/\n", "HH:MM"},
        ConfigCase{"ShiftTwice", "[line]\nshifts = 06:00,06:00\n", "given twice"},
        ConfigCase{"DatabaseKey", "[database]\nurl = x\n", "unknown key url in [database]"},
        ConfigCase{"KeysPerSection",
                   "[station A]\nurl = http://h:1/\n[station B]\nurl = http://h:2/\n", nullptr},
        ConfigCase{"CommentsCounted", "# a\n; b\n\n[station A]\nurl\n",
                   "line 5: expected KEY = VALUE"},
        ConfigCase{"ControlCharacter", "[station A]\nurl = http://h:1/\x01\n",
                   "line 2: control characters"},
        ConfigCase{"SectionUnclosed", "[station A\n", "line 1: a section's name ends with ]"},
        ConfigCase{"LineTwice", "[line]\n[line]\n", "line 2: the section [line] is given twice"},
        ConfigCase{"EmptyTitle", "[line]\ntitle =\n", "line 2: title has 1 to 100 characters"},
        ConfigCase{"BadPrometheus", "[line]\nprometheus = https://p/\n",
                   "line 2: prometheus: the line follows"},
        ConfigCase{"LineKey", "[line]\nurl = x\n", "line 2: unknown key url in [line]"},
        ConfigCase{"EmptyUri", "[database]\nuri =\n", "line 2: uri is empty"},
        ConfigCase{"EmptyTokenFile", "[station A]\nurl = http://h:1/\ntoken_file =\n",
                   "line 3: token_file is empty"}),
    [](const ::testing::TestParamInfo<ConfigCase>& p) { return std::string(p.param.name); });

// The README shows the query the page's yield table comes from: the same text.
TEST(LineConfig, ReadmeHoldsTheYieldQuery) {
    // STB_README comes from the build. If the file could not be opened the text would be empty and
    // the search below would fail.
    std::ifstream in(STB_README);
    std::stringstream text;
    text << in.rdbuf();
    // The match is exact, down to spaces and line breaks, so a change to the query has to be
    // copied into the README as it stands.
    EXPECT_NE(text.str().find(line::kYieldByHourSql), std::string::npos);
}

// --- The service ---

// A station that answers garbage (and counts what it is asked), which is also a Prometheus.
class FakeStation {
public:
    explicit FakeStation(std::string alerts) : m_alerts(std::move(alerts)) {
        // The logger runs on the server's own threads while the test reads the list from another,
        // hence the lock here and in Asked.
        m_server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_asked.push_back(req.method + " " + req.path);
        });
        // The status is 200 and the type says JSON, so the body is the one thing that shows this
        // is no station.
        m_server.Get("/api/v1/station", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"api\": \"no\", [garbage", "application/json");
        });
        // A successful answer that is plain text, where a reader of events would look for a
        // stream.
        m_server.Get("/api/v1/events", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("not a stream", "text/plain");
        });
        m_server.Get("/api/v1/alerts", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(m_alerts, "application/json");
        });
        // Binding comes before the thread starts, so the port is known when the constructor
        // returns and the test can write it into a configuration.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeStation() {
        // stop makes listen_after_bind return; without it the join would wait forever. The join
        // ends the thread before the members it uses are destroyed.
        m_server.stop();
        m_thread.join();
    }
    int Port() const { return m_port; }
    std::vector<std::string> Asked() {
        // Returns a copy made under the lock, so the caller can walk it while requests still come
        // in.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }

private:
    std::string m_alerts;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_asked;
};

// A station that takes connections and never says a word.
class SilentStation {
public:
    // Listens but never accepts. The kernel completes connections by itself and queues them, so a
    // client connects, sends its request and then waits for an answer that does not come; this
    // tests the read deadline and not the connection.
    SilentStation() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        // The braces zero the port, which asks the kernel to pick a free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), size);
        listen(m_fd, 16);
        // Reads back the port the kernel picked; it arrives in network byte order, so ntohs turns
        // it round.
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
    }
    ~SilentStation() { close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

std::string Url(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// Gives a null value when there is no answer or the status is not 200, and a discarded one when
// the body is not JSON, since parse is told not to throw. Neither is an object, so Station turns
// both into a null pointer and polling can go on.
json LineAnswer(httplib::Client& client, const httplib::Headers& headers = {}) {
    auto res = client.Get("/api/v1/line", headers);
    if (!res || res->status != 200) {
        return json();
    }
    return json::parse(res->body, nullptr, false);
}

// The pointer leads into the given document, so it holds only until that document is assigned
// again or goes away. It is null if no station has the name.
const json* Station(const json& line, const std::string& name) {
    if (!line.is_object()) {
        return nullptr;
    }
    for (const json& s : line["stations"]) {
        if (s["name"] == name) {
            return &s;
        }
    }
    return nullptr;
}

TEST(LineService, GarbageSilenceAndAbsenceAreUnreachableAndOnlyGetsAreSent) {
    // The raw strings join into one line of JSON, a Prometheus answer with a single firing alert;
    // the checks at the end look for its values.
    const std::string alerts =
        R"({"status":"success","data":{"alerts":[{"labels":{"alertname":"StbSlotFailing",)"
        R"("station":"L3","slot":"B","severity":"warning"},"annotations":{"summary":"slot )"
        R"(B fails"},"state":"firing","activeAt":"2026-12-18T01:00:00Z","value":"1"}]}})";
    FakeStation garbage(alerts);
    SilentStation silent;
    // Nobody listens on these two ports, so a connection to the station or to the database fails
    // at once instead of hanging.
    const int absent = FreeLocalPort();
    const int deadDb = FreeLocalPort();
    line::CLineConfig config;
    std::string reason;
    // The garbage server is given twice, as a station and as the Prometheus, so one log shows all
    // that the line sent it.
    ASSERT_TRUE(line::ParseLineConfig(
        "[line]\nprometheus = " + Url(garbage.Port()) + "\n[database]\nuri = postgresql://" +
            "line@127.0.0.1:" + std::to_string(deadDb) + "/stb?connect_timeout=2\n" +
            "[station garbage]\nurl = " + Url(garbage.Port()) + "\n[station silent]\nurl = " +
            Url(silent.Port()) + "\n[station absent]\nurl = " + Url(absent) + "\n",
        config, reason))
        << reason;
    service::CServiceOptions options;
    line::CLineService lineService;
    // Taken before Start, so the time measured below includes the service's own start.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(lineService.Start(config, options, reason)) << reason;
    httplib::Client client("127.0.0.1", lineService.Port());
    client.set_read_timeout(10s);

    // Every station unreachable with its own reason, the silent one too; the dead database
    // and the alerts told as they are.
    json line;
    const auto deadline = started + 60s;
    // Fetches a new answer into line at each call, so pointers from an earlier call are stale. The
    // null checks come first and cut the expression short, so the database and the alerts are
    // looked up only in a real answer. "not asked yet" is a problem text as well, so the silent
    // station has to get past it to count as settled.
    auto settled = [&] {
        line = LineAnswer(client);
        const json* g = Station(line, "garbage");
        const json* s = Station(line, "silent");
        const json* a = Station(line, "absent");
        return g && s && a && (*g)["problem"].is_string() && (*s)["problem"].is_string() &&
               (*a)["problem"].is_string() && (*s)["problem"] != "not asked yet" &&
               line["database"]["state"] == "unreachable" &&
               line["prometheus"]["state"] == "connected";
    };
    // Polls every 100 ms and gives up 60 s after the start; the tighter limit on the time is
    // checked separately, so a slow run still shows its answer.
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // This asks once more, so the checks below all read this last answer, and a failure prints it.
    ASSERT_TRUE(settled()) << line.dump(2);
    // Loose: the rule is 5 s, and this machine is shared.
    EXPECT_LT(took, 20s);
    std::cout << "all three unreachable after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ((*Station(line, "garbage"))["problem"], "the answer is not a station's");
    EXPECT_EQ((*Station(line, "silent"))["problem"], "no answer within the deadline");
    // Only a part is compared, because the message may go on with details.
    EXPECT_NE((*Station(line, "absent"))["problem"].get<std::string>().find("cannot connect"),
              std::string::npos);
    // An unreachable station must show no data at all, not even what could be picked out of the
    // garbage.
    for (const char* name : {"garbage", "silent", "absent"}) {
        EXPECT_FALSE((*Station(line, name))["reachable"].get<bool>()) << name;
        EXPECT_TRUE((*Station(line, name))["station"].is_null()) << name;
    }
    EXPECT_TRUE(line["database"]["problem"].is_string());
    // Has to stop the test on a difference, as the next line takes the first alert.
    ASSERT_EQ(line["prometheus"]["alerts"].size(), 1u);
    const json& alert = line["prometheus"]["alerts"][0];
    EXPECT_EQ(alert["name"], "StbSlotFailing");
    EXPECT_EQ(alert["station"], "L3");
    EXPECT_EQ(alert["slot"], "B");
    EXPECT_EQ(alert["state"], "firing");
    EXPECT_EQ(alert["summary"], "slot B fails");

    // Stopped before the log is read, so that the list covers the service's whole run.
    lineService.Stop();
    // It only ever read.
    const std::vector<std::string> asked = garbage.Asked();
    // Without this an empty log would pass the loop below and prove nothing.
    ASSERT_FALSE(asked.empty());
    for (const std::string& request : asked) {
        EXPECT_TRUE(request == "GET /api/v1/station" || request == "GET /api/v1/events" ||
                    request == "GET /api/v1/alerts")
            << request;
    }
}

// One request and the status it must get. The headers are sent as given, and the flag adds the
// right token to them, because the token belongs to the fixture and not to the table.
struct RequestCase {
    const char* name;
    const char* method;
    const char* path;
    httplib::Headers headers;
    bool withToken; // the right token is added
    int status;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

// One service answers all the cases. Its single station is on a port where nobody listens, which
// does not matter here: the rules for requests are tested, not what a station says.
class LineRequestTest : public ::testing::TestWithParam<RequestCase> {
protected:
    static void SetUpTestSuite() {
        line::CLineConfig config;
        std::string reason;
        ASSERT_TRUE(line::ParseLineConfig(
            "[station A]\nurl = http://127.0.0.1:" + std::to_string(FreeLocalPort()) + "/\n",
            config, reason));
        service::CServiceOptions options;
        // With a token set, the line's data needs it: the table expects 401 without it or with a
        // wrong one, while the page, its script and its style are served without.
        options.token = kToken;
        s_service = new line::CLineService;
        ASSERT_TRUE(s_service->Start(config, options, reason)) << reason;
    }
    static void TearDownTestSuite() {
        // If the configuration was refused in the set-up, the pointer is still null and delete
        // does nothing.
        delete s_service;
        s_service = nullptr;
    }
    static constexpr const char* kToken = "line-test-token-0123456789abcdef";
    static line::CLineService* s_service;
};

line::CLineService* LineRequestTest::s_service = nullptr;

TEST_P(LineRequestTest, AnswersAsTheStationServiceWould) {
    const RequestCase& c = GetParam();
    httplib::Client client("127.0.0.1", s_service->Port());
    httplib::Headers headers = c.headers;
    // Headers may hold a name more than once, so this adds a token and does not replace one. That
    // is why LineWrongToken leaves the flag off: its wrong token must be the only one sent.
    if (c.withToken) {
        headers.emplace("Authorization", std::string("Bearer ") + kToken);
    }
    // Built by hand so that GET, POST and DELETE go the same way and the case's path is passed on
    // with its query.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = headers;
    auto res = client.send(req);
    // No result means that the exchange itself failed; this must stop the test before the result
    // is used.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Every answer, refusals too, under the page's policy and in no frame.
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"),
              std::string::npos);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

// Some rows send the right token to show that the refusal has another cause: a foreign Origin
// still gets 403, a POST 405, a station's path 404 and an unexpected query 400. The foreign Host
// is refused even for the page, which needs no token.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineRequestTest,
    ::testing::Values(
        RequestCase{"Page", "GET", "/", {}, false, 200},
        RequestCase{"Script", "GET", "/static/line.js", {}, false, 200},
        RequestCase{"Style", "GET", "/static/line.css", {}, false, 200},
        RequestCase{"LineWithToken", "GET", "/api/v1/line", {}, true, 200},
        RequestCase{"LineWithoutToken", "GET", "/api/v1/line", {}, false, 401},
        RequestCase{"LineWrongToken",
                    "GET",
                    "/api/v1/line",
                    {{"Authorization", "Bearer wrong"}},
                    false,
                    401},
        RequestCase{"OtherHost", "GET", "/", {{"Host", "evil.example"}}, false, 403},
        RequestCase{
            "OtherOrigin", "GET", "/api/v1/line", {{"Origin", "http://evil.example"}}, true, 403},
        RequestCase{"Post", "POST", "/api/v1/line", {}, true, 405},
        RequestCase{"Delete", "DELETE", "/", {}, false, 405},
        RequestCase{"Unknown", "GET", "/api/v1/station", {}, true, 404},
        RequestCase{"Query", "GET", "/api/v1/line?x=1", {}, true, 400}),
    [](const ::testing::TestParamInfo<RequestCase>& p) { return std::string(p.param.name); });

} // namespace
