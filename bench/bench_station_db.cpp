// The station with its records uploader against a slow database: eight channels at the line rate
// (one box each, a 256 KiB image) with --record alone, then with --records-db into a private
// PostgreSQL server that is quick, slow (a relay that delays every packet and a trigger that
// sleeps in every insert) or locked (another session holds the table until the last box is done).
// Whole time against the run without a database, the time from the last record to the end, and
// whether every record of the file reached the database.
#include "emulator_process.h"
#include "image_builder.h"
#include "measured_run.h"
#include "pg_connection.h"
#include "pg_server.h"
#include "records_schema.h"
#include "station_command.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 256 * 1024;
constexpr int kChannels = 8;
constexpr auto kPacketDelay = 25ms;          // the relay holds every packet, each way, this long
constexpr const char* kInsertSleep = "0.25"; // seconds the trigger sleeps in every INSERT
constexpr const char* kInsertSleepLonger = "1.0"; // the same for the slower database
constexpr auto kWatchEvery = 10ms;                // the record file is looked at this often
constexpr auto kDbLimit = 10s;                    // for the benchmark's own statements

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A file descriptor, closed with its owner.
class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Reset(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    void Reset(int fd = -1) {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A TCP relay on 127.0.0.1 in front of the database that hands on every packet `delay` after it
// came, in order, in both directions: a slow network, without touching the machine's own.
class CDelayRelay {
public:
    CDelayRelay(int targetPort, std::chrono::milliseconds delay)
        : m_targetPort(targetPort), m_delay(delay) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        m_stopRead.Reset(fds[0]);
        m_stopWrite.Reset(fds[1]);
        m_listen.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (m_listen.Get() < 0 ||
            bind(m_listen.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_listen.Get(), 8) != 0 ||
            getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            return;
        }
        m_port = ntohs(addr.sin_port);
        m_accept = std::thread([this] { Accept(); });
    }

    ~CDelayRelay() {
        m_stop = true;
        if (m_stopWrite.Get() >= 0) {
            (void)!write(m_stopWrite.Get(), "s", 1);
        }
        // The accepting thread first: once it has ended, no pump is added any more.
        if (m_accept.joinable()) {
            m_accept.join();
        }
        for (std::thread& t : m_pumps) {
            t.join();
        }
    }
    CDelayRelay(const CDelayRelay&) = delete;
    CDelayRelay& operator=(const CDelayRelay&) = delete;

    int Port() const { return m_port; }

private:
    struct CLink {
        CFd client;
        CFd server;
    };

    void Accept() {
        while (!m_stop) {
            pollfd fds[2] = {{m_listen.Get(), POLLIN, 0}, {m_stopRead.Get(), POLLIN, 0}};
            if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) {
                continue;
            }
            auto link = std::make_shared<CLink>();
            link->client.Reset(accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            link->server.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(m_targetPort));
            if (link->client.Get() < 0 || link->server.Get() < 0 ||
                connect(link->server.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                continue;
            }
            const int one = 1;
            setsockopt(link->client.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(link->server.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_pumps.emplace_back(
                [this, link] { Pump(link->client.Get(), link->server.Get(), link); });
            m_pumps.emplace_back(
                [this, link] { Pump(link->server.Get(), link->client.Get(), link); });
        }
    }

    // One direction: what comes from `from` goes to `to` once it is `m_delay` old.
    void Pump(int from, int to, std::shared_ptr<CLink> /*keeps the sockets open*/) {
        struct CPacket {
            Clock::time_point due;
            std::string bytes;
        };
        std::deque<CPacket> queue;
        bool open = true;
        while (!m_stop && (open || !queue.empty())) {
            int wait = -1;
            if (!queue.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    queue.front().due - Clock::now());
                wait = static_cast<int>(std::max<long long>(0, left.count() + 1));
            }
            pollfd fds[2] = {{open ? from : -1, POLLIN, 0}, {m_stopRead.Get(), POLLIN, 0}};
            if (poll(fds, 2, wait) < 0 && errno != EINTR) {
                break;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[65536];
                const ssize_t n = read(from, buffer, sizeof buffer);
                if (n > 0) {
                    queue.push_back(
                        {Clock::now() + m_delay, std::string(buffer, static_cast<std::size_t>(n))});
                } else if (n == 0 || errno != EINTR) {
                    open = false;
                }
            }
            while (!queue.empty() && queue.front().due <= Clock::now()) {
                if (!WriteAll(to, queue.front().bytes.data(), queue.front().bytes.size())) {
                    return;
                }
                queue.pop_front();
            }
        }
        shutdown(to, SHUT_WR);
    }

    int m_targetPort;
    std::chrono::milliseconds m_delay;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    CFd m_listen;
    CFd m_stopRead;
    CFd m_stopWrite;
    std::thread m_accept;
    std::vector<std::thread> m_pumps; // two per connection, added by the accepting thread only
};

// The ids of the records in a record file, sorted.
std::vector<std::string> FileIds(const std::string& path) {
    std::vector<std::string> ids;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        if (r.is_object() && r.contains("id") && r["id"].is_string()) {
            ids.push_back(r["id"].get<std::string>());
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::size_t CountLines(const std::string& path) {
    std::ifstream in(path);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

struct StationRun {
    int status = -1;
    double wallSeconds = 0;
    double lastRecordSeconds = -1; // from the start to the last box's record in the file
    double cpuSeconds = 0;
    std::string databaseLine;
};

// The station over `ports` until it ends; `atLastRecord` runs once the file holds a record of
// every channel.
StationRun RunStation(const std::vector<std::string>& ports, const std::string& image,
                      const std::string& record, const std::string& uri, const std::string& out,
                      const std::function<void()>& atLastRecord) {
    std::vector<std::string> options = {"--record", record};
    if (!uri.empty()) {
        options.insert(options.end(), {"--records-db", uri});
    }
    std::vector<std::string> args = StationOnceCommand(STB_CLI_PATH, ports, image, options);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    StationRun run;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDOUT_FILENO);
        dup2(file, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        return run;
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return run;
        }
        if (run.lastRecordSeconds < 0 &&
            CountLines(record) >= static_cast<std::size_t>(kChannels)) {
            run.lastRecordSeconds = Seconds(Clock::now() - start);
            if (atLastRecord) {
                atLastRecord();
            }
        }
        std::this_thread::sleep_for(kWatchEvery);
    }
    run.wallSeconds = Seconds(Clock::now() - start);
    if (run.lastRecordSeconds < 0 && CountLines(record) >= static_cast<std::size_t>(kChannels)) {
        // The last record came after the last look: it came at the end.
        run.lastRecordSeconds = run.wallSeconds;
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cpuSeconds = CpuSeconds(usage);
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("database:") != std::string::npos) {
            run.databaseLine = line.substr(line.find_first_not_of(' '));
        }
    }
    return run;
}

struct Scenario {
    std::string name;
    std::string database; // empty: the station runs without one
    std::string uri;
    std::function<void()> atLastRecord;
};

struct Outcome {
    StationRun run;
    bool boxesGood = true;
    std::size_t records = 0;
    std::size_t inDatabase = 0;
};

Outcome Measure(const Scenario& scenario, int round, const std::string& image, const TempDir& dir,
                PgServer& server) {
    const std::string prefix = dir.Path() + "/" + std::to_string(round);
    std::vector<std::unique_ptr<EmulatorProcess>> boxes;
    std::vector<std::string> ports;
    for (int i = 0; i < kChannels; ++i) {
        const std::string link = prefix + "-box" + std::to_string(i);
        boxes.push_back(std::make_unique<EmulatorProcess>(std::vector<std::string>{
            "--serve", "--boxes", "1", "--image", image, "--line-rate", "--link", link,
            "--progress", "50,99", "--progress-interval-ms", "100"}));
        ports.push_back(link);
    }
    Outcome outcome;
    const std::string record = prefix + "-records.jsonl";
    outcome.run = RunStation(ports, image, record, scenario.uri, prefix + "-station.out",
                             scenario.atLastRecord);
    for (auto& box : boxes) {
        outcome.boxesGood = box->Wait(30s) == 0 && outcome.boxesGood;
    }
    outcome.boxesGood = outcome.run.status == 0 && outcome.boxesGood;
    const std::vector<std::string> fileIds = FileIds(record);
    outcome.records = fileIds.size();
    if (!scenario.database.empty()) {
        const std::vector<std::string> ids = server.Ids(scenario.database);
        outcome.inDatabase = static_cast<std::size_t>(
            std::count_if(fileIds.begin(), fileIds.end(), [&](const std::string& id) {
                return std::binary_search(ids.begin(), ids.end(), id);
            }));
    }
    return outcome;
}

// A database with the records table already made, as a station finds it on a line.
bool PrepareDatabase(PgServer& server, const std::string& name, std::string& uri) {
    uri = server.NewDatabase(name);
    recordsdb::CPgConnection db;
    std::string error;
    if (!db.Connect(uri, kDbLimit, error) || !recordsdb::EnsureSchema(db, kDbLimit, error)) {
        std::printf("cannot prepare %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    return true;
}

// A copy of the server's password file whose entries also name the relay's port.
bool PassFileWithRelay(const std::string& from, int serverPort, int relayPort,
                       const std::string& to) {
    const std::string server = ":" + std::to_string(serverPort) + ":";
    const std::string relay = ":" + std::to_string(relayPort) + ":";
    std::ifstream in(from);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        text += line + "\n";
        const std::size_t at = line.find(server);
        if (at != std::string::npos) {
            text += line.replace(at, server.size(), relay) + "\n";
        }
    }
    const CFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return !text.empty() && out.Get() >= 0 && WriteAll(out.Get(), text.data(), text.size());
}

} // namespace

int main() {
    PgServer server;
    if (!server.Ok()) {
        std::printf("station database benchmark skipped: %s\n", server.Why().c_str());
        return 0;
    }
    setenv("PGPASSFILE", server.PassFile().c_str(), 1);
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(kPayload, 13);
    const std::string image = dir.Write("station.bin", BuildImage(recipe));

    std::vector<Scenario> scenarios;
    scenarios.push_back({"no database", "", "", nullptr});

    Scenario quick{"quick database", "bench_quick", "", nullptr};
    Scenario slow{"slow database", "bench_slow", "", nullptr};
    Scenario slower{"slower database", "bench_slower", "", nullptr};
    Scenario locked{"locked table", "bench_locked", "", nullptr};
    for (Scenario* s : {&quick, &slow, &slower, &locked}) {
        if (!PrepareDatabase(server, s->database, s->uri)) {
            return 1;
        }
    }

    // Slow: every packet late by kPacketDelay each way, and every INSERT a while longer.
    std::string error;
    for (const auto& [s, sleep] :
         {std::make_pair(&slow, kInsertSleep), std::make_pair(&slower, kInsertSleepLonger)}) {
        if (!server.Admin("CREATE FUNCTION bench_slow_insert() RETURNS trigger LANGUAGE plpgsql "
                          "AS $$ BEGIN PERFORM pg_sleep(" +
                              std::string(sleep) +
                              "); RETURN NULL; END $$;"
                              "CREATE TRIGGER bench_slow_insert AFTER INSERT ON stb_records "
                              "FOR EACH STATEMENT EXECUTE FUNCTION bench_slow_insert()",
                          nullptr, &error, s->database)) {
            std::printf("cannot install the slow trigger: %s\n", error.c_str());
            return 1;
        }
    }
    CDelayRelay relay(server.Port(), kPacketDelay);
    if (relay.Port() == 0) {
        std::printf("cannot start the relay\n");
        return 1;
    }
    for (Scenario* s : {&slow, &slower}) {
        s->uri = "postgresql://stb_station@127.0.0.1:" + std::to_string(relay.Port()) + "/" +
                 s->database;
    }
    // libpq finds the password by host and port: the relay's port gets the server's entry too.
    const std::string passFile = dir.Path() + "/pgpass";
    if (!PassFileWithRelay(server.PassFile(), server.Port(), relay.Port(), passFile)) {
        std::printf("cannot write the relay's password file\n");
        return 1;
    }
    setenv("PGPASSFILE", passFile.c_str(), 1);

    // Locked: another session holds the table from before the station starts until the file
    // has the last box's record, so every record waits behind it. The sessions found waiting
    // for the lock at its release show that the uploader did.
    recordsdb::CPgConnection holder;
    if (!holder.Connect(locked.uri, kDbLimit, error)) {
        std::printf("cannot connect to lock the table: %s\n", error.c_str());
        return 1;
    }
    const recordsdb::CPgResult lock =
        holder.ExecScript("BEGIN; LOCK TABLE stb_records IN ACCESS EXCLUSIVE MODE", kDbLimit);
    if (!lock.ok) {
        std::printf("cannot lock the table: %s\n", lock.message.c_str());
        return 1;
    }
    std::string waitingAtRelease = "?";
    locked.atLastRecord = [&] {
        std::vector<std::vector<std::string>> rows;
        if (server.Admin("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                         "AND datname = current_database()",
                         &rows, nullptr, locked.database) &&
            !rows.empty()) {
            waitingAtRelease = rows[0][0];
        }
        holder.ExecScript("COMMIT", kDbLimit);
    };

    scenarios.push_back(quick);
    scenarios.push_back(slow);
    scenarios.push_back(slower);
    scenarios.push_back(locked);
    scenarios.push_back({"no database again", "", "", nullptr});

    double loadAverage[3] = {0, 0, 0};
    getloadavg(loadAverage, 3);
    std::printf("%d channels at the line rate, one box each, %zu KiB image; load average before: "
                "%.2f %.2f %.2f on %ld cores\n",
                kChannels, kPayload / 1024, loadAverage[0], loadAverage[1], loadAverage[2],
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("slow databases: every packet %lld ms late each way, every INSERT %s s (slower: "
                "%s s) longer\n",
                static_cast<long long>(kPacketDelay.count()), kInsertSleep, kInsertSleepLonger);

    bool ok = true;
    std::vector<Outcome> outcomes;
    int round = 0;
    for (const Scenario& scenario : scenarios) {
        outcomes.push_back(Measure(scenario, round++, image, dir, server));
    }
    const double base = (outcomes.front().run.wallSeconds + outcomes.back().run.wallSeconds) / 2;
    std::printf("%-18s %8s %8s %11s %10s %6s %7s  %s\n", "", "whole s", "ratio", "last record",
                "after it", "CPU s", "records", "in the database");
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const Scenario& s = scenarios[i];
        const Outcome& o = outcomes[i];
        const bool allIn = s.database.empty() || o.inDatabase == o.records;
        ok = ok && o.boxesGood && o.records == static_cast<std::size_t>(kChannels) && allIn;
        const std::string inDatabase =
            s.database.empty() ? "-"
                               : std::to_string(o.inDatabase) + " (" + o.run.databaseLine + ")";
        std::printf("%-18s %8.2f %7.3fx %10.2fs %9.2fs %6.2f %7zu  %s\n", s.name.c_str(),
                    o.run.wallSeconds, o.run.wallSeconds / base, o.run.lastRecordSeconds,
                    o.run.wallSeconds - o.run.lastRecordSeconds, o.run.cpuSeconds, o.records,
                    inDatabase.c_str());
    }
    std::printf("locked table: %s session(s) waiting for the lock when it was released\n",
                waitingAtRelease.c_str());
    getloadavg(loadAverage, 3);
    std::printf("ratio against the mean of the runs without a database (goal <= 1.05x); load "
                "average after: %.2f %.2f %.2f\n",
                loadAverage[0], loadAverage[1], loadAverage[2]);
    if (!ok) {
        std::printf("FAILED: a box was not updated or a record is missing from the database\n");
        return 1;
    }
    return 0;
}
