// stb-update-cli --station --listen against box emulators on pseudo-terminals, driven by a real
// HTTP client: the routes and their errors, start -> boxes -> records, stop and abort while boxes
// run, the event stream resumed, a new image, the token, bad requests that change nothing,
// sd_notify on a socket of the test's own, live answers against the OpenAPI document, and the
// metrics' names of a channel across a replug (through promtool); the metrics face alone too.
#include "cli_process.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "minisign_tool.h"
#include "pty_pair.h"
#include "sample_records.h"
#include "service_metrics.h"
#include "station_service.h"
#include "temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <set>
#include <algorithm>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLimit = 60s; // generous: a loaded two-core machine
constexpr char kSwapMs[] = "3000";

std::vector<std::uint8_t> Image(std::size_t payload) {
    ImageRecipe recipe;
    recipe.payload = PatternPayload(payload, 7);
    return BuildImage(recipe);
}

std::string Text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A file of the test's own with this mode (the umask does not narrow it).
std::string WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
    return path;
}

// Polls until `done` holds, at most `limit`.
template <class F> bool Eventually(F done, std::chrono::milliseconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// One request on a raw socket, for what a well-behaved client would never send; the answer's
// status line, or empty when the connection closed without one.
std::string RawRequest(int port, const std::string& request, std::chrono::seconds wait = 10s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "no connection";
    }
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.find("\r\n") != std::string::npos) {
            break;
        }
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

// One series of a Prometheus text exposition.
struct Series {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0.0;
};

// The series of an exposition, comments left out.
std::vector<Series> ParseExposition(const std::string& text) {
    std::vector<Series> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        Series s;
        std::size_t i = line.find_first_of("{ ");
        s.name = line.substr(0, i);
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                const std::size_t eq = line.find("=\"", i);
                if (eq == std::string::npos) {
                    break;
                }
                std::string value;
                std::size_t v = eq + 2;
                for (; v < line.size() && line[v] != '"'; ++v) {
                    if (line[v] == '\\' && v + 1 < line.size()) {
                        ++v;
                        value += line[v] == 'n' ? '\n' : line[v];
                    } else {
                        value += line[v];
                    }
                }
                s.labels[line.substr(i, eq - i)] = value;
                i = v + 1;
                if (i < line.size() && line[i] == ',') {
                    ++i;
                }
            }
            ++i;
        }
        s.value = std::strtod(line.c_str() + std::min(i, line.size()), nullptr);
        all.push_back(std::move(s));
    }
    return all;
}

// A series' label; "(none)" when it has none.
std::string Label(const Series& s, const std::string& name) {
    const auto it = s.labels.find(name);
    return it == s.labels.end() ? std::string("(none)") : it->second;
}

// The families whose series are a channel's own.
const char* const kChannelFamilies[] = {
    "stb_boxes_total",   "stb_stream_bytes_total",      "stb_ports_lost_total",
    "stb_channel_state", "stb_channel_failed_in_a_row", "stb_channel_progress_timestamp_seconds"};

// A channel's series of one family by "station|slot|port" (and "|outcome" for the boxes), with
// their values; checks that each names its channel by exactly those labels.
std::map<std::string, double> ChannelSeries(const std::vector<Series>& all,
                                            const std::string& family) {
    std::map<std::string, double> found;
    for (const Series& s : all) {
        if (s.name != family) {
            continue;
        }
        std::set<std::string> names;
        for (const auto& label : s.labels) {
            names.insert(label.first);
        }
        std::set<std::string> expected = {"station", "slot", "port"};
        if (family == "stb_boxes_total") {
            expected.insert("outcome");
        } else if (family == "stb_channel_state") {
            expected.insert("state");
        }
        EXPECT_EQ(names, expected) << family;
        std::string key = Label(s, "station") + "|" + Label(s, "slot") + "|" + Label(s, "port");
        if (family == "stb_boxes_total") {
            key += "|" + Label(s, "outcome");
        }
        // A channel's state series add up to 1: one state each.
        found[key] += s.value;
    }
    return found;
}

// The channels the state gauges name, each with how many states it has.
std::map<std::string, int> StateSeriesPerChannel(const std::vector<Series>& all) {
    std::map<std::string, int> per;
    for (const Series& s : all) {
        if (s.name == "stb_channel_state") {
            ++per[Label(s, "station") + "|" + Label(s, "slot") + "|" + Label(s, "port")];
        }
    }
    return per;
}

// Whether any series' label has `value` (a device no label should name).
bool AnyLabelIs(const std::vector<Series>& all, const std::string& value) {
    for (const Series& s : all) {
        for (const auto& label : s.labels) {
            if (label.second == value) {
                return true;
            }
        }
    }
    return false;
}

// promtool from the PATH; empty when it is not installed.
std::string Promtool() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/promtool";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

// `promtool check metrics` on an exposition (its lint included): success, or its words.
::testing::AssertionResult PromtoolAccepts(const std::string& promtool, const std::string& text,
                                           const std::string& dir) {
    const std::string file = dir + "/metrics.txt";
    std::ofstream(file) << text;
    ChildProcess check({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, file});
    const int status = check.Wait(60s);
    if (status == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "promtool check metrics: " << status << "\n"
                                         << check.Output() << "\n"
                                         << text;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_file = m_dir.Write("flash.bin", Image(12000));
        m_state = m_dir.Path() + "/state";
    }

    // A series of boxes behind the link `name`, waiting for `image` (else the station's file).
    std::string AddBoxes(const std::string& name, int boxes, std::vector<std::string> extra = {},
                         const std::string& image = "") {
        const std::string link = m_dir.Path() + "/" + name;
        std::vector<std::string> args = {"--serve",
                                         "--boxes",
                                         std::to_string(boxes),
                                         "--image",
                                         image.empty() ? m_file : image,
                                         "--swap-ms",
                                         kSwapMs,
                                         "--link",
                                         link,
                                         "--progress-interval-ms",
                                         "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_boxes.push_back(std::make_unique<EmulatorProcess>(args));
        EXPECT_FALSE(m_boxes.back()->PtyPath().empty()) << m_boxes.back()->Output();
        return link;
    }

    // The station serving on a free loopback port; its port is learned from its first words.
    void Serve(std::vector<std::string> args, bool withFile = true) {
        args.insert(args.begin(), {STB_CLI_PATH, "--station", "--listen", "127.0.0.1:0",
                                   "--state-dir", m_state, "--record", Record()});
        if (withFile) {
            args.push_back(m_file);
        }
        m_station = std::make_unique<CliProcess>(args);
        const std::string marker = "serving the station on http://127.0.0.1:";
        ASSERT_TRUE(m_station->WaitForOutput(marker, 20s)) << m_station->Output();
        const std::string out = m_station->Output();
        m_port = std::atoi(out.c_str() + out.find(marker) + marker.size());
        ASSERT_GT(m_port, 0);
    }

    std::unique_ptr<httplib::Client> Client() const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
        client->set_connection_timeout(5s);
        client->set_read_timeout(20s);
        if (!m_token.empty()) {
            client->set_bearer_token_auth(m_token);
        }
        return client;
    }

    json Get(const std::string& path, int expect = 200) {
        auto res = Client()->Get(path);
        EXPECT_TRUE(res) << path;
        if (!res) {
            return json();
        }
        EXPECT_EQ(res->status, expect) << path << ": " << res->body;
        return json::parse(res->body, nullptr, false);
    }

    json Post(const std::string& path, int expect = 200, const std::string& body = "",
              const std::string& type = "application/json") {
        auto res = Client()->Post(path, body, type);
        EXPECT_TRUE(res) << path;
        if (!res) {
            return json();
        }
        EXPECT_EQ(res->status, expect) << path << ": " << res->body;
        return json::parse(res->body, nullptr, false);
    }

    std::string StationState() { return Get("/api/v1/station").value("state", std::string()); }

    std::vector<json> ApiRecords() {
        std::vector<json> all;
        std::string after;
        for (;;) {
            const json page =
                Get("/api/v1/records?limit=2" + (after.empty() ? "" : "&after=" + after));
            for (const json& r : page["records"]) {
                all.push_back(r);
            }
            if (page["next_after"].is_null()) {
                return all;
            }
            after = page["next_after"];
        }
    }

    std::string Record() const { return m_dir.Path() + "/records.jsonl"; }

    TempDir m_dir;
    std::string m_file;
    std::string m_state;
    std::string m_token;
    std::vector<std::unique_ptr<EmulatorProcess>> m_boxes;
    std::unique_ptr<CliProcess> m_station;
    int m_port = 0;
};

