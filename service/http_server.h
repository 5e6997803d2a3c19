// A small HTTP/1.1 server for a hostile network, on Boost.Beast: a fixed pool of I/O threads, a
// strand per connection, a deadline on every head, body and write, limits on headers, bodies and
// connections, and no request smuggled behind a refusal. It knows no routes: a handler admits
// each request by its head before any body is read, then answers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace service {

using CFieldList = std::vector<std::pair<std::string, std::string>>;

struct CHttpRequest {
    std::string method; // as sent: "GET", "POST", ...
    std::string target; // as sent: path and query
    std::string path;   // the target without its query
    CFieldList params;  // the query, decoded, in order
    CFieldList headers;
    std::string body;
    std::string client; // the peer's address
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    bool secure = false; // came over TLS

    // Case-blind; empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    std::string Param(const std::string& name) const;
    bool HasParam(const std::string& name) const;
};

// A body made piece by piece on its connection's strand: an event stream, a long download.
class CHttpStream {
public:
    virtual ~CHttpStream() = default;
    // Appends the next piece to `out`; false once the body is complete (`out` may hold its last
    // piece). True with nothing appended: nothing yet; asked again after CHttpServer::Wake, or
    // after the server's poll interval at the latest. Must not block.
    virtual bool Next(std::string& out) = 0;
};

struct CHttpResponse {
    int status = 200;
    CFieldList headers;
    std::string body;
    std::shared_ptr<CHttpStream> stream; // set: the body, sent chunked
    // Sets a header, replacing one of the same name.
    void Set(const std::string& name, const std::string& value);
};

class CHttpHandler {
public:
    virtual ~CHttpHandler() = default;
    // A request by its head, before its body is read. False with the refusal in `res`: the body
    // is never read and the connection closes after the answer. True with the largest body
    // this request may have.
    virtual bool Admit(const CHttpRequest& head, std::uint64_t& bodyLimit, CHttpResponse& res) = 0;
    // The whole request. Runs on an I/O thread: it must not wait long.
    virtual void Handle(const CHttpRequest& req, CHttpResponse& res) = 0;
    // The server's own refusals (a head too large, a body over its limit, a malformed request).
    virtual void Refuse(int status, const std::string& message, CHttpResponse& res) = 0;
};

struct CHttpLimits {
    std::size_t ioThreads = 4;
    std::size_t maxConnections = 256;  // open at once, from everyone
    std::size_t maxPerClient = 64;     // open at once, from one address
    std::uint32_t headerLimit = 16384; // bytes: the request line and every header together
    std::chrono::milliseconds headTimeout{10000};     // a request head, from its connection
    std::chrono::milliseconds keepAliveTimeout{5000}; // the next head on a kept connection
    std::chrono::milliseconds bodyTimeout{30000};     // a whole body
    std::chrono::milliseconds writeTimeout{10000};    // each write of an answer
    std::chrono::milliseconds streamPoll{1000};       // a waiting stream is asked this often
};

// Why Listen failed.
enum class ListenError { None, InUse, Other };

class CHttpServer {
public:
    CHttpServer();
    ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // Binds host:port (0: a free port) alone (no second listener may share it) and serves on
    // threads of its own; HTTPS when tlsCert and tlsKey are given. False with the reason.
    // The handler must outlive Stop.
    bool Listen(const std::string& host, int port, const std::string& tlsCert,
                const std::string& tlsKey, CHttpHandler& handler, const CHttpLimits& limits,
                std::string& reason, ListenError& error);
    int Port() const;
    // Streams waiting for something to send look again.
    void Wake();
    // Closes every connection and waits for the server's threads.
    void Stop();

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_impl;
};

} // namespace service
