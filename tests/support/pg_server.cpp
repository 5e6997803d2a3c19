// The test run's PostgreSQL server: initdb, pg_ctl and libpq.
#include "pg_server.h"

#include "child_process.h"

#include <libpq-fe.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

namespace {

using namespace std::chrono_literals;

// Brings up a PostgreSQL server for a test run and removes it afterwards. The constructor makes a
// temporary folder, runs initdb, starts the server, creates the station role and writes the
// password files, in that order; the first step that fails leaves its reason in m_why and ends the
// work. Server programs go through Run, which puts the user-changing prefix in front, and SQL goes
// through Admin over the Unix socket. Clients under test use Uri and a password file over TCP
// instead.
constexpr char kPgBin[] = "/usr/lib/postgresql/15/bin";
constexpr char kStationRole[] = "stb_station";
constexpr auto kServerCommandLimit = 120s; // initdb and a start on a loaded machine

std::string RandomHex(std::size_t n) {
    std::random_device device;
    std::string text;
    const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        text += digits[device() % 16];
    }
    return text;
}

// The stream is closed before it is checked, so a write that fails only at the flush is noticed.
// Mode 0600 matters because libpq ignores a password file that group or others can read.
bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out) && chmod(path.c_str(), 0600) == 0;
}

} // namespace

// Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. The socket
// is closed before the return, so the port is not reserved; 0 means that a step failed.
int FreeLocalPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

PgServer::PgServer() : m_bin(kPgBin) {
    if (access((m_bin + "/initdb").c_str(), X_OK) != 0) {
        m_why = "PostgreSQL 15 is not installed (" + m_bin + "/initdb)";
        return;
    }
    char pattern[] = "/tmp/stb-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        m_why = "no temporary folder";
        return;
    }
    m_root = pattern;
    m_data = m_root + "/data";
    m_sockets = m_root + "/sockets";
    m_log = m_root + "/server.log";
    std::filesystem::create_directory(m_sockets);
    if (getuid() == 0) {
        // The server refuses to run as root: its files and its process are nobody's.
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr || access("/usr/bin/setpriv", X_OK) != 0) {
            m_why = "running as root without the user nobody or setpriv";
            return;
        }
        // mkdtemp makes the folder accessible to its owner alone, so without this nobody could
        // neither enter it nor create the data folder and the sockets.
        for (const std::string& path : {m_root, m_sockets}) {
            if (chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                m_why = "cannot give " + path + " to nobody";
                return;
            }
        }
        // Stays empty when the tests do not run as root, and Run then starts commands as the
        // current user.
        m_asServer = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                      "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
    }
    std::string output;
    // Trust on the local socket lets Admin log in as postgres without a password, while TCP
    // connections must prove theirs, which gives the right and the wrong password file different
    // results.
    if (!Run({m_bin + "/initdb", "-D", m_data, "-U", "postgres", "--auth-local=trust",
              "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"},
             &output)) {
        m_why = "initdb failed: " + output;
        return;
    }
    // Chosen once and kept, so that after Stop and Start the URIs and password files still match
    // the server.
    m_port = FreeLocalPort();
    if (m_port == 0 || !Start()) {
        std::ifstream log(m_log);
        m_why = "the server did not start: " +
                std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        return;
    }
    const std::string password = RandomHex(24);
    std::string error;
    if (!Admin(std::string("CREATE ROLE ") + kStationRole + " LOGIN PASSWORD '" + password + "'",
               nullptr, &error)) {
        m_why = "CREATE ROLE: " + error;
        return;
    }
    m_passFile = m_root + "/pgpass";
    m_wrongPassFile = m_root + "/pgpass-wrong";
    // The format is host:port:database:user:password. The star matches any database, so one file
    // serves each one NewDatabase makes, and the host must be spelled as in Uri.
    const std::string entry = "127.0.0.1:" + std::to_string(m_port) + ":*:" + kStationRole + ":";
    if (!WriteText(m_passFile, entry + password + "\n") ||
        !WriteText(m_wrongPassFile, entry + RandomHex(24) + "\n")) {
        m_why = "cannot write the password files";
        return;
    }
    m_ok = true;
}