TEST_F(ServiceTest, StartBoxesAndRecordsThroughTheApi) {
    const std::string a = AddBoxes("a", 2);
    const std::string b = AddBoxes("b", 1, {"--search-reply", "cc"});
    Serve({"--port", a + "," + b});
    const json station = Get("/api/v1/station");
    EXPECT_EQ(station["state"], "running");
    EXPECT_EQ(station["file"]["target_id"], "01020304050607");
    EXPECT_EQ(station["file"]["path"], m_file);
    ASSERT_EQ(station["channels"].size(), 2u);
    EXPECT_EQ(station["channels"][0]["port"], a);

    // Three boxes: two good on a, one refused on b; the API's records are the file's, in order.
    ASSERT_TRUE(Eventually([&] { return FileLines(Record()).size() >= 3; })) << m_station->Output();
    const std::vector<json> records = ApiRecords();
    const std::vector<std::string> lines = FileLines(Record());
    ASSERT_EQ(records.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(records[i], json::parse(lines[i]));
    }
    // The key that signs them is the station's, as its answer gives it.
    ASSERT_TRUE(station["key"].is_object()) << station.dump();
    EXPECT_EQ(station["key"]["key_id"], records.front()["key_id"]);
    EXPECT_EQ(station["key"]["public_key"].get<std::string>().size(), 56u);
    const json tail = Get("/api/v1/records?tail=1");
    ASSERT_EQ(tail["records"].size(), 1u);
    EXPECT_EQ(tail["records"][0], records.back());
    auto csv = Client()->Get("/api/v1/records?format=csv");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(std::count(csv->body.begin(), csv->body.end(), '\n'), 4) << csv->body;
    EXPECT_NE(csv->body.find(",version-error,STB Version Error!!,"), std::string::npos);

    ASSERT_TRUE(Eventually([&] {
        const json s = Get("/api/v1/station");
        return s["total"]["good"] == 2 && s["total"]["failed"].value("version-error", 0) == 1;
    }));
    auto metrics = Client()->Get("/metrics");
    ASSERT_TRUE(metrics);
    // Without --station-name the station is its host.
    const std::string host = station["host"].get<std::string>();
    EXPECT_NE(metrics->body.find("stb_boxes_total{outcome=\"ok\",port=\"" + a +
                                 "\",slot=\"\",station=\"" + host + "\"} 2"),
              std::string::npos)
        << metrics->body;
    EXPECT_NE(metrics->body.find("stb_boxes_total{outcome=\"version-error\",port=\"" + b +
                                 "\",slot=\"\",station=\"" + host + "\"} 1"),
              std::string::npos);
    EXPECT_NE(metrics->body.find("stb_phase_seconds_bucket{phase=\"stream\""), std::string::npos);

    // Stop -> idle, and the program serves on; start -> running again, once.
    EXPECT_EQ(Post("/api/v1/station/stop")["state"], "stopping");
    ASSERT_TRUE(Eventually([&] { return StationState() == "idle"; }));
    EXPECT_EQ(Post("/api/v1/station/stop", 409)["error"], "conflict");
    EXPECT_EQ(Post("/api/v1/station/start")["state"], "running");
    EXPECT_EQ(Post("/api/v1/station/start", 409)["error"], "conflict");
    EXPECT_EQ(StationState(), "running");

    m_station->Signal(SIGTERM);
    EXPECT_EQ(m_station->Wait(30s), 0) << m_station->Output();
}

TEST_F(ServiceTest, StopFinishesAndAbortStopsTheRunningBox) {
    // Each box's flash takes a few seconds: long enough to be caught in the middle.
    const std::string a = AddBoxes("a", 2, {"--progress", "10,20:4000,100"});
    Serve({"--port", a});
    auto flashing = [&] { return Get("/api/v1/station")["channels"][0]["state"] == "flashing"; };
    ASSERT_TRUE(Eventually(flashing)) << m_station->Output();
    EXPECT_EQ(Post("/api/v1/station/stop")["state"], "stopping");
    ASSERT_TRUE(Eventually([&] { return StationState() == "idle"; }));
    std::vector<std::string> lines = FileLines(Record());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["outcome"], "ok");

    EXPECT_EQ(Post("/api/v1/station/start")["state"], "running");
    ASSERT_TRUE(Eventually(flashing)) << m_station->Output();
    EXPECT_EQ(Post("/api/v1/station/abort", 200, R"({"reason":"fixture jammed"})")["state"],
              "stopping");
    ASSERT_TRUE(Eventually([&] { return StationState() == "idle"; }));
    lines = FileLines(Record());
    ASSERT_EQ(lines.size(), 2u);
    const json stopped = json::parse(lines[1]);
    EXPECT_EQ(stopped["outcome"], "stopped");
    EXPECT_EQ(stopped["message"], "Stopped: aborted over the API: fixture jammed");
}

TEST_F(ServiceTest, SerialGoesToTheSlotsNextBoxAndIntoItsRecord) {
    const std::string a = AddBoxes("a", 1);
    Serve({"--slot", "A1=" + a, "--require-serial"});
    ASSERT_TRUE(Eventually([&] {
        return Get("/api/v1/station")["channels"][0].value("serial_wanted", false);
    })) << m_station->Output();
    EXPECT_EQ(Get("/api/v1/station")["channels"][0]["slot"], "A1");
    EXPECT_EQ(Post("/api/v1/channels/B9/serial", 404, R"({"serial":"SN4711"})")["error"],
              "not-found");
    EXPECT_EQ(Post("/api/v1/channels/A1/serial", 400, R"({"serial":"SN4711","x":1})")["error"],
              "bad-field");
    EXPECT_EQ(Post("/api/v1/channels/A1/serial", 422, R"({"serial":""})")["error"], "bad-serial");
    EXPECT_TRUE(FileLines(Record()).empty());
    EXPECT_EQ(Post("/api/v1/channels/a1/serial", 200, R"({"serial":"SN4711"})")["serial"],
              "SN4711");
    ASSERT_TRUE(Eventually([&] { return FileLines(Record()).size() == 1; })) << m_station->Output();
    const json record = json::parse(FileLines(Record())[0]);
    EXPECT_EQ(record["serial"], "SN4711");
    EXPECT_EQ(record["slot"], "A1");
    EXPECT_EQ(record["outcome"], "ok");
}

