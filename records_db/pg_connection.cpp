// libpq driven without blocking: every wait is a poll on the connection's socket and the stop
// descriptor, with a deadline.
#include "pg_connection.h"

#include <libpq-fe.h>

#include <cerrno>
#include <poll.h>

namespace recordsdb {

namespace {

using Clock = std::chrono::steady_clock;

// libpq's messages end in a line feed and may run over several lines: one line for logs.
std::string OneLine(const char* text) {
    // A line break or tab only marks a pending space, written once the next ordinary character
    // arrives. A run of breaks so becomes one space, while breaks at the start or end vanish:
    // "ERROR: a\nDETAIL: b\n" gives "ERROR: a DETAIL: b". A null text gives an empty line.
    std::string line;
    bool space = false;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p == '\n' || *p == '\r' || *p == '\t') {
            space = !line.empty();
            continue;
        }
        if (space) {
            line += ' ';
            space = false;
        }
        line += *p;
    }
    return line;
}

// Rounded up, so that a short limit is not reported as "0 s": 1 ms gives (1 + 999) / 1000 = 1 s,
// and 1500 ms gives 2 s.
std::string Seconds(std::chrono::milliseconds limit) {
    return std::to_string((limit.count() + 999) / 1000) + " s";
}

} // namespace

// Defined here because the header only declares pg_conn and does not include libpq. Every way of
// dropping m_conn (Close, reset in Connect, the destructor) ends in this call.
void CPgConnection::CFinish::operator()(pg_conn* conn) const {
    PQfinish(conn);
}

bool CheckRecordsUri(const std::string& uri, std::string& problem) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    if (options == nullptr) {
        // libpq's reason may quote part of the string, which may hold a password: not shown.
        PQfreemem(error);
        problem = "the database is not given as a connection URI libpq can read "
                  "(postgresql://[user@]host[:port]/dbname[?param=value...])";
        return false;
    }
    // libpq's parameters that carry a secret; a command line is seen by every user of the
    // machine (ps). oauth_client_secret is libpq 18's: older ones refuse it as unknown anyway.
    static const char* const kSecrets[] = {"password", "sslpassword", "oauth_client_secret"};
    std::string secret;
    // libpq returns the whole table of parameters it knows, ended by a null keyword, and val is
    // null for those the string did not set. An empty value counts as not given. The loop ends at
    // the first secret found.
    for (const PQconninfoOption* o = options; o->keyword != nullptr && secret.empty(); ++o) {
        if (o->val == nullptr || o->val[0] == '\0') {
            continue;
        }
        for (const char* name : kSecrets) {
            if (std::string(o->keyword) == name) {
                secret = name;
            }
        }
    }
    // secret holds its own copy of the name, so the table can be freed here, before the branches
    // that return. Only the parameter's name goes into the reason, never its value.
    PQconninfoFree(options);
    if (secret == "password") {
        problem = "the database URI carries a password; keep it in libpq's password file "
                  "(~/.pgpass or PGPASSFILE) or a service file (PGSERVICEFILE) instead";
        return false;
    }
    if (!secret.empty()) {
        problem = "the database URI carries a secret (" + secret +
                  "); keep it in libpq's service file (PGSERVICEFILE) instead";
        return false;
    }
    return true;
}

