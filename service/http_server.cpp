// The HTTP server: the listener, the connection table, plain sessions, requests and answers.
#include "http_server.h"

#include "http_session.h"
#include "service_os.h"
#include "service_tls.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace service {

using namespace http_detail;

namespace {

// The length test comes first because std::equal is given no end for `b` and would read past a
// shorter one. The casts matter too: std::tolower is undefined for a negative char, which a byte
// above 127 can be.
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives 0 to 15, or -1 for anything that is not a hex digit; Decode tests for that before it does
// arithmetic with the result.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A query part with its %XX and '+' decoded; a malformed escape stays as it is.
std::string Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // One pass, and the output is never scanned again, so "%2541" becomes "%41" and not "A".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
                   HexDigit(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. An escape cut short by the end of the
            // text, such as "%4", fails the length test above and is copied character by
            // character.
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The plain TCP end of CHttpSession: the base does the reading and answering and calls back here,
// without virtual calls, for the stream and for how a connection begins and ends.
class CPlainSession : public CHttpSession<CPlainSession> {
public:
    CPlainSession(tcp::socket&& socket, std::shared_ptr<CServerShared> shared, std::string client)
        : CHttpSession(std::move(shared), std::move(client), false), m_stream(std::move(socket)) {}

    beast::tcp_stream& Stream() { return m_stream; }
    void Begin() { ReadHead(); }
    // Closes only the sending half, so the client sees the end of the answer while Drain still
    // reads what it sends; Drain then closes the socket. An error is ignored because the peer may
    // already be gone.
    void Shutdown() {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        Drain();
    }

private:
    // Takes over the accepted socket along with its executor, the strand made in Accept, so this
    // session's handlers never run at the same time as one another.
    beast::tcp_stream m_stream;
};

} // namespace

// The first field of that name wins. An empty result can also mean a header sent with no value;
// HasHeader tells the two apart.
std::string CHttpRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (SameName(key, name)) {
            return value;
        }
    }
    return std::string();
}

bool CHttpRequest::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& field) { return SameName(field.first, name); });
}

// Unlike header names, parameter names are compared exactly, after decoding. For "a=1&a=2" the
// result is "1".
std::string CHttpRequest::Param(const std::string& name) const {
    for (const auto& [key, value] : params) {
        if (key == name) {
            return value;
        }
    }
    return std::string();
}

bool CHttpRequest::HasParam(const std::string& name) const {
    return std::any_of(params.begin(), params.end(),
                       [&](const auto& param) { return param.first == name; });
}

void CHttpResponse::Set(const std::string& name, const std::string& value) {
    for (auto& field : headers) {
        if (SameName(field.first, name)) {
            field.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

namespace http_detail {

// Makes room per address first, then overall. With the default limit of 64 per client, the 65th
// connection from an address costs that address one of its own waiting connections, not someone
// else's.
bool CConnectionTable::Admit(const std::string& client,
                             const std::shared_ptr<CConnection>& connection, std::uint64_t& id) {
    // Declared outside the locked block on purpose: dropping the last reference to a session runs
    // its destructor, which calls Remove and takes m_mutex again. Under the lock that would
    // deadlock.
    std::vector<std::shared_ptr<CConnection>> closing;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto fromClient = static_cast<std::size_t>(
            std::count_if(m_entries.begin(), m_entries.end(),
                          [&](const auto& entry) { return entry.second.client == client; }));
        if (fromClient >= m_limits.maxPerClient) {
            auto oldest = TakeOldestWaiting(&client);
            if (!oldest) {
                return false;
            }
            closing.push_back(std::move(oldest));
        }
        if (m_entries.size() >= m_limits.maxConnections) {
            auto oldest = TakeOldestWaiting(nullptr);
            if (!oldest) {
                return false;
            }
            closing.push_back(std::move(oldest));
        }
        id = m_next++;
        // The table holds a weak reference, so it never keeps a connection alive. Ids start at 1,
        // so a session that was refused still has id 0 and its Remove matches nothing.
        m_entries[id] = CEntry{connection, client, true, false, std::chrono::steady_clock::now()};
    }
    for (const auto& c : closing) {
        c->Close();
    }
    return true;
}

// The caller must hold m_mutex. The pairs order by `served` first and false sorts before true, so
// a connection that never had an answer is taken even if a kept one has waited longer.
std::shared_ptr<CConnection> CConnectionTable::TakeOldestWaiting(const std::string* client) {
    auto oldest = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (!it->second.waiting || (client != nullptr && it->second.client != *client)) {
            continue;
        }
        // Never answered before kept ones; then the oldest.
        if (oldest == m_entries.end() ||
            std::make_pair(it->second.served, it->second.since) <
                std::make_pair(oldest->second.served, oldest->second.since)) {
            oldest = it;
        }
    }
    if (oldest == m_entries.end()) {
        return nullptr;
    }
    // The lock yields null when the session is already being destroyed but has not yet reached
    // Remove. Its entry is erased here, and its own later Remove then finds nothing.
    std::shared_ptr<CConnection> connection = oldest->second.connection.lock();
    m_entries.erase(oldest);
    // One already on its way out has made its room all the same.
    return connection ? connection : TakeOldestWaiting(client);
}

void CConnectionTable::SetWaiting(std::uint64_t id, bool waiting, bool served) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The entry may be gone: a connection picked to make room leaves the table before its pending
    // handlers have run.
    const auto it = m_entries.find(id);
    if (it != m_entries.end()) {
        it->second.waiting = waiting;
        // Once set, `served` stays set: OnHead's call leaves the argument at false and must not
        // turn a kept connection back into a new one.
        it->second.served = it->second.served || served;
        it->second.since = std::chrono::steady_clock::now();
    }
}

void CConnectionTable::Remove(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(id);
}

// Returns strong references, so that callers can call Close or Poke after the lock is released
// without a connection vanishing meanwhile.
std::vector<std::shared_ptr<CConnection>> CConnectionTable::All() const {
    std::vector<std::shared_ptr<CConnection>> all;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_entries) {
        if (auto connection = entry.second.connection.lock()) {
            all.push_back(std::move(connection));
        }
    }
    return all;
}