// The metrics face alone, fed snapshots and box records as the core gives them, step by step: a
// channel keeps one name per series through a replug, and leaves with its series when the
// station starts again without it.
TEST(ServiceMetricsTest, ChannelSeriesFollowTheStationsChannels) {
    const std::unique_ptr<service::CServiceMetrics> metrics = service::MakeServiceMetrics("line-3");
    ASSERT_TRUE(metrics);
    struct Channel {
        std::string slot, given, device;
    };
    struct Box {
        std::string slot, given, outcome;
    };
    struct Step {
        const char* what;
        std::vector<Channel> channels;
        std::vector<Box> boxes;
        std::map<std::string, double> boxesTotal; // by station|slot|port|outcome
        std::map<std::string, double> lost;       // by station|slot|port
        std::map<std::string, double> inARow;     // failed one after another, by station|slot|port
    };
    const std::string socket = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0";
    const std::string a1 = "line-3|A1|" + socket;
    const Step steps[] = {
        {"a box on each channel",
         {{"A1", socket, "/dev/ttyUSB0"}, {"", "COM3", "/dev/ttyS2"}},
         {{"A1", socket, "ok"}, {"", "COM3", "port-lost"}},
         {{a1 + "|ok", 1}, {"line-3||COM3|port-lost", 1}},
         {{"line-3||COM3", 1}},
         {{a1, 0}, {"line-3||COM3", 1}}},
        {"A1's adapter replugged: its link leads to another device",
         {{"A1", socket, "/dev/ttyUSB1"}, {"", "COM3", "/dev/ttyS2"}},
         {{"A1", socket, "ok"}, {"", "COM3", "version-error"}, {"", "COM3", "stopped"}},
         {{a1 + "|ok", 2},
          {"line-3||COM3|port-lost", 1},
          {"line-3||COM3|version-error", 1},
          {"line-3||COM3|stopped", 1}},
         {{"line-3||COM3", 1}},
         {{a1, 0}, {"line-3||COM3", 2}}},
        {"started again with COM4 for COM3",
         {{"A1", socket, "/dev/ttyUSB1"}, {"", "COM4", "/dev/ttyS3"}},
         {},
         {{a1 + "|ok", 2}},
         {},
         {{a1, 0}, {"line-3||COM4", 0}}},
        {"COM3 back: its counters go on from where they were, a good box ends its run of failures",
         {{"A1", socket, "/dev/ttyUSB1"}, {"", "COM3", "/dev/ttyS2"}},
         {{"", "COM3", "ok"}},
         {{a1 + "|ok", 2},
          {"line-3||COM3|port-lost", 1},
          {"line-3||COM3|version-error", 1},
          {"line-3||COM3|stopped", 1},
          {"line-3||COM3|ok", 1}},
         {{"line-3||COM3", 1}},
         {{a1, 0}, {"line-3||COM3", 0}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const Box& box : step.boxes) {
            station::CStationEvent e;
            e.kind = station::EventKind::BoxRecord;
            e.channel = box.given == socket ? 0 : 1;
            e.time = std::chrono::system_clock::now();
            e.port = box.given;
            e.slot = box.slot;
            e.record = {{"station", "line-3"},
                        {"outcome", box.outcome},
                        {"stream_bytes", 1000},
                        {"phase_s", {{"search", 0.2}, {"stream", 1.5}}}};
            metrics->OnEvent(e);
        }
        station::CStationSnapshot snapshot;
        snapshot.host = "builder-7";
        snapshot.station = "line-3";
        std::map<std::string, int> channels;
        for (const Channel& c : step.channels) {
            station::CChannelSnapshot channel;
            channel.slot = c.slot;
            channel.given = c.given;
            channel.port = c.device;
            snapshot.channels.push_back(channel);
            channels["line-3|" + c.slot + "|" + c.given] = 12;
        }
        const std::string text = metrics->Text(snapshot, 0);
        const std::vector<Series> all = ParseExposition(text);
        EXPECT_EQ(StateSeriesPerChannel(all), channels) << text;
        EXPECT_EQ(ChannelSeries(all, "stb_boxes_total"), step.boxesTotal) << text;
        EXPECT_EQ(ChannelSeries(all, "stb_ports_lost_total"), step.lost) << text;
        EXPECT_EQ(ChannelSeries(all, "stb_channel_failed_in_a_row"), step.inARow) << text;
        EXPECT_EQ(ChannelSeries(all, "stb_channel_progress_timestamp_seconds").size(),
                  step.channels.size())
            << text;
        // Every series says whose it is: a line's Prometheus adds up stations by this label.
        for (const Series& s : all) {
            EXPECT_EQ(Label(s, "station"), "line-3") << s.name;
        }
        // Every series the shipped rules and alerts read is one the station gives.
        std::ifstream rules(STB_PROMETHEUS_RULES);
        std::stringstream ruleText;
        ruleText << rules.rdbuf();
        const std::string ruleSource = ruleText.str();
        ASSERT_FALSE(ruleSource.empty());
        const std::regex metricName("[a-z_:]*stb_[a-z_]+");
        for (auto it = std::sregex_iterator(ruleSource.begin(), ruleSource.end(), metricName);
             it != std::sregex_iterator(); ++it) {
            const std::string name = it->str();
            if (name.find(':') != std::string::npos || name.rfind("stb-", 0) == 0) {
                continue; // a recorded series of the rules' own
            }
            EXPECT_TRUE(std::any_of(
                all.begin(), all.end(),
                [&](const Series& s) { return s.name == name || s.name == name + "_bucket"; }))
                << name << " is read by the rules but not given";
        }
        for (const auto& [channel, states] : channels) {
            EXPECT_EQ(ChannelSeries(all, "stb_channel_state")[channel], 1.0) << channel;
        }
        for (const Channel& c : step.channels) {
            EXPECT_FALSE(AnyLabelIs(all, c.device)) << c.device << "\n" << text;
        }
    }
}

// A station of two emulated ports, one in a slot and one without; the slot's adapter is pulled
// and comes back as another device. Every channel series names its channel by the station, the
// slot and the port as given, before and after, and promtool takes the text.
TEST_F(ServiceTest, MetricsNameEachChannelOnceAcrossAReplug) {
    const std::string plain = AddBoxes("plain", 1);
    const std::string socket = AddBoxes("pci-0000:00:14.0-usb-0:2:1.0-port0", 1);
    const std::string firstDevice = m_boxes.back()->PtyPath();
    Serve({"--station-name", "line-3", "--port", plain, "--slot", "A1=" + socket});
    const std::string a1 = "line-3|A1|" + socket;
    const std::string p = "line-3||" + plain;
    std::string text;
    std::vector<Series> all;
    auto scrapeUntil = [&](const std::map<std::string, double>& boxes) {
        return Eventually([&] {
            auto res = Client()->Get("/metrics");
            if (!res || res->status != 200) {
                return false;
            }
            text = res->body;
            all = ParseExposition(text);
            return ChannelSeries(all, "stb_boxes_total") == boxes;
        });
    };
    // Every channel series of the two channels, and of no other.
    auto expectChannels = [&] {
        const std::map<std::string, int> states = {{a1, 12}, {p, 12}};
        EXPECT_EQ(StateSeriesPerChannel(all), states) << text;
        EXPECT_EQ(ChannelSeries(all, "stb_channel_state"),
                  (std::map<std::string, double>{{a1, 1}, {p, 1}}))
            << text;
        std::map<std::string, double> bytes = ChannelSeries(all, "stb_stream_bytes_total");
        EXPECT_EQ(bytes.size(), 2u) << text;
        EXPECT_GT(bytes[a1], 0) << text;
        EXPECT_GT(bytes[p], 0) << text;
        EXPECT_TRUE(ChannelSeries(all, "stb_ports_lost_total").empty()) << text;
        EXPECT_FALSE(AnyLabelIs(all, firstDevice)) << text;
    };
    const std::string promtool = Promtool();

    ASSERT_TRUE(Eventually([&] { return FileLines(Record()).size() >= 2; })) << m_station->Output();
    ASSERT_TRUE(scrapeUntil({{a1 + "|ok", 1}, {p + "|ok", 1}})) << text;
    expectChannels();
    const std::string before = text;

    // Pulled: the first adapter goes with its link; it comes back as another device (terminals
    // are taken until the freed one is among them, so that it cannot come back as the same
    // one), and its box answers once the station has seen the line silent.
    ASSERT_EQ(m_boxes.back()->Wait(30s), 0) << m_boxes.back()->Output();
    ASSERT_TRUE(Eventually([&] {
        return Get("/api/v1/station")["channels"][1]["state"] == "port-missing";
    })) << m_station->Output();
    std::vector<std::unique_ptr<PtyPair>> taken;
    while (taken.size() < 64 && (taken.empty() || taken.back()->SlavePath() != firstDevice)) {
        taken.push_back(std::make_unique<PtyPair>());
    }
    AddBoxes("pci-0000:00:14.0-usb-0:2:1.0-port0", 1, {"--first-box-after-ms", "9000"});
    const std::string secondDevice = m_boxes.back()->PtyPath();
    ASSERT_NE(secondDevice, firstDevice);
    ASSERT_TRUE(Eventually([&] { return FileLines(Record()).size() >= 3; }))
        << m_station->Output() << m_boxes.back()->Output();
    EXPECT_EQ(Get("/api/v1/station")["channels"][1]["port"], secondDevice);
    ASSERT_TRUE(scrapeUntil({{a1 + "|ok", 2}, {p + "|ok", 1}})) << text;
    expectChannels();
    EXPECT_FALSE(AnyLabelIs(all, secondDevice)) << text;

    if (promtool.empty()) {
        GTEST_SKIP() << "promtool is not installed (Debian: prometheus)";
    }
    EXPECT_TRUE(PromtoolAccepts(promtool, before, m_dir.Path()));
    EXPECT_TRUE(PromtoolAccepts(promtool, text, m_dir.Path()));
}

// Reads an event stream until `count` events have come; their JSON, and the raw text.
std::vector<json> ReadEvents(httplib::Client& client, const httplib::Headers& headers,
                             const std::string& path, std::size_t count, std::string* raw) {
    std::vector<json> events;
    std::string buffer;
    client.Get(path, headers, [&](const char* data, std::size_t size) {
        buffer.append(data, size);
        std::size_t end;
        while ((end = buffer.find("\n\n")) != std::string::npos) {
            const std::string block = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            if (raw != nullptr) {
                *raw += block + "\n\n";
            }
            const std::size_t data_at = block.find("data: ");
            if (data_at != std::string::npos) {
                events.push_back(json::parse(block.substr(data_at + 6), nullptr, false));
            }
        }
        return events.size() < count;
    });
    return events;
}

// The ids of a stream's events, in order.
std::vector<std::string> EventIds(const std::string& raw) {
    std::vector<std::string> ids;
    for (std::size_t at = raw.find("id: "); at != std::string::npos;
         at = raw.find("id: ", at + 1)) {
        if (at == 0 || raw[at - 1] == '\n') {
            ids.push_back(raw.substr(at + 4, raw.find('\n', at) - at - 4));
        }
    }
    return ids;
}

// The run an id names (RUN of RUN:SEQ).
std::string RunOf(const std::string& id) {
    return id.substr(0, id.find(':'));
}

TEST_F(ServiceTest, EventStreamResumesWhereTheClientLeftAndTellsGaps) {
    const std::string a = AddBoxes("a", 1);
    Serve({"--port", a});
    auto client = Client();
    std::string raw;
    const std::vector<json> first = ReadEvents(*client, {}, "/api/v1/events?after=0", 5, &raw);
    ASSERT_GE(first.size(), 5u) << raw;
    EXPECT_NE(raw.find("retry: "), std::string::npos);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i]["seq"], i + 1);
    }
    // Each id is RUN:SEQ: this start's run (16 hex digits) and the event's number.
    const std::vector<std::string> ids = EventIds(raw);
    ASSERT_GE(ids.size(), 5u) << raw;
    const std::string run = RunOf(ids[0]);
    EXPECT_EQ(run.size(), 16u) << ids[0];
    EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos) << ids[0];
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], run + ":" + std::to_string(i + 1));
    }
    std::string other = run;
    other[0] = other[0] == '0' ? '1' : '0';
    // The browser's way back in: Last-Event-ID. Of this run, the stream goes on with the next
    // one (a bare number is one of this run, as ids were before they named their run); of
    // another run, or a number this one never gave, it is told as a gap, then all it has.
    const struct {
        std::string lastId;
        bool gap;
    } cases[] = {
        {run + ":5", false},       {"5", false}, {other + ":5", true}, {"99999999", true},
        {run + ":99999999", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastId);
        std::string again;
        const std::vector<json> next =
            ReadEvents(*client, {{"Last-Event-ID", c.lastId}}, "/api/v1/events", 3, &again);
        ASSERT_GE(next.size(), 3u) << again;
        if (c.gap) {
            EXPECT_EQ(next[0]["event"], "gap");
            EXPECT_EQ(next[1]["seq"], 1);
            EXPECT_EQ(next[2]["seq"], 2);
        } else {
            EXPECT_EQ(next[0]["seq"], 6);
            EXPECT_EQ(next[2]["seq"], 8);
        }
        EXPECT_EQ(RunOf(EventIds(again).at(0)), run);
    }
}

TEST_F(ServiceTest, EventStreamOfAnEarlierRunIsToldAsAGap) {
    // A client saw events of one run; the station restarts (a new process, numbering from 1
    // again) and goes beyond the client's number: the client must not resume in the middle.
    const std::string a = AddBoxes("a", 1);
    const std::string b = AddBoxes("b", 1); // a fresh box for the second run
    Serve({"--port", a});
    std::string raw;
    ReadEvents(*Client(), {}, "/api/v1/events?after=0", 3, &raw);
    const std::vector<std::string> seen = EventIds(raw);
    ASSERT_EQ(seen.size(), 3u) << raw;
    m_station->Signal(SIGTERM);
    ASSERT_EQ(m_station->Wait(30s), 0) << m_station->Output();

    Serve({"--port", b});
    ASSERT_TRUE(Eventually([&] { return Get("/api/v1/station").value("seq", 0) > 3; }))
        << m_station->Output();
    std::string again;
    const std::vector<json> events =
        ReadEvents(*Client(), {{"Last-Event-ID", seen.back()}}, "/api/v1/events", 2, &again);
    ASSERT_GE(events.size(), 2u) << again;
    EXPECT_EQ(events[0]["event"], "gap") << again;
    EXPECT_EQ(events[1]["seq"], 1) << again;
    const std::vector<std::string> ids = EventIds(again);
    ASSERT_FALSE(ids.empty()) << again;
    EXPECT_NE(RunOf(ids[0]), RunOf(seen.back()));
    EXPECT_EQ(ids[0], RunOf(ids[0]) + ":1");
}

