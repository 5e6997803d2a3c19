// A line watched by the real Prometheus with the shipped configuration and rules: three stations
// of two emulated ports each send their records to one PostgreSQL server; after their shift the
// good and failed boxes Prometheus counts per station are the database's, a slot whose boxes all
// fail raises its alert, and a station killed outright is seen as down.
#include "cli_process.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "pg_server.h"
#include "temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs a small production line end to end: emulated boxes on pseudo-terminals, one station process
// per pair of ports, a PostgreSQL server and a real Prometheus, all on the local machine. The
// order matters: the emulators create the ports a station opens, each station reports the HTTP
// port it got, and those ports go into the target list before Prometheus starts. The database
// counts are settled first and then serve as the reference for what Prometheus reports. Nearly
// every check after that is a poll, since records, scrapes and alert evaluations arrive in their
// own time. Without Prometheus or a usable database server the test is skipped.
constexpr auto kLimit = 120s; // generous: a loaded two-core machine

// Checks once more after the deadline, so a condition that came true during the last sleep still
// counts. The predicate runs many times and must rebuild any state it fills on each call. The
// limit does not interrupt a call in progress, so a slow query can overrun it.
template <class F> bool Eventually(F done, std::chrono::milliseconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(250ms);
    }
    return done();
}

// A file that can't be opened gives an empty string, which the assertion on the configuration
// relies on.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Slot A's emulator is boxes[0] and slot B's is boxes[1]. Members are destroyed in reverse order,
// so the station process goes before the emulators whose ports it uses.
struct Station {
    std::string name;
    std::vector<std::unique_ptr<EmulatorProcess>> boxes;
    std::unique_ptr<CliProcess> process;
    int port = 0;
};

// Failed requests become false or an empty array instead of an exception or a test failure, so a
// poll can simply ask again while the server is still starting.
class Prometheus {
public:
    explicit Prometheus(int port) : m_client("127.0.0.1", port) {
        m_client.set_connection_timeout(2s);
        m_client.set_read_timeout(10s);
    }

    bool Ready() {
        auto res = m_client.Get("/-/ready");
        return res && res->status == 200;
    }

    // The result of an instant query; an empty array while there is none.
    json Query(const std::string& promql) {
        auto res =
            m_client.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
        if (!res || res->status != 200) {
            return json::array();
        }
        // Parsing with exceptions off gives a discarded value for malformed text; that is not an
        // object, so it also ends as the empty array.
        const json answer = json::parse(res->body, nullptr, false);
        return answer.is_object() && answer.contains("data") ? answer["data"]["result"]
                                                             : json::array();
    }

private:
    httplib::Client m_client;
};

