// Trusted station keys, checked with libsodium.
#include "record_keys.h"

#include "public_key.h"
#include "station_key.h"

#include <map>

namespace cli {

namespace {

// Holds its own copies of the keys, found by the text of their key id.
class CTrustedKeys : public records::CSealKeys {
public:
    explicit CTrustedKeys(const std::vector<signing::CPublicKey>& keys) {
        for (const signing::CPublicKey& key : keys) {
            // If two keys share an id, the later one replaces the earlier.
            m_keys[signing::KeyIdText(key.keyId)] = key;
        }
    }
    bool Trusted(const std::string& keyId) const override { return m_keys.count(keyId) != 0; }
    bool Verify(const std::string& keyId, const std::string& chain,
                const std::string& sig) const override {
        // An unknown id fails like a bad signature, so Verify does not depend on Trusted being
        // called first.
        const auto found = m_keys.find(keyId);
        return found != m_keys.end() && signing::VerifySignature(found->second, chain, sig);
    }

private:
    std::map<std::string, signing::CPublicKey> m_keys;
};

} // namespace

std::unique_ptr<records::CSealKeys> LoadTrustedKeys(const std::string& path, std::string& error) {
    // libsodium must be initialised before its other functions are used, so this comes before any
    // key is loaded.
    if (!signing::InitSodium()) {
        error = "libsodium cannot start";
        return nullptr;
    }
    std::vector<signing::CPublicKey> keys;
    if (!signing::LoadPublicKeys(path, keys, error)) {
        return nullptr;
    }
    return std::make_unique<CTrustedKeys>(keys);
}

} // namespace cli