PgServer::~PgServer() {
    // The server keeps postmaster.pid while it runs, so nothing is stopped after a clean Stop or a
    // failed initdb. An immediate stop skips the final checkpoint, which is no loss as the data is
    // deleted next.
    if (!m_data.empty() && std::filesystem::exists(m_data + "/postmaster.pid")) {
        Run({m_bin + "/pg_ctl", "-D", m_data, "-m", "immediate", "-w", "stop"});
    }
    if (!m_root.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
}

bool PgServer::Run(const std::vector<std::string>& command, std::string* output) {
    std::vector<std::string> argv = m_asServer;
    argv.insert(argv.end(), command.begin(), command.end());
    ChildProcess child(argv);
    const int status = child.Wait(kServerCommandLimit);
    if (output != nullptr) {
        *output = child.Output();
    }
    return status == 0;
}

bool PgServer::Start() {
    // With -w pg_ctl returns once the server accepts connections, so Admin can follow directly.
    // Its own limit of 100 s lies below kServerCommandLimit, so pg_ctl gives up first and can
    // report why.
    return Run(
        {m_bin + "/pg_ctl", "-D", m_data, "-l", m_log, "-w", "-t", "100", "-o",
         "-p " + std::to_string(m_port) + " -k " + m_sockets + " -c listen_addresses=127.0.0.1",
         "start"});
}

bool PgServer::Stop() {
    // A fast stop disconnects clients and rolls back their open transactions instead of waiting
    // for them to leave.
    return Run({m_bin + "/pg_ctl", "-D", m_data, "-m", "fast", "-w", "-t", "100", "stop"});
}

bool PgServer::Admin(const std::string& sql, std::vector<std::vector<std::string>>* rows,
                     std::string* error, const std::string& database) {
    const std::string port = std::to_string(m_port);
    const char* keywords[] = {"host", "port", "user", "dbname", nullptr};
    // libpq takes a host that begins with a slash as a socket folder; the port is still needed
    // because it is part of the socket's file name.
    const char* values[] = {m_sockets.c_str(), port.c_str(), "postgres", database.c_str(), nullptr};
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdbParams(keywords, values, 0),
                                                    PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        if (error != nullptr) {
            *error = PQerrorMessage(conn.get());
        }
        return false;
    }
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    // Statements without rows, such as CREATE ROLE, end in PGRES_COMMAND_OK and queries in
    // PGRES_TUPLES_OK; both count as success.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        if (error != nullptr) {
            *error = PQresultErrorMessage(result.get());
        }
        return false;
    }
    if (rows != nullptr) {
        rows->clear();
        for (int r = 0; r < PQntuples(result.get()); ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < PQnfields(result.get()); ++c) {
                row.push_back(PQgetisnull(result.get(), r, c) ? "<null>"
                                                              : PQgetvalue(result.get(), r, c));
            }
            rows->push_back(std::move(row));
        }
    }
    return true;
}

std::string PgServer::NewDatabase(const std::string& name) {
    // The name goes into the SQL unquoted and into the URI as it stands, so it must be a plain
    // lower-case identifier.
    Admin("CREATE DATABASE " + name + " OWNER " + kStationRole);
    return Uri(name);
}

std::string PgServer::Uri(const std::string& database) const {
    return "postgresql://" + std::string(kStationRole) + "@127.0.0.1:" + std::to_string(m_port) +
           "/" + database;
}

std::vector<std::string> PgServer::Ids(const std::string& database) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> ids;
    // A failed query also gives an empty list, just like a table without rows.
    if (Admin("SELECT id FROM stb_records ORDER BY id", &rows, nullptr, database)) {
        for (const auto& row : rows) {
            ids.push_back(row[0]);
        }
    }
    return ids;
}
