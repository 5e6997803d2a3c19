// HTTPS for the server, where this build has TLS: the context made once from the certificate and
// its key, and a session of the server over it.
#pragma once
#include "http_session.h"
#include "station_service.h"

#include <memory>
#include <string>

namespace service {

// The TLS context for `cert` and `key` (PEM files); null with the reason when they cannot be used.
std::shared_ptr<void> MakeTlsContext(const std::string& cert, const std::string& key,
                                     std::string& reason);
// Serves one accepted connection over the context.
void StartTlsSession(http_detail::tcp::socket&& socket, const std::shared_ptr<void>& context,
                     const std::shared_ptr<http_detail::CServerShared>& shared,
                     const std::string& client);

} // namespace service
