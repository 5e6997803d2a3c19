// A private PostgreSQL 15 server for one test run: initdb into a folder of its own (as the
// unprivileged user nobody when the tests run as root), a socket folder of its own and a free
// TCP port on 127.0.0.1, a station role with a password and a password file for libpq; stopped
// and removed at the end.
#pragma once

#include <string>
#include <vector>

class PgServer {
public:
    PgServer();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Whether the server runs; when it could not be made, why (the tests skip then).
    bool Ok() const { return m_ok; }
    const std::string& Why() const { return m_why; }
    int Port() const { return m_port; }

    bool Stop();
    bool Start();

    // SQL as the superuser over the server's socket; the rows as text (NULL as "<null>").
    // False with the error.
    bool Admin(const std::string& sql, std::vector<std::vector<std::string>>* rows = nullptr,
               std::string* error = nullptr, const std::string& database = "postgres");
    // A new database owned by the station role; its URI over TCP (no password in it).
    std::string NewDatabase(const std::string& name);
    std::string Uri(const std::string& database) const;
    // The password file with the station role's password (PGPASSFILE), and one with a wrong one.
    const std::string& PassFile() const { return m_passFile; }
    const std::string& WrongPassFile() const { return m_wrongPassFile; }
    // The ids in a database's stb_records, sorted (one entry per row).
    std::vector<std::string> Ids(const std::string& database);

private:
    bool Run(const std::vector<std::string>& command, std::string* output = nullptr);

    bool m_ok = false;
    std::string m_why;
    std::string m_root;    // everything of the server, removed at the end
    std::string m_data;    // the cluster
    std::string m_sockets; // the socket folder
    std::string m_log;
    std::string m_passFile;
    std::string m_wrongPassFile;
    std::string m_bin;
    int m_port = 0;
    std::vector<std::string> m_asServer; // the prefix that runs a command as the server's user
};

// A free TCP port on 127.0.0.1 (nothing listens on it when this returns).
int FreeLocalPort();
