// HTTPS through OpenSSL (asio::ssl): TLS 1.2 and later, forward-secret AEAD suites only, a key
// that is the station's alone and never asks for a passphrase.
#include "service_os.h"
#include "service_tls.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

namespace service {

namespace {

using namespace http_detail;
namespace ssl = net::ssl;

// TLS 1.2's suites with an ephemeral key exchange and an AEAD cipher; TLS 1.3's are all such.
constexpr char kTls12Suites[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Bounds the wait for the peer's half of the TLS close; a silent peer would otherwise hold the
// session and its socket.
constexpr auto kShutdownTime = std::chrono::seconds(2);

// Passes itself to the base as a template argument, so the base can call it without virtual
// functions. Its handlers use shared_from_this(), so a shared_ptr must own the session before
// Begin runs.
class CTlsSession : public CHttpSession<CTlsSession> {
public:
    CTlsSession(tcp::socket&& socket, ssl::context& context, std::shared_ptr<CServerShared> shared,
                std::string client)
        : CHttpSession(std::move(shared), std::move(client), true),
          m_stream(std::move(socket), context) {}

    beast::ssl_stream<beast::tcp_stream>& Stream() { return m_stream; }

    void Begin() {
        // The handshake is part of the head: the same deadline.
        beast::get_lowest_layer(m_stream).expires_after(Limits().headTimeout);
        // The captured self keeps the session alive until the handshake ends, whether by success,
        // error or deadline.
        m_stream.async_handshake(ssl::stream_base::server,
                                 [self = shared_from_this()](beast::error_code ec) {
                                     // Without a finished handshake there is no TLS session to
                                     // shut down, so the TCP stream is closed directly.
                                     if (ec) {
                                         return beast::get_lowest_layer(self->m_stream).close();
                                     }
                                     self->ReadHead();
                                 });
    }

    void Shutdown() {
        beast::get_lowest_layer(m_stream).expires_after(kShutdownTime);
        // The result is ignored because the socket closes either way, after a clean close, an
        // error or the deadline.
        m_stream.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::get_lowest_layer(self->m_stream).close();
        });
    }

private:
    beast::ssl_stream<beast::tcp_stream> m_stream;
};

} // namespace

bool HasTls() {
    return true;
}

// Returns the context as shared_ptr<void>, which still destroys it as an ssl::context. On any
// failure the result is null and reason is set.
std::shared_ptr<void> MakeTlsContext(const std::string& cert, const std::string& key,
                                     std::string& reason) {
    if (cert.empty() || key.empty()) {
        reason = "HTTPS needs both --tls-cert and --tls-key";
        return nullptr;
    }
    std::string why;
    if (!IsPrivateFile(key, why)) {
        reason = "--tls-key " + why;
        return nullptr;
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use |
                         ssl::context::no_compression);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // This list governs TLS 1.2 only; OpenSSL configures TLS 1.3 suites separately. The call fails
    // only when no listed suite is usable, so a build lacking some of them still passes.
    if (SSL_CTX_set_cipher_list(native, kTls12Suites) != 1) {
        reason = "this OpenSSL has none of the TLS suites the station takes";
        return nullptr;
    }
    // An encrypted key would make OpenSSL ask on the terminal: a service has nobody there.
    bool asked = false;
    // The callback holds a reference to the local asked, so it must not outlive this function.
    context->set_password_callback([&asked](std::size_t, ssl::context::password_purpose) {
        asked = true;
        return std::string();
    });
    beast::error_code ec;
    context->use_certificate_chain_file(cert, ec);
    if (ec) {
        reason = "the certificate " + cert + " cannot be used: " + ec.message();
        return nullptr;
    }
    context->use_private_key_file(key, ssl::context::pem, ec);
    // Tested before ec, since an encrypted key also fails to load and the general message below
    // would hide the cause.
    if (asked) {
        reason = "the key " + key +
                 " is encrypted: give it unencrypted, readable by the station's user only";
        return nullptr;
    }
    // A key can load well and still belong to another certificate; the second test compares the
    // pair.
    if (ec || SSL_CTX_check_private_key(native) != 1) {
        reason = "the key " + key + " cannot be used with the certificate " + cert;
        return nullptr;
    }
    // Replaces the callback that refers to asked, which ends with this function while the context
    // lives on.
    context->set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });
    return context;
}

void StartTlsSession(tcp::socket&& socket, const std::shared_ptr<void>& context,
                     const std::shared_ptr<CServerShared>& shared, const std::string& client) {
    // The cast is valid only for a non-null context from MakeTlsContext, as shared_ptr<void>
    // carries no type to check.
    auto& tls = *static_cast<ssl::context*>(context.get());
    CTlsSession::Launch(std::make_shared<CTlsSession>(std::move(socket), tls, shared, client));
}

} // namespace service
