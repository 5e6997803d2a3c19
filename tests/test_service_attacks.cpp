// The station's HTTP face tried as an attacker would: a page in the operator's browser, a
// neighbour on the line's network, a slow or greedy client. Each attack runs against a station
// that is flashing a box; its answer is checked, and that the station's state, image and records
// are unchanged and the box in flight finishes. Then the state folder and TLS.
#include "cli_process.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLimit = 60s; // generous: a loaded two-core machine

std::string Text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> Image(std::size_t payload) {
    ImageRecipe recipe;
    recipe.payload = PatternPayload(payload, 5);
    return BuildImage(recipe);
}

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

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything the station sends until it closes the connection (closed: true), or until it has
// been silent for `wait`.
std::string ReadAll(int fd, std::chrono::seconds wait, bool* closed = nullptr) {
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (closed != nullptr) {
            *closed = n == 0 || errno == ECONNRESET;
        }
        return answer;
    }
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

long RssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

std::size_t FileLines(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
    }
    return n;
}

class StationUnderAttack : public ::testing::Test {
protected:
    void SetUp() override {
        m_file = m_dir.Write("flash.bin", Image(12000));
        m_state = m_dir.Path() + "/state";
    }

    // A station serving on a free loopback port; its port from its first words.
    std::unique_ptr<CliProcess> Serve(std::vector<std::string> args, int& port) {
        args.insert(args.begin(), {STB_CLI_PATH, "--station", "--listen", "127.0.0.1:0"});
        auto station = std::make_unique<CliProcess>(args);
        const std::string marker = "serving the station on http://127.0.0.1:";
        EXPECT_TRUE(station->WaitForOutput(marker, 20s)) << station->Output();
        const std::string out = station->Output();
        port = out.find(marker) == std::string::npos
                   ? 0
                   : std::atoi(out.c_str() + out.find(marker) + marker.size());
        return station;
    }

    json Get(int port, const std::string& path, const std::string& token = "") {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(20s);
        if (!token.empty()) {
            client.set_bearer_token_auth(token);
        }
        auto res = client.Get(path);
        return res && res->status == 200 ? json::parse(res->body, nullptr, false) : json();
    }

    std::string Host(int port) const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

    TempDir m_dir;
    std::string m_file;
    std::string m_state;
};

// A raw request and what must come back: one answer with this status, then the connection
// closed, whatever the request carried behind it.
struct CRawAttack {
    const char* name;
    std::string request;
    const char* status;
    bool guarded = false; // sent to the station with a token
};