void FillRequest(const http::request_parser<http::string_body>& parser, const std::string& client,
                 bool secure, CHttpRequest& req) {
    const auto& message = parser.get();
    // The session reuses one request object for every request on a kept connection; without this
    // reset, fields and parameters of the previous request would pile up.
    req = CHttpRequest();
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    const std::size_t question = req.target.find('?');
    // Without a '?' the position is npos and the whole target is the path. The path is left
    // undecoded, unlike the parameters.
    req.path = req.target.substr(0, question);
    if (question != std::string::npos) {
        const std::string query = req.target.substr(question + 1);
        std::size_t begin = 0;
        // "a=1&&b=&c" gives (a, "1"), (b, "") and (c, ""): the empty part is skipped. After a
        // trailing '&', `begin` equals the size, which substr still accepts; after the last part
        // it is one more, which ends the loop.
        while (begin <= query.size()) {
            std::size_t end = query.find('&', begin);
            if (end == std::string::npos) {
                end = query.size();
            }
            const std::string part = query.substr(begin, end - begin);
            if (!part.empty()) {
                // Splits at the first '=' only, so "k=a=b" has the value "a=b". Decoding comes
                // after splitting, so an escaped '&' or '=' stays part of its value.
                const std::size_t equals = part.find('=');
                req.params.emplace_back(
                    Decode(part.substr(0, equals)),
                    equals == std::string::npos ? std::string() : Decode(part.substr(equals + 1)));
            }
            begin = end + 1;
        }
    }
    for (const auto& field : message) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.client = client;
    req.secure = secure;
    const auto length = parser.content_length();
    // Set only when the client declared a length, which lets the session refuse a large body
    // unread. A chunked body has none, and is held to its limit while it is read.
    if (length) {
        req.contentLength = *length;
    }
    req.chunked = parser.chunked();
}

// The order matters: the handler's headers go in first, so that the connection and length fields
// set afterwards have the last word. prepare_payload takes the length from the body, which must be
// in place by then. Of two headers with the same name, set keeps the later.
http::response<http::string_body> MakeResponse(const CHttpResponse& res, bool keepAlive) {
    http::response<http::string_body> message{static_cast<http::status>(res.status), 11};
    for (const auto& [name, value] : res.headers) {
        message.set(name, value);
    }
    message.body() = res.body;
    message.keep_alive(keepAlive);
    message.prepare_payload();
    return message;
}

http::response<http::empty_body> MakeStreamHead(const CHttpResponse& res) {
    http::response<http::empty_body> message{static_cast<http::status>(res.status), 11};
    for (const auto& [name, value] : res.headers) {
        message.set(name, value);
    }
    // The length is not known in advance, so the body goes out in chunks, and the client is told
    // the connection will close because the session does close it after a stream.
    message.keep_alive(false);
    message.chunked(true);
    return message;
}

} // namespace http_detail

struct CHttpServer::CImpl {
    // Made by Listen; gone with Stop, and with it every connection's last handler.
    std::unique_ptr<net::io_context> ioc;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::steady_timer> retry;
    // Also marks a running server: Wake and Stop do nothing while it is null.
    std::shared_ptr<CServerShared> shared;
    std::shared_ptr<void> tls; // the TLS context, when HTTPS
    std::vector<std::thread> threads;
    int port = 0;

    void Accept();
};

