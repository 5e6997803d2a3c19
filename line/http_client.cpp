// The client side on Boost.Beast: one io_context per client, run by the calling thread for as
// long as an operation may take, so that a station that hangs costs a deadline, not a thread.
#include "http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <optional>

namespace line {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Sends plain HTTP GETs over one connection kept between calls, and reads an event stream through
// a parser that lives across calls. `Get` and `OpenStream` both go through `Connect`, `Request`
// and then `Run`, which turns an asynchronous operation into a blocking one bounded by a deadline.
// The socket, the unread bytes in `buffer` and the stream's parser belong together, so `Reset`
// drops all three at once. `ReadStream` needs a successful `OpenStream` before it.
constexpr auto kSlice = 250ms;              // how often a wait looks at `stopping`
constexpr std::size_t kStreamPiece = 16384; // bytes of an event stream read at once

// An IPv6 address gets its brackets back here, or its colons would run into the port's: "::1" with
// port 8080 gives "[::1]:8080". Port 80 is the default of http and is left out.
std::string HostHeader(const CHttpAddress& a) {
    const std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    return a.port == 80 ? host : host + ":" + std::to_string(a.port);
}

} // namespace

struct CHttpClient::CImpl {
    CHttpAddress address;
    std::string token;
    // A reference to the owner's flag, so the flag must outlive the client.
    const std::atomic<bool>& stopping;
    // Declared before the socket and the resolver, which are built on it and must be destroyed
    // before it.
    asio::io_context ioc{1};
    tcp::socket socket{ioc};
    tcp::resolver resolver{ioc};
    // Bytes read past the end of a header or message wait here for the next read, so it may be
    // emptied only together with the connection.
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> stream;
    char piece[kStreamPiece];

    CImpl(CHttpAddress a, std::string t, const std::atomic<bool>& s)
        : address(std::move(a)), token(std::move(t)), stopping(s) {}

    // Runs the operation `start` begins until it completes, the deadline passes or the owner
    // stops; the connection is closed when it did not complete.
    template <class Start>
    beast::error_code Run(Start start, std::chrono::steady_clock::time_point deadline) {
        bool done = false;
        beast::error_code result;
        ioc.restart();
        start([&done, &result](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        while (!done) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || stopping) {
                beast::error_code ignored;
                // The cancelled operation still refers to the locals above and to the caller's
                // request or parser, so its handler has to run before this returns; `ioc.run()`
                // delivers it. `Reset` comes after that because it destroys the stream's parser,
                // which a pending read still uses.
                resolver.cancel();
                socket.close(ignored);
                ioc.restart();
                ioc.run();
                Reset();
                return stopping ? asio::error::operation_aborted : asio::error::timed_out;
            }
            // `run_for` leaves the context stopped when it runs out of work, and a stopped context
            // does nothing until it is restarted. With 600 ms left the waits are at most 250, 250
            // and 100 ms.
            ioc.restart();
            ioc.run_for(std::min<std::chrono::steady_clock::duration>(kSlice, deadline - now));
        }
        return result;
    }

    void Reset() {
        beast::error_code ignored;
        socket.close(ignored);
        buffer.clear();
        stream.reset();
    }

    bool Connect(std::chrono::steady_clock::time_point deadline, std::string& reason) {
        // Open means open on this side only. That the peer has gone shows in the next write or
        // read, which `Get` answers with its second try.
        if (socket.is_open()) {
            return true;
        }
        buffer.clear();
        tcp::resolver::results_type endpoints;
        beast::error_code ec = Run(
            [&](auto handler) {
                resolver.async_resolve(
                    address.host, std::to_string(address.port),
                    [&endpoints, handler](beast::error_code e, tcp::resolver::results_type r) {
                        endpoints = std::move(r);
                        handler(e);
                    });
            },
            deadline);
        if (!ec) {
            // The deadline is a point in time, not a span, so resolving and connecting share it
            // with whatever the caller does next.
            ec = Run([&](auto handler) { asio::async_connect(socket, endpoints, handler); },
                     deadline);
        }
        if (ec) {
            reason = ec == asio::error::timed_out ? "no answer within the deadline"
                                                  : "cannot connect: " + ec.message();
            Reset();
            return false;
        }
        return true;
    }

    http::request<http::empty_body> Request(const std::string& target, const char* accept) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, HostHeader(address));
        req.set(http::field::user_agent, "stb-update-line");
        req.set(http::field::accept, accept);
        if (!token.empty()) {
            req.set(http::field::authorization, "Bearer " + token);
        }
        req.keep_alive(true);
        return req;
    }

    std::string Why(const beast::error_code& ec) const {
        return ec == asio::error::timed_out ? "no answer within the deadline" : ec.message();
    }
};