TEST_F(StationUnderAttack, AttacksChangeNothingAndTheBoxInFlightFinishes) {
    // One box that spends a long time in its flash: every attack meets it in flight.
    const std::string link = m_dir.Path() + "/box";
    EmulatorProcess box({"--serve", "--boxes", "1", "--image", m_file, "--link", link, "--progress",
                         "10,40:25000,100", "--progress-interval-ms", "20"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    const std::string record = m_dir.Path() + "/records.jsonl";
    int port = 0;
    auto station =
        Serve({"--state-dir", m_state, "--record", record, "--port", link, m_file}, port);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(Eventually([&] {
        const json s = Get(port, "/api/v1/station");
        return s.is_object() && s["channels"][0]["percent"].is_number() &&
               s["channels"][0]["percent"].get<int>() >= 40;
    })) << station->Output();
    const json before = Get(port, "/api/v1/station");
    const long rssBefore = RssKiB(station->Pid());

    // An idle station with a token, for the refusal that only a token brings.
    const std::string token = "attack-test-token-0123456789abcdef";
    const std::string tokenFile = m_dir.Path() + "/token";
    std::ofstream(tokenFile) << token << "\n";
    ::chmod(tokenFile.c_str(), 0600);
    int tokenPort = 0;
    auto guarded = Serve({"--state-dir", m_dir.Path() + "/state2", "--token-file", tokenFile,
                          "--port", m_dir.Path() + "/no-such-port", m_file},
                         tokenPort);
    ASSERT_GT(tokenPort, 0);

    // What an attacker would like to run: a valid request of its own, hidden in a body.
    const auto hidden = [&](int p, const std::string& verb) {
        return "POST /api/v1/station/" + verb + " HTTP/1.1\r\n" + Host(p) +
               "Authorization: Bearer " + token +
               "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
    };
    const std::string abort = hidden(port, "abort");
    const std::string spaced = "      " + abort;
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 1000; ++i) {
        ranges += ",0-";
    }
    std::string headers;
    for (int i = 0; i < 10000; ++i) {
        headers += "X-Header-" + std::to_string(i) + ": v\r\n";
    }
    const std::string len = "Content-Length: ";
    const CRawAttack attacks[] = {
        {"a cross-site POST hiding a request in its body",
         "POST /api/v1/station/start HTTP/1.1\r\n" + Host(port) +
             "Origin: http://evil.example\r\nContent-Type: text/plain\r\n" + len +
             std::to_string(abort.size()) + "\r\n\r\n" + abort,
         "HTTP/1.1 403"},
        {"a cross-site POST with a request after it, spaced",
         "POST /api/v1/station/start HTTP/1.1\r\n" + Host(port) +
             "Origin: http://evil.example\r\nContent-Length: 0\r\n\r\n" + spaced,
         "HTTP/1.1 403"},
        {"a request without the token hiding one with it",
         "POST /api/v1/station/stop HTTP/1.1\r\n" + Host(tokenPort) +
             "Content-Type: application/json\r\n" + len +
             std::to_string(hidden(tokenPort, "stop").size()) + "\r\n\r\n" +
             hidden(tokenPort, "stop"),
         "HTTP/1.1 401", true},
        {"a body too large hiding a request",
         "POST /api/v1/station/stop HTTP/1.1\r\n" + Host(port) +
             "Content-Type: application/json\r\n" + len + "5000\r\n\r\n" + abort +
             std::string(5000 - abort.size(), ' '),
         "HTTP/1.1 413"},
        {"a form's POST (text/plain, no Origin) hiding a request",
         "POST /api/v1/station/stop HTTP/1.1\r\n" + Host(port) + "Content-Type: text/plain\r\n" +
             len + std::to_string(abort.size()) + "\r\n\r\n" + abort,
         "HTTP/1.1 415"},
        {"DNS rebinding: a name under 127.",
         "POST /api/v1/station/stop HTTP/1.1\r\nHost: 127.attacker.example:" +
             std::to_string(port) +
             "\r\nOrigin: http://127.attacker.example:" + std::to_string(port) +
             "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 403"},
        {"DNS rebinding: a name beginning with localhost",
         "PUT /api/v1/image HTTP/1.1\r\nHost: localhost.attacker.example:" + std::to_string(port) +
             "\r\nContent-Type: application/octet-stream\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 403"},

        // Another site's page may fetch the page's public files (a browser sends its Origin with
        // module scripts), but no answer lets it read them, and nothing else is given to it.
        {"another site's page reading the station's state",
         "GET /api/v1/station HTTP/1.1\r\n" + Host(port) + "Origin: http://evil.example\r\n\r\n",
         "HTTP/1.1 403"},
        {"another site's page reading the records with the token",
         "GET /api/v1/records HTTP/1.1\r\n" + Host(tokenPort) + "Authorization: Bearer " + token +
             "\r\nOrigin: http://evil.example\r\n\r\n",
         "HTTP/1.1 403", true},
        {"another site's page posting to a public file's path",
         "POST /static/app.js HTTP/1.1\r\n" + Host(port) +
             "Origin: http://evil.example\r\nContent-Type: application/json\r\n"
             "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 403"},

        {"no Host", "GET /api/v1/station HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"a length and chunks both",
         "POST /api/v1/station/stop HTTP/1.1\r\n" + Host(port) +
             "Content-Type: application/json\r\nContent-Length: 5\r\n"
             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             abort,
         "HTTP/1.1 400"},
        {"10,000 headers", "GET /api/v1/station HTTP/1.1\r\n" + Host(port) + headers + "\r\n",
         "HTTP/1.1 431"},
    };
    for (const CRawAttack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        const int fd = Connect(attack.guarded ? tokenPort : port);
        ASSERT_GE(fd, 0);
        SendAll(fd, attack.request);
        bool closed = false;
        const std::string answer = ReadAll(fd, 15s, &closed);
        ::close(fd);
        EXPECT_EQ(answer.rfind(attack.status, 0), 0u) << answer.substr(0, 200);
        EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << answer.substr(0, 400);
        EXPECT_TRUE(closed);
        // No answer lets another site's page read it.
        EXPECT_EQ(answer.find("Access-Control-Allow"), std::string::npos);
        // The page's answers and the API's are never framed or kept.
        EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos);
        EXPECT_NE(answer.find("Cache-Control: no-store"), std::string::npos);
    }

    // Another site's page may fetch a module of the page (a browser sends its Origin with module
    // scripts, also through a relay), but the answer does not let that page read it.
    {
        const int fd = Connect(port);
        SendAll(fd, "GET /static/app.js HTTP/1.1\r\n" + Host(port) +
                        "Origin: http://evil.example\r\nConnection: close\r\n\r\n");
        const std::string answer = ReadAll(fd, 15s);
        ::close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
        EXPECT_EQ(answer.find("Access-Control-Allow"), std::string::npos);
        EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos);
    }

    // A thousand ranges: no Range support, one plain answer of the file's own size.
    {
        httplib::Client client("127.0.0.1", port);
        auto whole = client.Get("/static/chart.min.js");
        ASSERT_TRUE(whole);
        const int fd = Connect(port);
        SendAll(fd, "GET /static/chart.min.js HTTP/1.1\r\n" + Host(port) + "Range: " + ranges +
                        "\r\nConnection: close\r\n\r\n");
        const std::string answer = ReadAll(fd, 15s);
        ::close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
        EXPECT_LT(answer.size(), whole->body.size() + 4096);
        EXPECT_NE(answer.find("frame-ancestors 'none'"), std::string::npos);
    }

    // 64 MiB of chunks for an image: refused once past the largest image, never read whole.
    {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        std::atomic<std::size_t> sent{0};
        std::thread sender([&] {
            SendAll(fd, "PUT /api/v1/image HTTP/1.1\r\n" + Host(port) +
                            "Content-Type: application/octet-stream\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n");
            const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
            while (sent < (64u << 20) && SendAll(fd, chunk)) {
                sent += 0x10000;
            }
            ::shutdown(fd, SHUT_WR);
        });
        const std::string answer = ReadAll(fd, 20s);
        sender.join();
        ::close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
        EXPECT_LT(sent.load(), 64u << 20);
    }

    // Two hundred clients trickling a header byte every 2 s while the page polls: the polls
    // keep being answered.
    {
        std::vector<int> slow;
        for (int i = 0; i < 200; ++i) {
            const int fd = Connect(port);
            if (fd >= 0) {
                ::fcntl(fd, F_SETFL, O_NONBLOCK);
                ::send(fd, "G", 1, MSG_NOSIGNAL);
                slow.push_back(fd);
            }
        }
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            const std::string head = "ET /api/v1/station HTTP/1.1\r\nX-Slow: ";
            for (std::size_t step = 0; !done; ++step) {
                for (int fd : slow) {
                    const char c = step < head.size() ? head[step] : 'a';
                    ::send(fd, &c, 1, MSG_NOSIGNAL);
                }
                for (int i = 0; i < 20 && !done; ++i) {
                    std::this_thread::sleep_for(100ms);
                }
            }
        });
        std::vector<double> ms;
        int failed = 0;
        const auto end = std::chrono::steady_clock::now() + 12s;
        while (std::chrono::steady_clock::now() < end) {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(10s);
            const auto t0 = std::chrono::steady_clock::now();
            auto res = client.Get("/api/v1/station");
            const auto t1 = std::chrono::steady_clock::now();
            if (!res || res->status != 200) {
                ++failed;
            } else {
                ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
            std::this_thread::sleep_for(50ms);
        }
        done = true;
        trickle.join();
        for (int fd : slow) {
            ::close(fd);
        }
        EXPECT_EQ(failed, 0);
        ASSERT_FALSE(ms.empty());
        std::sort(ms.begin(), ms.end());
        const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        RecordProperty("poll_p99_ms", std::to_string(p99));
        // The benchmark measures it tightly; here only a stall would fail.
        EXPECT_LT(p99, 2000.0);
    }

    // A second station on the same address does not start, and says who holds it.
    {
        CliProcess second({STB_CLI_PATH, "--station", "--listen",
                           "127.0.0.1:" + std::to_string(port), "--state-dir",
                           m_dir.Path() + "/state3", "--port", m_dir.Path() + "/none", m_file});
        EXPECT_EQ(second.Wait(20s), 69) << second.Output();
        EXPECT_NE(second.Output().find("in use by stb-update-cli (pid " +
                                       std::to_string(station->Pid()) + ")"),
                  std::string::npos)
            << second.Output();
    }

    // Nothing changed: the box still in flight finishes and is the only record.
    const json after = Get(port, "/api/v1/station");
    EXPECT_EQ(after["state"], "running");
    EXPECT_EQ(after["file"], before["file"]);
    EXPECT_EQ(Get(tokenPort, "/api/v1/station", token)["state"], "running");
    const long rssAfter = RssKiB(station->Pid());
    EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << rssBefore << " KiB -> " << rssAfter << " KiB";
    ASSERT_TRUE(Eventually([&] { return FileLines(record) == 1; }, 90s)) << station->Output();
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(json::parse(line, nullptr, false).value("outcome", std::string()), "ok") << line;
    struct stat st {};
    EXPECT_NE(::stat((m_state + "/image.bin").c_str(), &st), 0);
    // Each refused change is on the audit log with its client, never a token.
    EXPECT_EQ(station->Output().find(token), std::string::npos);
    EXPECT_EQ(guarded->Output().find(token), std::string::npos);
}