// One accept or one retry wait is pending at a time, each arming the next. The bare `this` in the
// handlers relies on Stop joining the threads before it takes anything down.
void CHttpServer::CImpl::Accept() {
    acceptor->async_accept(
        net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
            // Tested before the error, since closing the acceptor in Stop completes this accept
            // with one, and that must not start a retry.
            if (shared->stopping) {
                return;
            }
            if (ec) {
                // Out of descriptors, say: try again shortly rather than spin.
                retry->expires_after(std::chrono::milliseconds(50));
                retry->async_wait([this](beast::error_code) {
                    if (!shared->stopping) {
                        Accept();
                    }
                });
                return;
            }
            beast::error_code ignored;
            // Sends small writes, such as a stream's pieces, at once instead of holding them back
            // to be merged.
            socket.set_option(tcp::no_delay(true), ignored);
            const auto peer = socket.remote_endpoint(ignored);
            // The peer may have left already, and then has no address; all such connections count
            // as one client, "?", in the table.
            const std::string client = ignored ? std::string("?") : peer.address().to_string();
            if (tls) {
                StartTlsSession(std::move(socket), tls, shared, client);
            } else {
                CPlainSession::Launch(
                    std::make_shared<CPlainSession>(std::move(socket), shared, client));
            }
            Accept();
        });
}

CHttpServer::CHttpServer() : m_impl(std::make_unique<CImpl>()) {}

CHttpServer::~CHttpServer() {
    Stop();
}

int CHttpServer::Port() const {
    return m_impl->port;
}

// Must not be called again before Stop, as it replaces the io_context that the running threads
// use. The shared state is filled only once the listener is up, so Stop does nothing after a
// failure.
bool CHttpServer::Listen(const std::string& host, int port, const std::string& tlsCert,
                         const std::string& tlsKey, CHttpHandler& handler,
                         const CHttpLimits& limits, std::string& reason, ListenError& error) {
    CImpl& impl = *m_impl;
    error = ListenError::Other;
    if (!tlsCert.empty() || !tlsKey.empty()) {
        impl.tls = MakeTlsContext(tlsCert, tlsKey, reason);
        if (!impl.tls) {
            return false;
        }
    }
    // An IPv6 address gets brackets to keep its colons apart from the port's: "::1" with 8080
    // reads "[::1]:8080".
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + std::to_string(port);
    impl.ioc = std::make_unique<net::io_context>(static_cast<int>(limits.ioThreads));
    beast::error_code ec;
    tcp::resolver resolver(*impl.ioc);
    const auto found = resolver.resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        reason = "cannot listen on " + where + ": not an address of this computer";
        return false;
    }
    // Only the first address is bound, even when the name resolves to several.
    const tcp::endpoint endpoint = found.begin()->endpoint();
    tcp::acceptor acceptor(*impl.ioc);
    acceptor.open(endpoint.protocol(), ec);
    // Belongs between open and bind: whether an address may be shared is settled by options that
    // must be on the socket before it is bound.
    if (!ec && !PrepareListener(static_cast<std::uintptr_t>(acceptor.native_handle()), reason)) {
        return false;
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (ec == net::error::address_in_use) {
        error = ListenError::InUse;
        const std::string who = WhoListensOn(port);
        reason = "cannot listen on " + where + ": in use" + (who.empty() ? "" : " by " + who);
        return false;
    }
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        reason = "cannot listen on " + where + ": " + ec.message();
        return false;
    }
    // Read back from the socket, because a requested port of 0 leaves the choice to the system.
    impl.port = acceptor.local_endpoint().port();
    impl.acceptor.emplace(std::move(acceptor));
    impl.retry.emplace(*impl.ioc);
    impl.shared = std::make_shared<CServerShared>(handler, limits);
    error = ListenError::None;
    // Comes before the threads start: run returns at once when an io_context has no work, and this
    // pending accept is its first.
    impl.Accept();
    for (std::size_t i = 0; i < std::max<std::size_t>(1, limits.ioThreads); ++i) {
        impl.threads.emplace_back([&impl] { impl.ioc->run(); });
    }
    return true;
}

// Poking cancels a waiting stream's timer, and the cancelled wait then asks the stream for its
// next piece. Connections without such a timer are unaffected.
void CHttpServer::Wake() {
    if (m_impl->shared) {
        for (const auto& connection : m_impl->shared->table.All()) {
            connection->Poke();
        }
    }
}

// Must not be called from a handler: that runs on one of the threads joined here, and a thread
// cannot join itself. A second call returns at once.
void CHttpServer::Stop() {
    CImpl& impl = *m_impl;
    if (!impl.shared) {
        return;
    }
    // Set before anything is closed, so that no new accept is armed, no answer keeps its
    // connection and streams end at their next piece.
    impl.shared->stopping = true;
    net::post(*impl.ioc, [&impl] {
        beast::error_code ignored;
        impl.acceptor->close(ignored);
        impl.retry->cancel();
    });
    for (const auto& connection : impl.shared->table.All()) {
        connection->Close();
    }
    // What is still open (an answer on its way) gets a moment, then the loop ends regardless.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!impl.shared->table.All().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    impl.ioc->stop();
    for (std::thread& t : impl.threads) {
        t.join();
    }
    impl.threads.clear();
    // The acceptor and the timer belong to the io_context and must go before it. Destroying the
    // io_context drops the handlers that never ran, and with them the sessions they held; each
    // session has its own reference to the shared state, so its Remove still finds the table.
    impl.acceptor.reset();
    impl.retry.reset();
    impl.ioc.reset();
    impl.shared.reset();
}

} // namespace service