// One deadline covers all the steps of the handshake, not each step. On every failure the
// connection is closed again, so IsOpen() is true only after a Connect that succeeded.
bool CPgConnection::Connect(const std::string& uri, Limit limit, std::string& error) {
    Close();
    const auto deadline = Clock::now() + limit;
    // Defaults first: the URI's own words come later and win. Keepalives notice a database
    // host that vanished without closing the connection.
    const char* keywords[] = {"application_name", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "dbname",          nullptr};
    const char* values[] = {"stb-update", "30", "10", "3", uri.c_str(), nullptr};
    // The final 1 lets libpq expand dbname as a connection string; with 0 the URI would be taken
    // for a plain database name.
    m_conn.reset(PQconnectStartParams(keywords, values, 1));
    if (!m_conn) {
        error = "out of memory";
        return false;
    }
    // The message belongs to the connection object, so it is copied into error before Close()
    // frees it. The same order holds at the other failures below.
    if (PQstatus(m_conn.get()) == CONNECTION_BAD) {
        error = OneLine(PQerrorMessage(m_conn.get()));
        Close();
        return false;
    }
    // libpq asks that a fresh connection be treated as if PQconnectPoll had just returned
    // PGRES_POLLING_WRITING: first wait until the socket is writable, then poll.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            error = OneLine(PQerrorMessage(m_conn.get()));
            Close();
            return false;
        }
        const Wait wait = WaitFor(state == PGRES_POLLING_WRITING, deadline);
        if (wait != Wait::Ready) {
            error = wait == Wait::Stopped    ? "stopped"
                    : wait == Wait::TimedOut ? "no connection within " + Seconds(limit)
                                             : "the connection failed";
            Close();
            return false;
        }
        state = PQconnectPoll(m_conn.get());
    }
    // The server's notices ("already exists, skipping") are nobody's business on a station.
    PQsetNoticeProcessor(
        m_conn.get(), [](void*, const char*) {}, nullptr);
    // From here on a send queues what the socket does not take instead of blocking, which is why
    // Finish has to flush before it reads answers.
    if (PQsetnonblocking(m_conn.get(), 1) != 0) {
        error = OneLine(PQerrorMessage(m_conn.get()));
        Close();
        return false;
    }
    return true;
}

// Waits until the socket is ready in the wanted direction, the stop descriptor is readable or the
// deadline has passed. The socket is asked for at each call because libpq may replace it while
// connecting, for instance when it tries another address.
CPgConnection::Wait CPgConnection::WaitFor(bool forWrite, Clock::time_point deadline) {
    const int socket = PQsocket(m_conn.get());
    if (socket < 0) {
        return Wait::Failed;
    }
    for (;;) {
        // Worked out again on each round, so a wait interrupted by a signal does not start its
        // full time anew. A poll that times out returns 0, falls through to the next round and
        // ends here as TimedOut.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Wait::TimedOut;
        }
        pollfd fds[2] = {{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                         {m_stopFd, POLLIN, 0}};
        const int n = poll(fds, m_stopFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Wait::Failed;
        }
        // Looked at before the socket, so a stop wins even when data is ready too.
        if (m_stopFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            return Wait::Stopped;
        }
        // Any event counts, also POLLERR and POLLHUP: the libpq call that follows then finds the
        // error and supplies its text.
        if (fds[0].revents != 0) {
            return Wait::Ready;
        }
    }
}

// Gives up the connection and returns a result with ok false. Callers pass OneLine's copy of
// libpq's message, which therefore outlives the Close() here. The next Exec reports "not
// connected" until Connect is called again.
CPgResult CPgConnection::Lost(const std::string& why) {
    CPgResult result;
    result.connectionLost = true;
    result.message = why;
    // Whatever was under way is the server's to roll back: the connection is given up.
    Close();
    return result;
}

CPgResult CPgConnection::Exec(const std::string& sql, const std::vector<const char*>& values,
                              const std::vector<unsigned int>& types, Limit limit) {
    if (!m_conn) {
        return Lost("not connected");
    }
    // types needs an entry for each value, since libpq reads as many as values has. The null
    // lengths and formats mean that all parameters are text, and the last 0 asks for text results.
    if (PQsendQueryParams(m_conn.get(), sql.c_str(), static_cast<int>(values.size()), types.data(),
                          values.data(), nullptr, nullptr, 0) == 0) {
        return Lost(OneLine(PQerrorMessage(m_conn.get())));
    }
    CPgResult result = Finish(Clock::now() + limit);
    // Finish knows the deadline but not the limit it came from, so it leaves the message empty
    // when time runs out and the text is filled in here.
    if (result.connectionLost && result.message.empty()) {
        result.message = "no answer within " + Seconds(limit);
    }
    return result;
}