TEST_F(StationUnderAttack, StateFolderIsUsedOnlyWhenItIsTheStationsAlone) {
    const std::string good = Text(Image(9000));
    // A folder others may write to is refused outright.
    {
        const std::string open = m_dir.Path() + "/open";
        ::mkdir(open.c_str(), 0777);
        ::chmod(open.c_str(), 0777);
        CliProcess station({STB_CLI_PATH, "--station", "--listen", "127.0.0.1:0", "--state-dir",
                            open, "--port", m_dir.Path() + "/none", m_file});
        EXPECT_EQ(station.Wait(20s), 64) << station.Output();
        EXPECT_NE(station.Output().find("may be changed by other users"), std::string::npos)
            << station.Output();
    }
    // A link planted where the image goes is replaced, never written through.
    ::mkdir(m_state.c_str(), 0700);
    const std::string victim = m_dir.Path() + "/victim";
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(::symlink(victim.c_str(), (m_state + "/image.bin").c_str()), 0);
    int port = 0;
    auto station = Serve({"--state-dir", m_state, "--port", m_dir.Path() + "/none"}, port);
    ASSERT_GT(port, 0);
    EXPECT_NE(station->Output().find("is not used"), std::string::npos) << station->Output();
    EXPECT_TRUE(Get(port, "/api/v1/station")["file"].is_null());
    httplib::Client client("127.0.0.1", port);
    auto put = client.Put("/api/v1/image", good, "application/octet-stream");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200) << put->body;
    EXPECT_EQ(Text(ReadFileBytes(victim)), "keep me");
    struct stat st {};
    ASSERT_EQ(::lstat((m_state + "/image.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    station->Signal(SIGTERM);
    station->Wait(30s);

    // An image left there by another user is not flashed (only root can make one here).
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((m_state + "/image.bin").c_str(), 65534, 65534), 0);
        auto again = Serve({"--state-dir", m_state, "--port", m_dir.Path() + "/none"}, port);
        ASSERT_GT(port, 0);
        EXPECT_NE(again->Output().find("belongs to another user"), std::string::npos)
            << again->Output();
        EXPECT_TRUE(Get(port, "/api/v1/station")["file"].is_null());
    }
}