// The station's record file as it was before the station started.
void WriteRecordFile(const std::string& path, const std::vector<json>& records) {
    std::string text;
    for (const json& r : records) {
        text += r.dump() + "\n";
    }
    WriteFile(path, text, 0600);
}

// The ids of a records answer in order: JSON, JSON Lines, or CSV (its header first).
std::vector<std::string> AnswerIds(const std::string& body, const std::string& format) {
    std::vector<std::string> ids;
    if (format == "json") {
        const json page = json::parse(body, nullptr, false);
        for (const json& r : page.value("records", json::array())) {
            ids.push_back(r.value("id", std::string()));
        }
        return ids;
    }
    std::istringstream in(body);
    std::string line;
    if (format == "csv") {
        std::getline(in, line);
        EXPECT_EQ(line.rfind("id,time_start,time_end,station,", 0), 0u) << line;
    }
    while (std::getline(in, line)) {
        ids.push_back(format == "csv" ? line.substr(0, line.find(','))
                                      : json::parse(line, nullptr, false).value("id", ""));
    }
    return ids;
}

// A page's next page, from its Link header; empty for the last one.
std::string NextLink(const httplib::Response& res) {
    const std::string link = res.get_header_value("Link");
    const std::size_t open = link.find('<');
    const std::size_t close = link.find('>');
    if (link.find("rel=\"next\"") == std::string::npos || open == std::string::npos ||
        close == std::string::npos) {
        return std::string();
    }
    return link.substr(open + 1, close - open - 1);
}

// Every record a query names, following the pages' links; how many answers it took.
std::vector<std::string> AllPages(httplib::Client& client, const std::string& query,
                                  const std::string& format, bool whole, int& answers) {
    std::vector<std::string> ids;
    answers = 0;
    for (std::string path = "/api/v1/records?" + query; !path.empty() && answers < 50; ++answers) {
        SCOPED_TRACE(path);
        auto res = client.Get(path);
        EXPECT_TRUE(res);
        if (!res) {
            break;
        }
        EXPECT_EQ(res->status, 200) << res->body;
        // A download of everything is sent as it is read (chunked); a page says what it holds.
        EXPECT_EQ(res->get_header_value("Transfer-Encoding") == "chunked", whole);
        const std::vector<std::string> page = AnswerIds(res->body, format);
        if (whole) {
            EXPECT_FALSE(res->has_header("X-Record-Count"));
        } else {
            EXPECT_EQ(res->get_header_value("X-Record-Count"), std::to_string(page.size()));
        }
        path = NextLink(*res);
        if (format == "json") {
            const json next = json::parse(res->body, nullptr, false)["next_after"];
            EXPECT_EQ(next.is_null(), path.empty());
            if (!path.empty() && !page.empty()) {
                EXPECT_EQ(next, page.back());
                EXPECT_NE(path.find("after=" + page.back()), std::string::npos) << path;
            }
        }
        ids.insert(ids.end(), page.begin(), page.end());
    }
    return ids;
}

TEST_F(ServiceTest, RecordDownloadsHoldEveryRecordAndPagesSayThatTheyAreOne) {
    std::vector<json> written;
    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i) {
        written.push_back(MakeRecord(1, i));
        expected.push_back(written.back()["id"]);
    }
    WriteRecordFile(Record(), written);
    Serve({"--station-name", "line1-st1", "--port", m_dir.Path() + "/no-such-port"});
    const struct {
        std::string query;
        std::string format;
        bool whole;            // one answer with every record
        std::size_t firstPage; // records in the first answer
    } cases[] = {
        {"format=csv", "csv", true, 1000},
        {"format=jsonl", "jsonl", true, 1000},
        {"", "json", false, 100},
        {"limit=1000", "json", false, 1000},
        {"format=json&limit=400", "json", false, 400},
        {"format=csv&limit=300", "csv", false, 300},
        {"limit=250&format=jsonl", "jsonl", false, 250},
    };
    auto client = Client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto first = client->Get("/api/v1/records?" + c.query);
        ASSERT_TRUE(first);
        EXPECT_EQ(AnswerIds(first->body, c.format).size(), c.firstPage);
        int answers = 0;
        EXPECT_EQ(AllPages(*client, c.query, c.format, c.whole, answers), expected);
        EXPECT_EQ(answers, static_cast<int>((1000 + c.firstPage - 1) / c.firstPage));
    }
    // The CSV download as a whole: its header and a line per record, CRLF each.
    auto csv = client->Get("/api/v1/records?format=csv");
    ASSERT_TRUE(csv);
    EXPECT_EQ(std::count(csv->body.begin(), csv->body.end(), '\n'), 1001);
    EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=\"records.csv\"");
}

TEST_F(ServiceTest, RecordsAreThisStationsUnlessAskedForAnothersOrAll) {
    // A record file shared by two stations, with records that name no station (a single run's)
    // and a line of the earlier release (no id, no station) between them.
    std::vector<json> written;
    std::vector<int> station; // each record's: 1, 2, 0 for none
    for (int i = 0; i < 12; ++i) {
        json r = MakeRecord(1 + i % 2, i);
        station.push_back(i % 3 == 2 ? 0 : 1 + i % 2);
        if (station.back() == 0) {
            r.erase("station");
        }
        written.push_back(r);
        if (i == 6) {
            json old = MakeRecord(1, 100);
            for (const char* field : {"id", "station", "slot", "chain"}) {
                old.erase(field);
            }
            written.push_back(old);
        }
    }
    WriteRecordFile(Record(), written);
    Serve({"--station-name", "line1-st1", "--port", m_dir.Path() + "/no-such-port"});
    auto ids = [&](const std::function<bool(int, int)>& takes) {
        std::vector<std::string> out;
        for (int i = 0; i < 12; ++i) {
            if (takes(i, station[static_cast<std::size_t>(i)])) {
                out.push_back(MakeRecord(1 + i % 2, i)["id"]);
            }
        }
        return out;
    };
    // Record 6's start as a local time an hour and two hours off UTC, and in UTC.
    const std::time_t sixth = 1797000000 + 6 * 37;
    const std::string utc = IsoSeconds(sixth, 0);
    const std::string plusOne = IsoSeconds(sixth + 3600, 0).substr(0, 23) + "%2B01:00";
    const std::string minusTwo = IsoSeconds(sixth - 7200, 0).substr(0, 23) + "-02:00";
    const std::string plusAsSpace = IsoSeconds(sixth + 3600, 0).substr(0, 23) + "%2001:00";
    const struct {
        std::string query;
        std::string format;
        std::vector<std::string> expected;
    } cases[] = {
        {"", "json", ids([](int, int s) { return s == 1; })},
        {"format=csv", "csv", ids([](int, int s) { return s == 1; })},
        {"format=jsonl&limit=2", "jsonl", ids([](int i, int s) { return s == 1 && i <= 4; })},
        {"tail=2", "json", ids([](int i, int s) { return s == 1 && i >= 6; })},
        {"station=line1-st2", "json", ids([](int, int s) { return s == 2; })},
        {"station=all", "json", ids([](int, int) { return true; })},
        {"format=jsonl&station=all", "jsonl", ids([](int, int) { return true; })},
        {"station=line1-st9", "json", {}},
        {"since=" + utc, "json", ids([](int i, int s) { return s == 1 && i >= 6; })},
        {"since=" + plusOne, "json", ids([](int i, int s) { return s == 1 && i >= 6; })},
        {"since=" + minusTwo + "&station=all", "json", ids([](int i, int) { return i >= 6; })},
        // A '+' left as it is in a query reads as a space: taken as the offset's sign.
        {"since=" + plusAsSpace, "json", ids([](int i, int s) { return s == 1 && i >= 6; })},
    };
    auto client = Client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto res = client->Get("/api/v1/records?" + c.query);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(AnswerIds(res->body, c.format), c.expected);
    }
}

