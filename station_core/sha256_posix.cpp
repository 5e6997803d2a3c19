// SHA-256 on Linux: OpenSSL's EVP digest interface.
#include "sha256.h"

#include <openssl/evp.h>

namespace station {

// Hashes data fed in pieces and returns the digest as text. One flag, ok, carries a failure in
// setup or in an update forward: later updates then do nothing and the digest comes back as an
// empty string.
struct CSha256::CState {
    // EVP_MD_CTX is opaque: freed by its own function.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free};
    bool ok = false;
};

CSha256::CSha256() : m_pState(std::make_unique<CState>()) {
    m_pState->ok = m_pState->context != nullptr &&
                   EVP_DigestInit_ex(m_pState->context.get(), EVP_sha256(), nullptr) == 1;
}

CSha256::~CSha256() = default;

void CSha256::Update(const void* data, std::size_t size) {
    if (m_pState->ok && size > 0) {
        m_pState->ok = EVP_DigestUpdate(m_pState->context.get(), data, size) == 1;
    }
}

std::string CSha256::HexDigest() {
    if (!m_pState->ok) {
        return std::string();
    }
    // Finalizing uses the context up, so the flag is cleared first: a second call returns an empty
    // string and later updates are ignored.
    m_pState->ok = false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(m_pState->context.get(), digest, &size) != 1) {
        return std::string();
    }
    return HexBytes(digest, size);
}

} // namespace station