// openssl's own client, its exit code and what it printed.
int OpenSsl(const std::string& args, std::string* out = nullptr) {
    const std::string command = "openssl " + args + " </dev/null 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        text += buffer;
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    if (out != nullptr) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StationUnderAttack, TlsTakesOnlyModernForwardSecretSuitesAndAPlainKey) {
    const std::string cert = m_dir.Path() + "/station.crt";
    const std::string key = m_dir.Path() + "/station.key";
    ASSERT_EQ(OpenSsl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                      "-subj /CN=127.0.0.1 -keyout " +
                      key + " -out " + cert),
              0);
    ::chmod(key.c_str(), 0600);
    const std::string token = m_dir.Path() + "/token";
    std::ofstream(token) << "tls-test-token-0123456789abcdef\n";
    ::chmod(token.c_str(), 0600);
    const std::vector<std::string> common = {
        STB_CLI_PATH,  "--station", "--listen", "127.0.0.1:0",
        "--state-dir", m_state,     "--port",   m_dir.Path() + "/none",
        "--tls-cert",  cert};
    // Keys that cannot be used: encrypted (no prompt), or readable by others.
    const std::string locked = m_dir.Path() + "/locked.key";
    ASSERT_EQ(OpenSsl("pkey -in " + key + " -aes256 -passout pass:secret -out " + locked), 0);
    ::chmod(locked.c_str(), 0600);
    const std::string shared = m_dir.Path() + "/shared.key";
    ASSERT_EQ(OpenSsl("pkey -in " + key + " -out " + shared), 0);
    ::chmod(shared.c_str(), 0644);
    for (const auto& [file, says] :
         {std::pair<std::string, std::string>{locked, "encrypted"}, {shared, "other users"}}) {
        SCOPED_TRACE(says);
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--tls-key", file, m_file});
        CliProcess station(args);
        EXPECT_NE(station.Wait(20s), 0) << station.Output();
        EXPECT_NE(station.Output().find(says), std::string::npos) << station.Output();
    }

    std::vector<std::string> args = common;
    args.insert(args.end(), {"--tls-key", key, m_file});
    CliProcess station(args);
    const std::string marker = "serving the station on https://127.0.0.1:";
    ASSERT_TRUE(station.WaitForOutput(marker, 20s)) << station.Output();
    const std::string out = station.Output();
    const std::string where =
        "-connect 127.0.0.1:" +
        std::to_string(std::atoi(out.c_str() + out.find(marker) + marker.size()));
    struct Case {
        const char* name;
        std::string args;
        bool taken;
    };
    const Case cases[] = {
        {"TLS 1.3", "-tls1_3", true},
        {"TLS 1.2 with ECDHE and AES-GCM", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"TLS 1.1", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
        {"TLS 1.2 with CBC and SHA-1", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA@SECLEVEL=0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string said;
        const int code = OpenSsl("s_client " + where + " " + c.args, &said);
        EXPECT_EQ(code == 0 && said.find("Cipher is (NONE)") == std::string::npos, c.taken) << said;
    }
}

} // namespace