TEST_F(ServiceTest, NewImageIsCheckedKeptAndUsedFromTheNextStart) {
    const std::string a = AddBoxes("a", 1, {"--progress", "10,20:3000,100"});
    const std::string b = AddBoxes("b", 1, {}, m_dir.Write("upload.bin", Image(9000)));
    Serve({"--port", a});
    auto put = [&](const std::string& body, const std::string& type,
                   const std::string& query = "?name=fw%203.2.1.bin") {
        auto res = Client()->Put("/api/v1/image" + query, body, type);
        EXPECT_TRUE(res);
        return res ? std::make_pair(res->status, json::parse(res->body, nullptr, false))
                   : std::make_pair(0, json());
    };
    const std::string good = Text(Image(9000));
    // Refused while boxes run, whatever the file.
    EXPECT_EQ(put(good, "application/octet-stream").first, 409);
    EXPECT_EQ(Post("/api/v1/station/stop")["state"], "stopping");
    ASSERT_TRUE(Eventually([&] { return StationState() == "idle"; }));

    // A damaged header: the loader's own reasons, and nothing kept.
    std::string bad = good;
    bad[3] = static_cast<char>(bad[3] ^ 0x55);
    const auto rejected = put(bad, "application/octet-stream");
    EXPECT_EQ(rejected.first, 422);
    EXPECT_EQ(rejected.second["error"], "image-rejected");
    ASSERT_FALSE(rejected.second["reasons"].empty());
    EXPECT_NE(rejected.second["reasons"].back().get<std::string>().find("Open File Failed !!"),
              std::string::npos)
        << rejected.second.dump();
    struct stat st {};
    EXPECT_NE(::stat((m_state + "/image.bin").c_str(), &st), 0);
    EXPECT_EQ(Get("/api/v1/station")["file"]["path"], m_file);

    // The file named at the start says so; a name that is a path is no file name.
    json file = Get("/api/v1/station")["file"];
    EXPECT_EQ(file["source"], "named");
    EXPECT_TRUE(file["upload"].is_null());
    EXPECT_EQ(put(good, "application/octet-stream", "?name=..%2Fboot.bin").first, 400);
    EXPECT_EQ(put(good, "application/octet-stream", "?name=").first, 400);
    EXPECT_NE(::stat((m_state + "/image.bin").c_str(), &st), 0);

    // Kept with where it came from: when, from which address, under which name.
    const auto accepted = put(good, "application/octet-stream");
    ASSERT_EQ(accepted.first, 200) << accepted.second.dump();
    EXPECT_EQ(accepted.second["file"]["size"], good.size());
    EXPECT_EQ(Text(ReadFileBytes(m_state + "/image.bin")), good);
    file = Get("/api/v1/station")["file"];
    EXPECT_EQ(file["size"], good.size());
    EXPECT_EQ(file["source"], "uploaded");
    EXPECT_EQ(file["name"], "fw 3.2.1.bin");
    EXPECT_EQ(file["path"], m_state + "/image.bin");
    ASSERT_TRUE(file["upload"].is_object()) << file.dump();
    EXPECT_EQ(file["upload"]["by"], "127.0.0.1");
    EXPECT_EQ(file["upload"]["name"], "fw 3.2.1.bin");
    const json uploadedAt = file["upload"]["at"];
    EXPECT_TRUE(uploadedAt.is_string() && !uploadedAt.get<std::string>().empty());

    // A program started again without a file keeps using it, and knows where it came from; its
    // records name the file as it was sent, and its digest.
    m_station->Signal(SIGTERM);
    ASSERT_EQ(m_station->Wait(30s), 0) << m_station->Output();
    Serve({"--port", b}, false);
    EXPECT_TRUE(m_station->WaitForOutput("Using the update file uploaded earlier", 10s))
        << m_station->Output();
    EXPECT_TRUE(m_station->WaitForOutput("(fw 3.2.1.bin, uploaded ", 10s)) << m_station->Output();
    file = Get("/api/v1/station")["file"];
    EXPECT_EQ(file["size"], good.size());
    EXPECT_EQ(file["source"], "uploaded");
    EXPECT_EQ(file["upload"]["at"], uploadedAt);
    EXPECT_EQ(file["upload"]["name"], "fw 3.2.1.bin");
    ASSERT_TRUE(Eventually([&] { return !ApiRecords().empty(); })) << m_station->Output();
    const json record = ApiRecords().back();
    EXPECT_EQ(record["outcome"], "ok") << record.dump();
    EXPECT_EQ(record["file"], m_state + "/image.bin");
    EXPECT_EQ(record["file_name"], "fw 3.2.1.bin");
    EXPECT_EQ(record["file_sha256"], file["sha256"]);
    EXPECT_EQ(Post("/api/v1/station/stop")["state"], "stopping");
    ASSERT_TRUE(Eventually([&] { return StationState() == "idle"; }));

    // Dropped over the API: the station has no file until another comes, and says so.
    auto drop = [&] {
        auto res = Client()->Delete("/api/v1/image", "", "application/json");
        EXPECT_TRUE(res);
        return res ? std::make_pair(res->status, json::parse(res->body, nullptr, false))
                   : std::make_pair(0, json());
    };
    const auto dropped = drop();
    EXPECT_EQ(dropped.first, 200) << dropped.second.dump();
    EXPECT_TRUE(dropped.second["file"].is_null()) << dropped.second.dump();
    EXPECT_TRUE(Get("/api/v1/station")["file"].is_null());
    EXPECT_NE(::stat((m_state + "/image.bin").c_str(), &st), 0);
    EXPECT_NE(::stat((m_state + "/image.json").c_str(), &st), 0);
    EXPECT_EQ(Post("/api/v1/station/start", 409)["error"], "conflict");
    EXPECT_EQ(drop().first, 404);

    // One started with a file uses that file: the upload held until then, and is gone; a named
    // file is not the API's to drop.
    ASSERT_EQ(put(good, "application/octet-stream").first, 200);
    m_station->Signal(SIGTERM);
    ASSERT_EQ(m_station->Wait(30s), 0) << m_station->Output();
    Serve({"--port", a});
    EXPECT_TRUE(m_station->WaitForOutput("The update file uploaded earlier is dropped", 10s))
        << m_station->Output();
    file = Get("/api/v1/station")["file"];
    EXPECT_EQ(file["path"], m_file);
    EXPECT_EQ(file["source"], "named");
    EXPECT_EQ(Post("/api/v1/station/stop")["state"], "stopping");
    ASSERT_TRUE(Eventually([&] { return StationState() == "idle"; }));
    EXPECT_NE(::stat((m_state + "/image.bin").c_str(), &st), 0);
    EXPECT_NE(::stat((m_state + "/image.json").c_str(), &st), 0);
    const auto named = drop();
    EXPECT_EQ(named.first, 404);
    EXPECT_EQ(named.second["error"], "no-upload");
    EXPECT_EQ(Get("/api/v1/station")["file"]["path"], m_file);
}

TEST_F(ServiceTest, TokenIsAskedComparedAndNeverTold) {
    const std::string token = "s3cret-token-for-the-line-0123456789";
    const std::string tokenFile = m_dir.Path() + "/token";
    {
        std::ofstream out(tokenFile);
        out << token << "\n";
    }
    ::chmod(tokenFile.c_str(), 0644);
    const std::string a = AddBoxes("a", 1);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string says;
    };
    // Files a token or a key must not be in; refused before anything listens.
    const std::string dir = m_dir.Path();
    const std::string privateToken = WriteFile(dir + "/private-token", token + "\n", 0600);
    const std::string link = dir + "/token-link";
    ASSERT_EQ(::symlink(privateToken.c_str(), link.c_str()), 0);
    const std::string cert = WriteFile(dir + "/station.crt", "not read before the start\n", 0644);
    const std::string key = WriteFile(dir + "/station.key", "not read before the start\n", 0600);
    const std::string loopback = "127.0.0.1:0";
    std::vector<Case> refused = {
        {"another address without a token", {"--listen", "0.0.0.0:0"}, "needs --token-file"},
        {"a token file others may read",
         {"--listen", loopback, "--token-file", tokenFile},
         "may be read by other users"},
        {"a token file that is not there",
         {"--listen", loopback, "--token-file", tokenFile + ".missing"},
         "No such file"},
        {"a token file its group may read",
         {"--listen", loopback, "--token-file", WriteFile(dir + "/t640", token, 0640)},
         "may be read by other users"},
        {"a token file others may change",
         {"--listen", loopback, "--token-file", WriteFile(dir + "/t602", token, 0602)},
         "may be changed by other users"},
        {"a token file behind a link",
         {"--listen", loopback, "--token-file", link},
         "is a symbolic link"},
        {"a token too short",
         {"--listen", loopback, "--token-file", WriteFile(dir + "/short", "s3cret\n", 0600)},
         "at least 16 characters"},
        {"another address over plain HTTP",
         {"--listen", "0.0.0.0:0", "--token-file", privateToken},
         "needs --tls-cert and --tls-key (or --allow-plain-http"},
        {"plain HTTP asked for on loopback",
         {"--listen", loopback, "--allow-plain-http"},
         "--allow-plain-http is for --listen addresses beyond loopback"},
        {"plain HTTP and HTTPS at once",
         {"--listen", "0.0.0.0:0", "--token-file", privateToken, "--tls-cert", cert, "--tls-key",
          key, "--allow-plain-http"},
         "--allow-plain-http and --tls-cert exclude each other"},
        {"a key others may read",
         {"--listen", loopback, "--tls-cert", cert, "--tls-key", cert},
         "--tls-key " + cert + " may be read by other users"},
        {"a key behind a link",
         {"--listen", loopback, "--tls-cert", cert, "--tls-key", link},
         "is a symbolic link"},
        {"a certificate without its key",
         {"--listen", loopback, "--tls-cert", cert},
         "--tls-cert and --tls-key go together"},
        {"host names without a token",
         {"--listen", loopback, "--allow-host", "station3.example"},
         "--allow-host needs --token-file"},
        {"a host name with a port",
         {"--listen", loopback, "--token-file", privateToken, "--allow-host", "station3:8080"},
         "expected a host name without a port"},
        {"a host name with a path",
         {"--listen", loopback, "--token-file", privateToken, "--allow-host", "st/x"},
         "expected a host name without a port"},
        {"a service option without --listen", {"--allow-plain-http"}, "go with --listen"},
    };
    // Root may give a file away (to nobody); another user cannot, and goes without the case.
    const std::string foreign = WriteFile(dir + "/foreign-token", token + "\n", 0600);
    if (::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0) {
        refused.push_back({"a token file of another user",
                           {"--listen", loopback, "--token-file", foreign},
                           "belongs to UID 65534, not to the user the station runs as"});
    }
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {STB_CLI_PATH, "--station", "--port", a};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(m_file);
        CliProcess station(args);
        EXPECT_EQ(station.Wait(20s), 64) << station.Output();
        EXPECT_NE(station.Output().find(c.says), std::string::npos) << station.Output();
        EXPECT_EQ(station.Output().find(token), std::string::npos);
    }

    ::chmod(tokenFile.c_str(), 0600);
    Serve({"--port", a, "--token-file", tokenFile});
    struct Ask {
        const char* name;
        const char* header;
        int status;
    };
    const Ask asks[] = {
        {"no token", nullptr, 401},
        {"a wrong token", "Bearer s3cret-token-for-the-line-0123456788", 401},
        {"a prefix of the token", "Bearer s3cret", 401},
        {"another scheme", "Basic czNjcmV0", 401},
        {"the token", "Bearer s3cret-token-for-the-line-0123456789", 200},
    };
    for (const Ask& ask : asks) {
        SCOPED_TRACE(ask.name);
        httplib::Client client("127.0.0.1", m_port);
        httplib::Headers headers;
        if (ask.header != nullptr) {
            headers.emplace("Authorization", ask.header);
        }
        for (const char* path : {"/api/v1/station", "/api/v1/records", "/metrics"}) {
            auto res = client.Get(path, headers);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, ask.status) << path;
            EXPECT_EQ(res->body.find(token), std::string::npos);
        }
        auto stop = client.Post("/api/v1/station/stop", headers, "", "application/json");
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->status, ask.status == 200 ? 200 : 401);
    }
    // The page and the description are public: the page asks for the token itself.
    httplib::Client anyone("127.0.0.1", m_port);
    auto openapi = anyone.Get("/openapi.json");
    ASSERT_TRUE(openapi);
    EXPECT_EQ(openapi->status, 200);
    m_station->Signal(SIGTERM);
    m_station->Wait(30s);
    EXPECT_EQ(m_station->Output().find(token), std::string::npos);
}

