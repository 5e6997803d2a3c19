// One connection of the HTTP server, over plain TCP or TLS: the same steps for both, the stream's
// own ones (handshake, shutdown) in the derived class. Private to the server's files.
#pragma once
#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>

namespace service::http_detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// What the server may do to a connection from another thread.
class CConnection {
public:
    virtual ~CConnection() = default;
    // Ends it on its own strand.
    virtual void Close() = 0;
    // A stream that waits for something to send looks again.
    virtual void Poke() = 0;
};

// Every open connection, for the caps: a connection that waits for a request (idle, or in the
// middle of a head) may be closed to make room; one that is being served may not. One that never
// got as far as an answer goes before a kept one: a slow crowd cannot push out the page.
class CConnectionTable {
public:
    explicit CConnectionTable(const CHttpLimits& limits) : m_limits(limits) {}
    // A new connection from `client`; false when there is no room even after closing the
    // oldest waiting connections.
    bool Admit(const std::string& client, const std::shared_ptr<CConnection>& connection,
               std::uint64_t& id);
    // `served`: it has had an answer (a kept connection waiting for its next request).
    void SetWaiting(std::uint64_t id, bool waiting, bool served = false);
    void Remove(std::uint64_t id);
    // Every connection, for a stop or a wake.
    std::vector<std::shared_ptr<CConnection>> All() const;

private:
    struct CEntry {
        std::weak_ptr<CConnection> connection;
        std::string client;
        bool waiting = true;
        bool served = false;
        std::chrono::steady_clock::time_point since;
    };
    // Under m_mutex: the oldest waiting entry (of `client`, when given), removed; null if none.
    std::shared_ptr<CConnection> TakeOldestWaiting(const std::string* client);

    const CHttpLimits m_limits;
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, CEntry> m_entries;
    std::uint64_t m_next = 1;
};

// What every connection shares with its server.
struct CServerShared {
    CServerShared(CHttpHandler& h, const CHttpLimits& l) : handler(h), limits(l), table(l) {}
    CHttpHandler& handler;
    const CHttpLimits limits;
    CConnectionTable table;
    std::atomic<bool> stopping{false};
};

// The request's head as the handler sees it.
void FillRequest(const http::request_parser<http::string_body>& parser, const std::string& client,
                 bool secure, CHttpRequest& req);
// The answer as it goes on the wire.
http::response<http::string_body> MakeResponse(const CHttpResponse& res, bool keepAlive);
http::response<http::empty_body> MakeStreamHead(const CHttpResponse& res);

template <class Derived>
class CHttpSession : public CConnection, public std::enable_shared_from_this<Derived> {
public:
    CHttpSession(std::shared_ptr<CServerShared> shared, std::string client, bool secure)
        : m_shared(std::move(shared)), m_client(std::move(client)), m_secure(secure) {}
    ~CHttpSession() override { m_shared->table.Remove(m_id); }

    // Takes its place among the server's connections (false: no room, it ends) and begins.
    static void Launch(const std::shared_ptr<Derived>& session) {
        if (!session->m_shared->table.Admit(session->m_client, session, session->m_id)) {
            beast::error_code ec;
            beast::get_lowest_layer(session->Stream()).socket().close(ec);
            return;
        }
        net::dispatch(session->Stream().get_executor(), [session] { session->Begin(); });
    }

    void Close() override {
        net::post(Stream().get_executor(), [self = this->shared_from_this()] {
            beast::get_lowest_layer(self->Stream()).close();
            if (self->m_waitTimer) {
                self->m_waitTimer->cancel();
            }
        });
    }

    void Poke() override {
        net::post(Stream().get_executor(), [self = this->shared_from_this()] {
            if (self->m_waitTimer) {
                self->m_waitTimer->cancel();
            }
        });
    }

protected:
    Derived& Self() { return static_cast<Derived&>(*this); }
    auto& Stream() { return Self().Stream(); }
    const CHttpLimits& Limits() const { return m_shared->limits; }

    void ReadHead() {
        m_parser.emplace();
        m_parser->header_limit(Limits().headerLimit);
        // The body's limit is the route's, set once the head is known. (Not boost::none: this
        // Beast compares a length with an empty limit as greater.)
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        m_shared->table.SetWaiting(m_id, true, !m_first);
        beast::get_lowest_layer(Stream()).expires_after(m_first ? Limits().headTimeout
                                                                : Limits().keepAliveTimeout);
        http::async_read_header(Stream(), m_buffer, *m_parser,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->OnHead(ec); });
    }

    // After the last answer: what the client still sends is read and dropped for a moment, so
    // that the answer is not lost to a reset from unread bytes, then the connection closes.
    void Drain() {
        if (m_drained == 0) {
            // One deadline for the whole drain, however the client trickles.
            beast::get_lowest_layer(Stream()).expires_after(kDrainTime);
        }
        beast::get_lowest_layer(Stream()).async_read_some(
            net::buffer(m_scratch),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                self->m_drained += n + 1;
                if (ec || self->m_drained > kDrainMax) {
                    return beast::get_lowest_layer(self->Stream()).close();
                }
                self->Drain();
            });
    }