TEST(LinePrometheus, ShiftCountsAreTheDatabasesAndAlertsRise) {
    const std::string prometheusPath = "/usr/bin/prometheus";
    if (access(prometheusPath.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "Debian's prometheus is not installed";
    }
    PgServer pg;
    if (!pg.Ok()) {
        GTEST_SKIP() << pg.Why();
    }
    const std::string uri = pg.NewDatabase("line");
    // Set before any station is launched, because a child process takes its environment at its
    // start.
    setenv("PGPASSFILE", pg.PassFile().c_str(), 1);
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(8000, 3);
    const std::string image = dir.Write("fw.bin", BuildImage(recipe));

    // L3's second slot gets boxes that all refuse the update.
    struct Plan {
        const char* station;
        int boxesA, boxesB;
        bool bFails;
    };
    // The shift adds up to 18 boxes: 6 on L1, 4 on L2 and 2 + 6 on L3. The totals checked below
    // depend on these numbers and must change with them.
    const Plan plans[] = {{"L1", 3, 3, false}, {"L2", 2, 2, false}, {"L3", 2, 6, true}};
    std::vector<Station> stations;
    for (const Plan& plan : plans) {
        Station s;
        s.name = plan.station;
        std::vector<std::string> ports;
        for (const char* slot : {"A", "B"}) {
            const std::string link = dir.Path() + "/" + s.name + slot;
            const bool b = std::string(slot) == "B";
            std::vector<std::string> args = {"--serve",
                                             "--boxes",
                                             std::to_string(b ? plan.boxesB : plan.boxesA),
                                             "--image",
                                             image,
                                             "--swap-ms",
                                             "3000",
                                             "--link",
                                             link,
                                             "--progress-interval-ms",
                                             "20"};
            if (b && plan.bFails) {
                args.insert(args.end(), {"--search-reply", "cc"});
            }
            s.boxes.push_back(std::make_unique<EmulatorProcess>(args));
            ASSERT_FALSE(s.boxes.back()->PtyPath().empty()) << s.boxes.back()->Output();
            ports.push_back(link);
        }
        const std::string state = dir.Path() + "/" + s.name + "-state";
        // Each station has its own state directory and record file but shares the database, where
        // the station name tells the rows apart. Listening on port 0 lets the system pick a free
        // port.
        s.process = std::make_unique<CliProcess>(std::vector<std::string>{
            STB_CLI_PATH, "--station", "--listen", "127.0.0.1:0", "--state-dir", state, "--record",
            dir.Path() + "/" + s.name + ".jsonl", "--records-db", uri, "--station-name", s.name,
            "--slot", "A=" + ports[0], "--slot", "B=" + ports[1], image});
        const std::string marker = "serving the station on http://127.0.0.1:";
        ASSERT_TRUE(s.process->WaitForOutput(marker, 30s)) << s.process->Output();
        const std::string out = s.process->Output();
        s.port = std::atoi(out.c_str() + out.find(marker) + marker.size());
        ASSERT_GT(s.port, 0);
        stations.push_back(std::move(s));
    }

    // The shipped configuration, scraping and evaluating each second for the test, with the
    // three stations in its list.
    const std::string promDir = dir.Path() + "/prometheus";
    ASSERT_EQ(mkdir(promDir.c_str(), 0700), 0);
    std::string config = ReadText(STB_PROMETHEUS_DIR "/prometheus.yml");
    ASSERT_FALSE(config.empty());
    // If the shipped file wrote its intervals differently, these replacements would match nothing
    // and leave its own values in place without an error.
    config = std::regex_replace(config, std::regex("scrape_interval: 15s"), "scrape_interval: 1s");
    config = std::regex_replace(config, std::regex("evaluation_interval: 15s"),
                                "evaluation_interval: 1s");
    // Prometheus resolves relative names in its configuration against that file's directory, so
    // the rules and the station list are written beside it. The temporary streams close at the end
    // of their statements, so the files are complete before the server starts.
    std::ofstream(promDir + "/prometheus.yml") << config;
    std::ofstream(promDir + "/stb-update.rules.yml")
        << ReadText(STB_PROMETHEUS_DIR "/stb-update.rules.yml");
    {
        std::ofstream list(promDir + "/stations.yml");
        list << "- targets:\n";
        for (const Station& s : stations) {
            list << "    - 127.0.0.1:" << s.port << "\n";
        }
    }
    const int promPort = FreeLocalPort();
    ChildProcess prometheus({prometheusPath, "--config.file=" + promDir + "/prometheus.yml",
                             "--storage.tsdb.path=" + promDir + "/data",
                             "--web.listen-address=127.0.0.1:" + std::to_string(promPort)});
    Prometheus api(promPort);
    ASSERT_TRUE(Eventually([&] { return api.Ready(); }, 60s)) << prometheus.Output();
    // The comparison keeps only targets whose last scrape worked, so exactly three must be up.
    ASSERT_TRUE(Eventually([&] { return api.Query("up == 1").size() == 3; }))
        << prometheus.Output();

    // The shift: every box of every station, into the database.
    for (Station& s : stations) {
        for (auto& box : s.boxes) {
            box->Wait(kLimit);
        }
    }
    std::map<std::string, double> inDatabase; // "station|outcome" -> boxes
    // A box can finish before its record is in the database, hence the poll. The text after the
    // URI's last slash is the database name, and the map is cleared so that a retry keeps no stale
    // counts.
    ASSERT_TRUE(Eventually([&] {
        std::vector<std::vector<std::string>> rows;
        if (!pg.Admin("SELECT station, outcome, count(*) FROM stb_records GROUP BY 1, 2", &rows,
                      nullptr, uri.substr(uri.rfind('/') + 1))) {
            return false;
        }
        inDatabase.clear();
        double total = 0;
        for (const auto& row : rows) {
            inDatabase[row[0] + "|" + row[1]] = std::atof(row[2].c_str());
            total += std::atof(row[2].c_str());
        }
        return total == 18;
    })) << stations[2].process->Output();
    // These four counts sum to the 18 already required, so when all hold there is no room for any
    // other outcome.
    EXPECT_EQ(inDatabase["L1|ok"], 6);
    EXPECT_EQ(inDatabase["L2|ok"], 4);
    EXPECT_EQ(inDatabase["L3|ok"], 2);
    EXPECT_EQ(inDatabase["L3|version-error"], 6);

    // What Prometheus counts is what the database holds.
    std::map<std::string, double> counted;
    // The maps must match in keys as well as values, so an extra series would fail even at zero. A
    // sample is a pair of time and text, such as "6", hence the conversion from a string.
    EXPECT_TRUE(Eventually([&] {
        counted.clear();
        for (const json& r : api.Query("sum by (station, outcome) (stb_boxes_total)")) {
            counted[r["metric"].value("station", "") + "|" + r["metric"].value("outcome", "")] =
                std::atof(r["value"][1].get<std::string>().c_str());
        }
        return counted == inDatabase;
    })) << json(counted).dump()
        << " vs " << json(inDatabase).dump();

    // L3's slot B failed every box: its alert, and no other slot's.
    EXPECT_TRUE(Eventually([&] {
        const json alerts =
            api.Query("ALERTS{alertname=\"StbSlotFailing\", alertstate=\"firing\"}");
        return alerts.size() == 1 && alerts[0]["metric"].value("station", "") == "L3" &&
               alerts[0]["metric"].value("slot", "") == "B";
    })) << api.Query("ALERTS").dump();

    // L2 killed outright: down at its next scrape (firing after the rule's two minutes).
    stations[1].process->Signal(SIGKILL);
    stations[1].process->Wait(10s);
    const std::string l2 = "127.0.0.1:" + std::to_string(stations[1].port);
    EXPECT_TRUE(Eventually([&] {
        // No alert state is asked for, so a pending alert is enough and the poll need not outlast
        // the rule's waiting time.
        const json alerts = api.Query("ALERTS{alertname=\"StbStationDown\"}");
        return alerts.size() == 1 && alerts[0]["metric"].value("instance", "") == l2;
    })) << api.Query("ALERTS").dump();
    for (Station& s : stations) {
        // L2 is already dead; the other two must still end with 0 on SIGTERM, even L3 with its
        // failed boxes.
        if (&s != &stations[1]) {
            s.process->Signal(SIGTERM);
            EXPECT_EQ(s.process->Wait(60s), 0) << s.process->Output();
        }
    }
}

} // namespace
