// What the line asks of stations and Prometheus: GETs with a deadline on the whole exchange, on
// one kept connection, and an event stream read piece by piece. Every wait also ends soon after
// `stopping` is set.
#pragma once

#include "line_config.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace line {

struct CHttpAnswer {
    bool ok = false; // an answer came (of any status)
    int status = 0;
    std::string contentType;
    std::string body;
    std::string error; // why no answer came
};

class CHttpClient {
public:
    // The token (empty: none) goes as Authorization: Bearer, never anywhere else.
    CHttpClient(CHttpAddress address, std::string token, const std::atomic<bool>& stopping);
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // GET target within `limit` (connecting first when needed); a body over maxBody is an error.
    CHttpAnswer Get(const std::string& target, std::chrono::milliseconds limit,
                    std::size_t maxBody);

    // Opens an event stream (Last-Event-ID: lastId when not empty) within `limit`; false with the
    // reason (a status other than 200 or another media type is one).
    bool OpenStream(const std::string& target, const std::string& lastId,
                    std::chrono::milliseconds limit, std::string& reason);
    // Appends what the stream sends within `limit` (possibly nothing); false with the reason
    // once it has ended or failed.
    bool ReadStream(std::string& out, std::chrono::milliseconds limit, std::string& reason);

    void Close();

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_impl;
};

} // namespace line
