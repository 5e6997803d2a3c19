// The HTTPS server, where this build has TLS.
#pragma once
#include "station_service.h"

#include <httplib.h>

#include <memory>
#include <string>

namespace service {

// An HTTPS server with the options' certificate and key; false with the reason.
bool MakeTlsServer(const CServiceOptions& options, std::unique_ptr<httplib::Server>& server,
                   std::string& reason);

} // namespace service
