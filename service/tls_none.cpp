// Builds without OpenSSL (the Windows cross build) serve HTTP only.
#include "service_tls.h"

namespace service {

bool HasTls() {
    return false;
}

std::shared_ptr<void> MakeTlsContext(const std::string&, const std::string&, std::string& reason) {
    reason = "this build serves no HTTPS (--tls-cert, --tls-key)";
    return nullptr;
}

void StartTlsSession(http_detail::tcp::socket&& socket, const std::shared_ptr<void>&,
                     const std::shared_ptr<http_detail::CServerShared>&, const std::string&) {
    http_detail::beast::error_code ignored;
    socket.close(ignored);
}

} // namespace service