// Under systemd the token comes as a credential (LoadCredential=): the file "token" in
// $CREDENTIALS_DIRECTORY, owned by the service's user with mode 0400 or 0440. A blank one is the
// unit's stand-in for a file that is not there; --token-file names another file and wins.
TEST_F(ServiceTest, TokenComesFromTheServiceManagersCredentials) {
    const std::string credentialToken = "credential-token-0123456789abcdef";
    const std::string optionToken = "option-token-0123456789abcdef";
    const std::string optionFile = WriteFile(m_dir.Path() + "/option-token", optionToken, 0600);
    struct File {
        const char* name;
        std::string text;
        mode_t mode;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::vector<std::string> args;
        const char* refused; // the reason, or nullptr: served
        int withoutToken;    // the answers to no token, the credential's, the option file's
        int withCredential;
        int withOption;
    };
    const std::string key = "-----BEGIN PRIVATE KEY-----\n";
    const Case cases[] = {
        {"a credential of mode 0400",
         {{"token", credentialToken + "\n", 0400}},
         {},
         nullptr,
         401,
         200,
         401},
        {"a credential its group may read (0440)",
         {{"token", credentialToken, 0440}},
         {},
         nullptr,
         401,
         200,
         401},
        {"a blank credential: none", {{"token", "\n", 0400}}, {}, nullptr, 200, 200, 200},
        {"--token-file wins over the credential",
         {{"token", credentialToken, 0400}},
         {"--token-file", optionFile},
         nullptr,
         401,
         401,
         200},
        {"a credential others may read",
         {{"token", credentialToken, 0444}},
         {},
         "may be read by other users",
         0,
         0,
         0},
        {"a credential its group may change",
         {{"token", credentialToken, 0460}},
         {},
         "may be changed by other users",
         0,
         0,
         0},
        {"a credential too short",
         {{"token", "short\n", 0400}},
         {},
         "at least 16 characters",
         0,
         0,
         0},
        {"a certificate without its key",
         {{"tls-cert", "cert\n", 0400}},
         {},
         "tls-cert without tls-key",
         0,
         0,
         0},
        {"a key others may read",
         {{"tls-cert", "cert\n", 0444}, {"tls-key", key, 0444}},
         {},
         "may be read by other users",
         0,
         0,
         0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string credentials = m_dir.Path() + "/credentials-" + std::to_string(++n);
        ASSERT_EQ(::mkdir(credentials.c_str(), 0700), 0);
        for (const File& f : c.files) {
            WriteFile(credentials + "/" + f.name, f.text, f.mode);
        }
        std::vector<std::string> args = {"--port", m_dir.Path() + "/no-such-port"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ::setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
        if (c.refused != nullptr) {
            args.insert(args.begin(), {STB_CLI_PATH, "--station", "--listen", "127.0.0.1:0"});
            args.push_back(m_file);
            CliProcess station(args);
            ::unsetenv("CREDENTIALS_DIRECTORY");
            EXPECT_EQ(station.Wait(20s), 64) << station.Output();
            EXPECT_NE(station.Output().find(c.refused), std::string::npos) << station.Output();
            EXPECT_EQ(station.Output().find(credentialToken), std::string::npos);
            continue;
        }
        Serve(args);
        ::unsetenv("CREDENTIALS_DIRECTORY");
        if (HasFatalFailure()) {
            return;
        }
        const std::pair<const char*, int> asks[] = {{"", c.withoutToken},
                                                    {credentialToken.c_str(), c.withCredential},
                                                    {optionToken.c_str(), c.withOption}};
        for (const auto& [token, status] : asks) {
            SCOPED_TRACE(token[0] == '\0' ? "no token" : token);
            httplib::Client client("127.0.0.1", m_port);
            if (token[0] != '\0') {
                client.set_bearer_token_auth(token);
            }
            auto res = client.Get("/api/v1/station");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, status);
        }
        m_station->Signal(SIGTERM);
        EXPECT_EQ(m_station->Wait(30s), 0) << m_station->Output();
        EXPECT_EQ(m_station->Output().find(credentialToken), std::string::npos);
    }
}

// The service's options as the faces hand them over: which combinations serve, what they
// become, and the warning for a token over plain HTTP; with real files, no process.
TEST(ServiceConfig, ListenOptionsServeOrSayWhyNot) {
    TempDir dir;
    const std::string token = WriteFile(dir.Path() + "/token", "config-token-0123456789ab\n", 0600);
    const std::string cert = WriteFile(dir.Path() + "/c.pem", "cert\n", 0644);
    const std::string key = WriteFile(dir.Path() + "/k.pem", "key\n", 0600);
    const std::string credentials = dir.Path() + "/credentials";
    ASSERT_EQ(::mkdir(credentials.c_str(), 0700), 0);
    WriteFile(credentials + "/tls-cert", "cert\n", 0400);
    WriteFile(credentials + "/tls-key", "key\n", 0400);
    struct Case {
        const char* name;
        std::string listen;
        std::string tokenFile;
        bool plain;
        std::vector<std::string> hosts;
        bool tls;         // --tls-cert and --tls-key given
        bool credentials; // $CREDENTIALS_DIRECTORY set
        bool ok;
        std::string tlsCert; // what the options hold then
        std::vector<std::string> hostsAfter;
        bool warned;
    };
    const Case cases[] = {
        {"loopback", "8080", "", false, {}, false, false, true, "", {}, false},
        // A name may resolve anywhere, whatever it begins with: it needs a token.
        {"a name under 127. without a token",
         "127.attacker.example:8080",
         "",
         false,
         {},
         false,
         false,
         false,
         "",
         {},
         false},
        {"loopback by another number",
         "127.0.0.2:8080",
         "",
         false,
         {},
         false,
         false,
         true,
         "",
         {},
         false},
        {"beyond loopback with HTTPS",
         "0.0.0.0:8443",
         token,
         false,
         {},
         true,
         false,
         true,
         cert,
         {},
         false},
        {"beyond loopback, plain HTTP asked for",
         "0.0.0.0:8080",
         token,
         true,
         {},
         false,
         false,
         true,
         "",
         {},
         true},
        {"beyond loopback, plain HTTP not asked for",
         "0.0.0.0:8080",
         token,
         false,
         {},
         false,
         false,
         false,
         "",
         {},
         false},
        {"IPv6 beyond loopback, plain HTTP asked for",
         "[::]:8080",
         token,
         true,
         {},
         false,
         false,
         true,
         "",
         {},
         true},
        {"HTTPS from the credentials",
         "0.0.0.0:8443",
         token,
         false,
         {},
         false,
         true,
         true,
         credentials + "/tls-cert",
         {},
         false},
        {"the options' files win over the credentials",
         "0.0.0.0:8443",
         token,
         false,
         {},
         true,
         true,
         true,
         cert,
         {},
         false},
        {"host names, kept in lower case",
         "127.0.0.1:8080",
         token,
         false,
         {"Station3.Example", "192.0.2.7", "[2001:DB8::7]"},
         false,
         false,
         true,
         "",
         {"station3.example", "192.0.2.7", "[2001:db8::7]"},
         false},
        {"a host name with a port",
         "127.0.0.1:8080",
         token,
         false,
         {"station3:80"},
         false,
         false,
         false,
         "",
         {},
         false},
        {"an IPv6 host name without brackets",
         "127.0.0.1:8080",
         token,
         false,
         {"2001:db8::7"},
         false,
         false,
         false,
         "",
         {},
         false},
        {"an empty host name",
         "127.0.0.1:8080",
         token,
         false,
         {""},
         false,
         false,
         false,
         "",
         {},
         false},
        {"a host name with a space",
         "127.0.0.1:8080",
         token,
         false,
         {"station 3"},
         false,
         false,
         false,
         "",
         {},
         false},
        {"host names without a token",
         "127.0.0.1:8080",
         "",
         false,
         {"station3"},
         false,
         false,
         false,
         "",
         {},
         false},
        {"plain HTTP on loopback",
         "127.0.0.1:8080",
         token,
         true,
         {},
         false,
         false,
         false,
         "",
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.credentials) {
            ::setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
        } else {
            ::unsetenv("CREDENTIALS_DIRECTORY");
        }
        service::CServiceOptions options;
        options.stateDir = dir.Path();
        options.allowPlainHttp = c.plain;
        options.allowHosts = c.hosts;
        if (c.tls) {
            options.tlsCert = cert;
            options.tlsKey = key;
        }
        std::string reason;
        const bool ok = service::ConfigureListen(c.listen, c.tokenFile, options, reason);
        ::unsetenv("CREDENTIALS_DIRECTORY");
        ASSERT_EQ(ok, c.ok) << reason;
        EXPECT_EQ(reason.empty(), c.ok) << reason;
        if (!ok) {
            continue;
        }
        EXPECT_EQ(options.tlsCert, c.tlsCert);
        EXPECT_EQ(options.tlsKey.empty(), c.tlsCert.empty());
        EXPECT_EQ(options.allowHosts, c.hostsAfter);
        const std::string warning = service::PlainHttpWarning(options);
        EXPECT_EQ(!warning.empty(), c.warned) << warning;
        if (c.warned) {
            EXPECT_NE(warning.find("the token crosses the network in the clear"),
                      std::string::npos);
            EXPECT_EQ(warning.find('\n'), std::string::npos) << "one line";
            EXPECT_EQ(warning.find("config-token"), std::string::npos);
        }
    }
}

TEST_F(ServiceTest, BadRequestsGetTheirErrorAndChangeNothing) {
    // No box: nothing the station does changes its state or its records during the test.
    Serve({"--port", m_dir.Path() + "/no-such-port"});
    const json before = Get("/api/v1/station");
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        std::string body;
        const char* type;
        int status;
        const char* error;
    };
    const std::string big(5 * 1024 * 1024, 'x');
    const Case cases[] = {
        {"unknown route", "GET", "/api/v1/nothing", "", "", 404, "not-found"},
        {"method not taken", "DELETE", "/api/v1/station", "", "", 405, "method-not-allowed"},
        {"start while running", "POST", "/api/v1/station/start", "", "application/json", 409,
         "conflict"},
        // A form, or anything else that cannot say it is JSON, changes nothing.
        {"a verb of no type without Origin", "POST", "/api/v1/station/stop", "", "", 415,
         "unsupported-media-type"},
        {"a form's verb", "POST", "/api/v1/station/stop", "a=b",
         "application/x-www-form-urlencoded", 415, "unsupported-media-type"},
        {"an image as a form", "PUT", "/api/v1/image", big, "multipart/form-data", 415,
         "unsupported-media-type"},
        {"malformed JSON", "POST", "/api/v1/station/stop", "{\"reason\":", "application/json", 400,
         "bad-json"},
        {"unknown field", "POST", "/api/v1/station/stop", "{\"force\":true}", "application/json",
         400, "bad-field"},
        {"a verb with a text body", "POST", "/api/v1/station/abort", "now", "text/plain", 415,
         "unsupported-media-type"},
        {"image as JSON", "PUT", "/api/v1/image", "{}", "application/json", 415,
         "unsupported-media-type"},
        {"a 5 MiB image", "PUT", "/api/v1/image", big, "application/octet-stream", 413,
         "too-large"},
        {"an image named by a path", "PUT", "/api/v1/image?name=..%2F..%2Fetc%2Fpasswd", "x",
         "application/octet-stream", 400, "bad-query"},
        {"an image named with a line break", "PUT", "/api/v1/image?name=a%0Ab.bin", "x",
         "application/octet-stream", 400, "bad-query"},
        {"dropping the upload while running", "DELETE", "/api/v1/image", "", "application/json",
         409, "busy"},
        {"a signature of 5 MiB", "PUT", "/api/v1/image/signature", big, "application/octet-stream",
         413, "too-large"},
        {"a signature as a form", "PUT", "/api/v1/image/signature", "a=b",
         "application/x-www-form-urlencoded", 415, "unsupported-media-type"},
        {"a signature that is none", "PUT", "/api/v1/image/signature", "not a signature",
         "application/octet-stream", 422, "signature-rejected"},
        {"a drop of no type without Origin", "DELETE", "/api/v1/image", "", "", 415,
         "unsupported-media-type"},
        {"limit out of range", "GET", "/api/v1/records?limit=0", "", "", 400, "bad-query"},
        {"unknown query", "GET", "/api/v1/records?path=/etc/passwd", "", "", 400, "bad-query"},
        {"a path for a record id", "GET", "/api/v1/records?after=../../etc/passwd", "", "", 404,
         "not-found"},
        {"a time that is not one", "GET", "/api/v1/records?since=yesterday", "", "", 400,
         "bad-query"},
        {"a path through the static files", "GET", "/static/../../../etc/passwd", "", "", 404,
         "not-found"},
        {"an event number that is not one", "GET", "/api/v1/events?after=-1", "", "", 400,
         "bad-query"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        req.body = c.body;
        if (*c.type != '\0') {
            req.set_header("Content-Type", c.type);
        }
        httplib::Client client("127.0.0.1", m_port);
        auto res = client.send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        const json body = json::parse(res->body, nullptr, false);
        EXPECT_EQ(body.value("error", std::string()), c.error) << res->body;
        EXPECT_FALSE(body.value("message", std::string()).empty());
    }
    // Requests from another site's page, or to a name that is not ours.
    EXPECT_EQ(RawRequest(m_port, "POST /api/v1/station/stop HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(m_port) +
                                     "\r\nOrigin: http://evil.example\r\nContent-Length: "
                                     "0\r\n\r\n"),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(RawRequest(m_port, "POST /api/v1/station/stop HTTP/1.1\r\nHost: evil.example\r\n"
                                 "Content-Length: 0\r\n\r\n"),
              "HTTP/1.1 403 Forbidden");
    // Headers that never end: turned away once the client has been silent too long; the
    // station answers others meanwhile.
    const auto slowStart = std::chrono::steady_clock::now();
    std::thread slow([&] {
        const std::string answer =
            RawRequest(m_port, "GET /api/v1/station HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow:", 30s);
        EXPECT_TRUE(answer.empty() || answer == "HTTP/1.1 400 Bad Request") << answer;
    });
    EXPECT_EQ(Get("/api/v1/station")["state"], "running");
    slow.join();
    EXPECT_LT(std::chrono::steady_clock::now() - slowStart, 25s);

    const json after = Get("/api/v1/station");
    EXPECT_EQ(after["state"], before["state"]);
    EXPECT_EQ(after["file"], before["file"]);
    EXPECT_EQ(after["total"], before["total"]);
    EXPECT_TRUE(FileLines(Record()).empty());
    struct stat st {};
    EXPECT_NE(::stat((m_state + "/image.bin").c_str(), &st), 0);
}

TEST_F(ServiceTest, EachBadQueryNamesItsParameter) {
    Serve({"--port", m_dir.Path() + "/no-such-port"});
    const struct {
        std::string path;
        std::string lastEventId;
        std::string parameter;
    } cases[] = {
        {"/api/v1/records?limit=0", "", "limit"},
        {"/api/v1/records?limit=1001", "", "limit"},
        {"/api/v1/records?limit=5&limit=6", "", "limit"},
        {"/api/v1/records?tail=many", "", "tail"},
        {"/api/v1/records?tail=5&after=x", "", "tail"},
        {"/api/v1/records?after=", "", "after"},
        {"/api/v1/records?since=yesterday", "", "since"},
        {"/api/v1/records?since=2026-12-16T08:00:00", "", "since"},
        {"/api/v1/records?since=2026-12-16T08:00:00%2B24:00", "", "since"},
        {"/api/v1/records?since=2026-12-16T08:00:00%2B0100", "", "since"},
        {"/api/v1/records?format=xml", "", "format"},
        {"/api/v1/records?station=", "", "station"},
        {"/api/v1/records?station=a%0Ab", "", "station"},
        {"/api/v1/records?colour=red", "", "colour"},
        {"/api/v1/events?after=-1", "", "after"},
        {"/api/v1/events?after=abc:5", "", "after"},
        {"/api/v1/events", "abc:x", "Last-Event-ID"},
        {"/api/v1/events", "ab-cd:5", "Last-Event-ID"},
        {"/api/v1/events", ":5", "Last-Event-ID"},
    };
    auto client = Client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.lastEventId);
        httplib::Headers headers;
        if (!c.lastEventId.empty()) {
            headers.emplace("Last-Event-ID", c.lastEventId);
        }
        auto res = client->Get(c.path, headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << res->body;
        const json body = json::parse(res->body, nullptr, false);
        EXPECT_EQ(body.value("error", std::string()), "bad-query") << res->body;
        EXPECT_EQ(body.value("parameter", std::string()), c.parameter) << res->body;
        EXPECT_EQ(body.value("message", std::string()).rfind(c.parameter + ": ", 0), 0u)
            << res->body;
    }
}

TEST_F(ServiceTest, EventStreamsAreCapped) {
    Serve({"--port", m_dir.Path() + "/no-such-port"});
    // Streams held open on raw sockets, up to the cap; the next one is turned away.
    std::vector<int> held;
    int status503 = 0;
    for (int i = 0; i < 40 && status503 == 0; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(m_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[256] = {};
        const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
        ASSERT_GT(n, 0) << "stream " << i;
        if (std::string(buffer).rfind("HTTP/1.1 503", 0) == 0) {
            status503 = i;
        }
        held.push_back(fd);
    }
    EXPECT_EQ(status503, 32);
    // The rest of the API still answers.
    EXPECT_EQ(Get("/api/v1/station")["state"], "running");
    for (int fd : held) {
        ::close(fd);
    }
}

TEST_F(ServiceTest, ServiceManagerIsToldReadyStatusAliveAndStopping) {
    const std::string socketPath = m_dir.Path() + "/notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "600000", 1);
    Serve({"--port", m_dir.Path() + "/no-such-port"});
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");

    std::vector<std::string> messages;
    auto receive = [&](const std::string& what, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                messages.emplace_back(buffer, static_cast<std::size_t>(n));
                if (messages.back().find(what) != std::string::npos) {
                    return true;
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(receive("READY=1", 20s));
    EXPECT_NE(messages.back().find("STATUS=running"), std::string::npos) << messages.back();
    // Half the watchdog time: several pings in a few seconds, even on a loaded machine.
    int pings = 0;
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        if (receive("WATCHDOG=1", 1s)) {
            ++pings;
        }
    }
    EXPECT_GE(pings, 3);
    m_station->Signal(SIGTERM);
    EXPECT_TRUE(receive("STOPPING=1", 20s));
    EXPECT_EQ(m_station->Wait(30s), 0) << m_station->Output();
    ::close(fd);
}

TEST_F(ServiceTest, LiveAnswersMatchTheOpenApiDocument) {
    const std::string a = AddBoxes("a", 1);
    Serve({"--port", a});
    ASSERT_TRUE(Eventually([&] { return FileLines(Record()).size() == 1; }));
    json answers = json::array();
    auto keep = [&](const std::string& method, const std::string& path, const std::string& route,
                    const httplib::Result& res) {
        ASSERT_TRUE(res) << path;
        answers.push_back({{"method", method},
                           {"path", route},
                           {"status", res->status},
                           {"body", json::parse(res->body, nullptr, false)}});
    };
    auto client = Client();
    keep("get", "/api/v1/station", "/api/v1/station", client->Get("/api/v1/station"));
    keep("get", "/api/v1/records", "/api/v1/records", client->Get("/api/v1/records"));
    keep("get", "/api/v1/records?after=x", "/api/v1/records",
         client->Get("/api/v1/records?after=x"));
    keep("post", "/api/v1/station/start", "/api/v1/station/start",
         client->Post("/api/v1/station/start", "", "application/json"));
    keep("put", "/api/v1/image", "/api/v1/image",
         client->Put("/api/v1/image", "x", "application/octet-stream"));
    keep("post", "/api/v1/station/stop", "/api/v1/station/stop",
         client->Post("/api/v1/station/stop", "", "application/json"));
    ASSERT_TRUE(Eventually([&] { return StationState() == "idle"; }));
    const auto key = minisigntool::MakeKey(m_dir.Path(), "release");
    ASSERT_TRUE(minisigntool::Sign(key, m_file, false, "fw 1.0.0"));
    keep("put", "/api/v1/image/signature", "/api/v1/image/signature",
         client->Put("/api/v1/image/signature", "x", "application/octet-stream"));
    keep("put", "/api/v1/image/signature", "/api/v1/image/signature",
         client->Put("/api/v1/image/signature", minisigntool::ReadText(m_file + ".minisig"),
                     "application/octet-stream"));
    keep("put", "/api/v1/image", "/api/v1/image",
         client->Put("/api/v1/image", "x", "application/octet-stream"));
    keep("put", "/api/v1/image", "/api/v1/image",
         client->Put("/api/v1/image", Text(Image(5000)), "application/octet-stream"));
    keep("delete", "/api/v1/image", "/api/v1/image",
         client->Delete("/api/v1/image", "", "application/json"));
    keep("put", "/api/v1/image?name=fw.bin", "/api/v1/image",
         client->Put("/api/v1/image?name=fw.bin", Text(Image(5000)), "application/octet-stream"));
    keep("get", "/api/v1/station", "/api/v1/station", client->Get("/api/v1/station"));
    keep("delete", "/api/v1/image", "/api/v1/image",
         client->Delete("/api/v1/image", "", "application/json"));
    keep("put", "/api/v1/image?name=fw.bin", "/api/v1/image",
         client->Put("/api/v1/image?name=fw.bin", Text(Image(5000)), "application/octet-stream"));
    keep("post", "/api/v1/station/start", "/api/v1/station/start",
         client->Post("/api/v1/station/start", "", "application/json"));
    keep("get", "/api/v1/station", "/api/v1/station", client->Get("/api/v1/station"));
    for (const json& event : ReadEvents(*client, {}, "/api/v1/events?after=0", 12, nullptr)) {
        answers.push_back(
            {{"method", "get"}, {"path", "/api/v1/events"}, {"status", 200}, {"body", event}});
    }
    auto document = client->Get("/openapi.json");
    ASSERT_TRUE(document);
    const std::string docPath = m_dir.Path() + "/openapi.json";
    const std::string answersPath = m_dir.Path() + "/answers.json";
    std::ofstream(docPath) << document->body;
    std::ofstream(answersPath) << answers.dump();
    const std::string command = std::string("/usr/bin/python3 ") + STB_OPENAPI_CHECK + " " +
                                docPath + " " + answersPath + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// With trusted release keys an upload must come with its signature (PUT /api/v1/image/signature
// first): unsigned, another key's or another file's signature are refused with 422 and the
// reason; a signed file is taken, its signer shown and kept for the next program start.
TEST_F(ServiceTest, SignedUploadsOnlyWithTrustedKeys) {
    const auto release = minisigntool::MakeKey(m_dir.Path(), "release");
    const auto other = minisigntool::MakeKey(m_dir.Path(), "other");
    ASSERT_FALSE(release.pub.empty());
    ASSERT_TRUE(minisigntool::Sign(release, m_file, false, "fw 1.0.0 release"));
    const std::string a = AddBoxes("a", 1);
    Serve({"--port", a, "--trusted-key", release.pub});
    json station = Get("/api/v1/station");
    EXPECT_EQ(station["signatures_required"], true);
    EXPECT_EQ(station["file"]["signer_key_id"], minisigntool::KeyIdOf(release.pub));
    EXPECT_EQ(station["file"]["signed_comment"], "fw 1.0.0 release");
    Post("/api/v1/station/stop");
    ASSERT_TRUE(Eventually([&] { return StationState() == "idle"; }));

    auto put = [&](const std::string& path, const std::string& body) {
        auto res = Client()->Put(path, body, "application/octet-stream");
        EXPECT_TRUE(res);
        return res ? std::make_pair(res->status, json::parse(res->body, nullptr, false))
                   : std::make_pair(0, json());
    };
    const std::string next = m_dir.Write("next.bin", Image(9000));
    const std::string body = Text(ReadFileBytes(next));
    // No signature uploaded: refused with the reason.
    auto unsigned_ = put("/api/v1/image", body);
    EXPECT_EQ(unsigned_.first, 422) << unsigned_.second.dump();
    EXPECT_NE(unsigned_.second.dump().find("not signed"), std::string::npos)
        << unsigned_.second.dump();
    // Signed by a key the station does not trust: refused at the signature already.
    ASSERT_TRUE(minisigntool::Sign(other, next, false, "fw 2.0.0 desk build"));
    auto foreign = put("/api/v1/image/signature", minisigntool::ReadText(next + ".minisig"));
    EXPECT_EQ(foreign.first, 422) << foreign.second.dump();
    EXPECT_NE(foreign.second["message"].get<std::string>().find("not a trusted key"),
              std::string::npos);
    EXPECT_EQ(put("/api/v1/image/signature", "untrusted comment: x\n").first, 422);
    // The signature of another file: taken as a signature, the file is refused.
    auto another = put("/api/v1/image/signature", minisigntool::ReadText(m_file + ".minisig"));
    EXPECT_EQ(another.first, 200) << another.second.dump();
    auto mismatch = put("/api/v1/image", body);
    EXPECT_EQ(mismatch.first, 422) << mismatch.second.dump();
    EXPECT_NE(mismatch.second.dump().find("does not match the file"), std::string::npos)
        << mismatch.second.dump();
    struct stat st {};
    EXPECT_NE(::stat((m_state + "/image.bin").c_str(), &st), 0);
    // Signed by the release key: taken, and its signer shown.
    ASSERT_TRUE(minisigntool::Sign(release, next, false, "fw 2.0.0 release"));
    auto sig = put("/api/v1/image/signature", minisigntool::ReadText(next + ".minisig"));
    ASSERT_EQ(sig.first, 200) << sig.second.dump();
    EXPECT_EQ(sig.second["signature"]["key_id"], minisigntool::KeyIdOf(release.pub));
    auto taken = put("/api/v1/image", body);
    ASSERT_EQ(taken.first, 200) << taken.second.dump();
    EXPECT_EQ(taken.second["file"]["signed_comment"], "fw 2.0.0 release");
    EXPECT_EQ(Get("/api/v1/station")["file"]["signed_comment"], "fw 2.0.0 release");
    // The signature went with the image: another upload needs one of its own.
    EXPECT_EQ(put("/api/v1/image", body).first, 422);
    // Started again without a file, the kept image is checked again and used.
    m_station->Signal(SIGTERM);
    ASSERT_EQ(m_station->Wait(30s), 0) << m_station->Output();
    Serve({"--port", a, "--trusted-key", release.pub}, false);
    EXPECT_TRUE(m_station->WaitForOutput("Using the update file uploaded earlier", 10s))
        << m_station->Output();
    EXPECT_EQ(Get("/api/v1/station")["file"]["signed_comment"], "fw 2.0.0 release");
}

} // namespace
