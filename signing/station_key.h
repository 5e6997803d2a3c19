// A station's own Ed25519 key pair, which signs its records. The public half is an ordinary key
// file (public_key.h), so what a station shows is what --trusted-keys takes. The secret file is
//
//     untrusted comment: stb-update station secret key
//     BASE64("St" + key id (8 bytes) + Ed25519 seed (32 bytes))
//
// and is only ever kept private (0600); the key id is the first 8 bytes of BLAKE2b-256 of the
// public key.
#pragma once

#include "public_key.h"

#include <array>
#include <memory>
#include <string>

namespace signing {

class CStationKey {
public:
    CStationKey() = default;
    ~CStationKey();
    CStationKey(const CStationKey&) = delete;
    CStationKey& operator=(const CStationKey&) = delete;

    // A new key pair from the system's random source; false when libsodium cannot start.
    bool Make(std::string& error);
    // Reads a secret key file's text; false with `error` saying what is wrong (never what the
    // file holds).
    bool Parse(const std::string& text, std::string& error);
    // The secret key file's text.
    std::string SecretFileText() const;
    const CPublicKey& Public() const { return m_public; }
    // The base64 Ed25519 signature of `message`.
    std::string Sign(const std::string& message) const;

private:
    bool FromSeed(const unsigned char* seed);

    CPublicKey m_public;
    std::array<unsigned char, 32> m_seed{};
    std::array<unsigned char, 64> m_secret{}; // libsodium's form: seed and public key
};

// The key id of an Ed25519 public key as stations derive it.
KeyId StationKeyId(const PublicKeyBytes& key);

// Whether `signature` (base64, 64 bytes) is `key`'s signature of `message`.
bool VerifySignature(const CPublicKey& key, const std::string& message,
                     const std::string& signature);

} // namespace signing
