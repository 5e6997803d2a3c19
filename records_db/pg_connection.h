// CPgConnection: one libpq connection whose every wait (connect, send, answer) has a limit and
// ends at once when the owner is told to stop, so that a database that is down, slow or gone
// never holds anyone up for longer than they allow.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;

namespace recordsdb {

struct CPgResult {
    bool ok = false;
    bool connectionLost = false; // the connection is gone or was given up: connect again
    std::string sqlState;        // the server's SQLSTATE of a failed statement
    std::string message;         // what went wrong, on one line
    std::string firstValue;      // the first column of the first row, when a row came back
    long long affected = 0;      // rows the last statement changed
};

// Whether uri (a postgresql:// URI or key=value words, as libpq takes them) can be used: false,
// with the reason, for one libpq cannot read or one that carries a secret (password,
// sslpassword: they belong in libpq's password file or service file, never on a command line).
// The reason never repeats the string itself.
bool CheckRecordsUri(const std::string& uri, std::string& problem);

class CPgConnection {
public:
    using Limit = std::chrono::milliseconds;

    // stopFd becomes readable when every wait should end (the owner stops); -1: none.
    explicit CPgConnection(int stopFd = -1) : m_stopFd(stopFd) {}
    CPgConnection(const CPgConnection&) = delete;
    CPgConnection& operator=(const CPgConnection&) = delete;

    // Connects (TLS as the URI's sslmode asks); false with libpq's reason.
    bool Connect(const std::string& uri, Limit limit, std::string& error);
    bool IsOpen() const { return m_conn != nullptr; }
    void SetStopFd(int stopFd) { m_stopFd = stopFd; }
    void Close() { m_conn.reset(); }

    // One statement with parameters (text values, nullptr for NULL, and their type oids).
    CPgResult Exec(const std::string& sql, const std::vector<const char*>& values,
                   const std::vector<unsigned int>& types, Limit limit);
    // Statements of our own without parameters (several, separated by semicolons).
    CPgResult ExecScript(const std::string& sql, Limit limit);

private:
    enum class Wait { Ready, Stopped, TimedOut, Failed };
    Wait WaitFor(bool forWrite, std::chrono::steady_clock::time_point deadline);
    // Sends what is queued and collects every result of the statement(s) sent.
    CPgResult Finish(std::chrono::steady_clock::time_point deadline);
    CPgResult Lost(const std::string& why);

    struct CFinish {
        void operator()(pg_conn* conn) const;
    };
    std::unique_ptr<pg_conn, CFinish> m_conn;
    int m_stopFd;
};

} // namespace recordsdb
