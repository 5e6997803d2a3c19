// Ed25519 public keys in minisign's public-key format, the one form every key of the system
// takes: the release keys that sign update files and the stations' own keys that sign their
// records. A key file is an optional "untrusted comment:" line and one base64 line of
// "Ed" + key id (8 bytes) + public key (32 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace signing {

using KeyId = std::array<unsigned char, 8>;
using PublicKeyBytes = std::array<unsigned char, 32>;

struct CPublicKey {
    KeyId keyId{};        // as stored in the key and in signatures
    PublicKeyBytes key{}; // the Ed25519 public key
    std::string source;   // the file it was read from; empty when read from text
};

// Starts libsodium once for the process; false when it cannot (then nothing verifies).
bool InitSodium();

// The key id as minisign prints it: 16 upper-case hex digits of the id read as a little-endian
// number.
std::string KeyIdText(const KeyId& id);

// Reads a key from a key file's text (comment line optional) or from its base64 line alone.
// False with `error` set to what is wrong when it is not such a key.
bool ParsePublicKey(const std::string& text, CPublicKey& key, std::string& error);

// The key file's text: "untrusted comment: COMMENT\nBASE64\n".
std::string PublicKeyFileText(const CPublicKey& key, const std::string& comment);

// The keys of a key file, or of every "*.pub" file in a folder (in name order). False with
// `error` naming the file and what is wrong when one cannot be read or is not a key, or when a
// folder holds no key.
bool LoadPublicKeys(const std::string& path, std::vector<CPublicKey>& keys, std::string& error);

// Base64 as minisign writes it (the original alphabet, with padding). Decoding takes no
// whitespace inside and fails on anything else.
std::string EncodeBase64(const unsigned char* data, std::size_t size);
bool DecodeBase64(const std::string& text, std::vector<unsigned char>& bytes);

} // namespace signing