CPgResult CPgConnection::ExecScript(const std::string& sql, Limit limit) {
    if (!m_conn) {
        return Lost("not connected");
    }
    // The simple query protocol takes several statements at once, which PQsendQueryParams does
    // not. The server runs them as one transaction unless the script has its own transaction
    // commands, and skips the rest after an error.
    if (PQsendQuery(m_conn.get(), sql.c_str()) == 0) {
        return Lost(OneLine(PQerrorMessage(m_conn.get())));
    }
    CPgResult result = Finish(Clock::now() + limit);
    if (result.connectionLost && result.message.empty()) {
        result.message = "no answer within " + Seconds(limit);
    }
    return result;
}

CPgResult CPgConnection::Finish(Clock::time_point deadline) {
    PGconn* conn = m_conn.get();
    // Sends what libpq still holds (a big batch does not fit the socket at once).
    for (;;) {
        const int flushed = PQflush(conn);
        if (flushed == 0) {
            break;
        }
        if (flushed < 0) {
            return Lost(OneLine(PQerrorMessage(conn)));
        }
        const Wait wait = WaitFor(true, deadline);
        if (wait == Wait::Stopped) {
            return Lost("stopped");
        }
        if (wait != Wait::Ready) {
            return Lost(std::string());
        }
        if (PQconsumeInput(conn) == 0) {
            return Lost(OneLine(PQerrorMessage(conn)));
        }
    }
    CPgResult result;
    result.ok = true;
    bool failed = false;
    // Results are read until PQgetResult returns null, even after an error: libpq accepts no new
    // command on the connection before that.
    for (;;) {
        // PQgetResult would block while libpq is busy, so input is awaited and consumed here,
        // under the deadline, until a whole result is there.
        while (PQisBusy(conn) != 0) {
            const Wait wait = WaitFor(false, deadline);
            if (wait == Wait::Stopped) {
                return Lost("stopped");
            }
            if (wait != Wait::Ready) {
                return Lost(std::string());
            }
            if (PQconsumeInput(conn) == 0) {
                return Lost(OneLine(PQerrorMessage(conn)));
            }
        }
        PGresult* raw = PQgetResult(conn);
        if (raw == nullptr) {
            break;
        }
        std::unique_ptr<PGresult, void (*)(PGresult*)> one(raw, PQclear);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            const char* affected = PQcmdTuples(raw);
            // Overwritten by each successful result, so a script reports its last statement.
            // PQcmdTuples gives an empty string for commands without a row count, such as CREATE
            // TABLE, and that becomes 0.
            result.affected = affected != nullptr && affected[0] != '\0' ? std::stoll(affected) : 0;
            // Unlike affected, the first value that is not empty stays. A NULL reads as an empty
            // string here.
            if (status == PGRES_TUPLES_OK && PQntuples(raw) > 0 && PQnfields(raw) > 0 &&
                result.firstValue.empty()) {
                result.firstValue = PQgetvalue(raw, 0, 0);
            }
        } else if (!failed) {
            // The first error is the one that tells; later ones follow from it.
            failed = true;
            const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
            result.sqlState = state != nullptr ? state : "";
            result.message = OneLine(PQresultErrorMessage(raw));
        }
    }
    if (failed) {
        result.ok = false;
        // The server can send an error and then end the session. This path keeps that error's
        // SQLSTATE and message, which Lost would replace with a fresh result.
        if (PQstatus(conn) == CONNECTION_BAD) {
            result.connectionLost = true;
            Close();
        }
    } else if (PQstatus(conn) == CONNECTION_BAD) {
        return Lost(OneLine(PQerrorMessage(conn)));
    }
    return result;
}

} // namespace recordsdb