private:
    // A client that sent too much gets to read its refusal; one that goes on sending does not
    // hold the connection for long.
    static constexpr auto kDrainTime = std::chrono::seconds(5);
    static constexpr std::size_t kDrainMax = 16 << 20; // bytes

    void OnHead(beast::error_code ec) {
        m_shared->table.SetWaiting(m_id, false);
        if (ec == http::error::header_limit) {
            return Refuse(431, "The request's head is too large.");
        }
        if (ec == http::error::end_of_stream) {
            return Self().Shutdown();
        }
        if (ec && ec.category() == beast::error_code(http::error::end_of_stream).category()) {
            return Refuse(400, "The request was not understood.");
        }
        if (ec) {
            // Gone, silent too long, or closed to make room: nothing to answer.
            return beast::get_lowest_layer(Stream()).close();
        }
        FillRequest(*m_parser, m_client, m_secure, m_request);
        if (m_request.target.empty() || m_request.target[0] != '/') {
            return Refuse(400, "The request's target must be a path.");
        }
        std::uint64_t limit = 0;
        CHttpResponse res;
        if (!m_shared->handler.Admit(m_request, limit, res)) {
            return Send(res, false);
        }
        if (m_parser->is_done()) {
            return Handle();
        }
        if (m_request.contentLength && *m_request.contentLength > limit) {
            return Refuse(413, "The request's body is too large.");
        }
        m_parser->body_limit(limit);
        beast::get_lowest_layer(Stream()).expires_after(Limits().bodyTimeout);
        http::async_read(Stream(), m_buffer, *m_parser,
                         [self = this->shared_from_this()](beast::error_code e, std::size_t) {
                             self->OnBody(e);
                         });
    }

    void OnBody(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            return Refuse(413, "The request's body is too large.");
        }
        if (ec && ec.category() == beast::error_code(http::error::end_of_stream).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            return Refuse(400, "The request's body was not understood.");
        }
        if (ec) {
            return beast::get_lowest_layer(Stream()).close();
        }
        Handle();
    }

    void Handle() {
        // Only a request read whole, from a client that asked for it, keeps its connection.
        const bool keep = m_parser->keep_alive() && !m_shared->stopping;
        m_request.body = m_parser->release().body();
        CHttpResponse res;
        m_shared->handler.Handle(m_request, res);
        if (res.stream) {
            return SendStream(std::move(res));
        }
        Send(res, keep);
    }

    void Refuse(int status, const std::string& message) {
        CHttpResponse res;
        m_shared->handler.Refuse(status, message, res);
        Send(res, false);
    }

    void Send(const CHttpResponse& res, bool keep) {
        auto message = std::make_shared<http::response<http::string_body>>(MakeResponse(res, keep));
        beast::get_lowest_layer(Stream()).expires_after(Limits().writeTimeout);
        http::async_write(
            Stream(), *message,
            [self = this->shared_from_this(), message, keep](beast::error_code ec, std::size_t) {
                if (ec) {
                    return beast::get_lowest_layer(self->Stream()).close();
                }
                if (!keep) {
                    return self->Self().Shutdown();
                }
                self->m_first = false;
                self->ReadHead();
            });
    }

    // A streamed answer: its head, then a chunk for each piece, until the stream ends or the
    // client goes; the connection closes after it.
    void SendStream(CHttpResponse res) {
        m_producer = std::move(res.stream);
        m_streamHead.emplace(MakeStreamHead(res));
        m_serializer.emplace(*m_streamHead);
        beast::get_lowest_layer(Stream()).expires_after(Limits().writeTimeout);
        http::async_write_header(
            Stream(), *m_serializer,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) {
                    return self->EndStream();
                }
                self->NextPiece();
            });
    }

    void NextPiece() {
        m_piece.clear();
        const bool more = !m_shared->stopping && m_producer->Next(m_piece);
        if (!m_piece.empty()) {
            beast::get_lowest_layer(Stream()).expires_after(Limits().writeTimeout);
            net::async_write(
                Stream(), http::make_chunk(net::buffer(m_piece)),
                [self = this->shared_from_this(), more](beast::error_code ec, std::size_t) {
                    if (ec) {
                        return self->EndStream();
                    }
                    if (!more) {
                        return self->LastChunk();
                    }
                    self->NextPiece();
                });
            return;
        }
        if (!more) {
            return LastChunk();
        }
        if (!m_waitTimer) {
            m_waitTimer.emplace(Stream().get_executor());
        }
        m_waitTimer->expires_after(Limits().streamPoll);
        m_waitTimer->async_wait(
            [self = this->shared_from_this()](beast::error_code) { self->AfterWait(); });
    }

    void AfterWait() {
        if (!beast::get_lowest_layer(Stream()).socket().is_open()) {
            return EndStream();
        }
        NextPiece();
    }

    void LastChunk() {
        beast::get_lowest_layer(Stream()).expires_after(Limits().writeTimeout);
        net::async_write(Stream(), http::make_chunk_last(),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) {
                                 return self->EndStream();
                             }
                             // The stream is done with as soon as it has been said whole.
                             self->m_producer.reset();
                             self->Self().Shutdown();
                         });
    }

    void EndStream() {
        m_producer.reset();
        beast::get_lowest_layer(Stream()).close();
    }

    std::shared_ptr<CServerShared> m_shared;
    std::string m_client;
    bool m_secure = false;
    std::uint64_t m_id = 0;
    bool m_first = true;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    CHttpRequest m_request;
    std::shared_ptr<CHttpStream> m_producer;
    std::optional<http::response<http::empty_body>> m_streamHead;
    std::optional<http::response_serializer<http::empty_body>> m_serializer;
    std::optional<net::steady_timer> m_waitTimer;
    std::string m_piece;
    std::array<char, 4096> m_scratch{};
    std::size_t m_drained = 0;
};

} // namespace service::http_detail
