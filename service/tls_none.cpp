// Builds without OpenSSL (the Windows cross build) serve HTTP only.
#include "service_tls.h"

namespace service {

bool MakeTlsServer(const CServiceOptions&, std::unique_ptr<httplib::Server>&, std::string& reason) {
    reason = "this build serves no HTTPS (--tls-cert, --tls-key)";
    return false;
}

bool HasTls() {
    return false;
}

} // namespace service
