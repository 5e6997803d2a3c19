// HTTPS through cpp-httplib's OpenSSL server.
#include "service_tls.h"

namespace service {

bool MakeTlsServer(const CServiceOptions& options, std::unique_ptr<httplib::Server>& server,
                   std::string& reason) {
    if (options.tlsCert.empty() || options.tlsKey.empty()) {
        reason = "HTTPS needs both --tls-cert and --tls-key";
        return false;
    }
    auto tls =
        std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
    if (!tls->is_valid()) {
        reason = "the certificate " + options.tlsCert + " or the key " + options.tlsKey +
                 " cannot be used";
        return false;
    }
    server = std::move(tls);
    return true;
}

bool HasTls() {
    return true;
}

} // namespace service