CHttpClient::CHttpClient(CHttpAddress address, std::string token, const std::atomic<bool>& stopping)
    : m_impl(std::make_unique<CImpl>(std::move(address), std::move(token), stopping)) {}

CHttpClient::~CHttpClient() = default;

void CHttpClient::Close() {
    m_impl->Reset();
}

CHttpAnswer CHttpClient::Get(const std::string& target, std::chrono::milliseconds limit,
                             std::size_t maxBody) {
    CImpl& d = *m_impl;
    CHttpAnswer answer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    d.stream.reset();
    // A kept connection the other side has closed meanwhile fails at once: one more try on a
    // new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = !d.socket.is_open();
        if (!d.Connect(deadline, answer.error)) {
            return answer;
        }
        http::request<http::empty_body> req = d.Request(target, "application/json");
        beast::error_code ec =
            d.Run([&](auto handler) { http::async_write(d.socket, req, handler); }, deadline);
        // Made anew for each attempt, since a parser takes a single message.
        http::response_parser<http::string_body> parser;
        parser.body_limit(maxBody);
        parser.header_limit(16384);
        if (!ec) {
            ec = d.Run([&](auto handler) { http::async_read(d.socket, d.buffer, parser, handler); },
                       deadline);
        }
        if (ec) {
            d.Reset();
            // Only a connection kept from an earlier call earns the second try. `Reset` has closed
            // the socket, so that try is fresh and cannot lead to a third; both share one
            // deadline.
            if (!fresh && ec != asio::error::timed_out && !d.stopping) {
                continue;
            }
            answer.error = ec == http::error::body_limit ? "the answer is too large" : d.Why(ec);
            return answer;
        }
        const auto& res = parser.get();
        answer.ok = true;
        answer.status = static_cast<int>(res.result_int());
        answer.contentType = std::string(res[http::field::content_type]);
        answer.body = res.body();
        // The server will close this connection, so it is dropped now and the next call connects
        // anew.
        if (!res.keep_alive()) {
            d.Reset();
        }
        return answer;
    }
    return answer;
}

bool CHttpClient::OpenStream(const std::string& target, const std::string& lastId,
                             std::chrono::milliseconds limit, std::string& reason) {
    CImpl& d = *m_impl;
    d.Reset();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!d.Connect(deadline, reason)) {
        return false;
    }
    http::request<http::empty_body> req = d.Request(target, "text/event-stream");
    if (!lastId.empty()) {
        req.set("Last-Event-ID", lastId);
    }
    beast::error_code ec =
        d.Run([&](auto handler) { http::async_write(d.socket, req, handler); }, deadline);
    // Made after the write, because a `Run` that gives up calls `Reset`, which would have removed
    // it.
    d.stream.emplace();
    // A stream may run without end, and the parser's default body limit would cut it off after
    // enough events.
    d.stream->body_limit(boost::none);
    d.stream->header_limit(16384);
    if (!ec) {
        ec = d.Run(
            [&](auto handler) { http::async_read_header(d.socket, d.buffer, *d.stream, handler); },
            deadline);
    }
    if (ec) {
        reason = d.Why(ec);
        d.Reset();
        return false;
    }
    const auto& head = d.stream->get();
    const std::string type(head[http::field::content_type]);
    // Only the first 17 characters are compared, so "text/event-stream; charset=utf-8" passes too.
    if (head.result_int() != 200 || type.compare(0, 17, "text/event-stream") != 0) {
        reason = head.result_int() != 200
                     ? "the event stream answered " + std::to_string(head.result_int())
                     : "the event stream is not text/event-stream";
        d.Reset();
        return false;
    }
    return true;
}

bool CHttpClient::ReadStream(std::string& out, std::chrono::milliseconds limit,
                             std::string& reason) {
    CImpl& d = *m_impl;
    if (!d.stream || !d.socket.is_open()) {
        reason = "no event stream";
        return false;
    }
    // An earlier read may have taken the end of the message along with its last data, so the end
    // is reported on the call after it.
    if (d.stream->is_done()) {
        reason = "the event stream ended";
        d.Reset();
        return false;
    }
    auto& body = d.stream->get().body();
    body.data = d.piece;
    body.size = sizeof d.piece;
    const beast::error_code ec =
        d.Run([&](auto handler) { http::async_read_some(d.socket, d.buffer, *d.stream, handler); },
              std::chrono::steady_clock::now() + limit);
    // `need_buffer` only says that `piece` is full; the rest comes with the next call.
    if (ec && ec != http::error::need_buffer) {
        reason = ec == asio::error::timed_out ? "the event stream fell silent" : d.Why(ec);
        d.Reset();
        return false;
    }
    // `body.size` went in as the room in `piece` and comes back as the room left: at 16284 left,
    // 16384 - 16284 = 100 bytes are appended.
    out.append(d.piece, sizeof d.piece - body.size);
    return true;
}

} // namespace line
