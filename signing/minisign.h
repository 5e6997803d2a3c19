// Signatures in minisign's signature format (FILE.minisig), verified against trusted public keys:
// the release engineers sign update files with the standard minisign tool, the station checks
// them here. A signature file is four lines:
//   untrusted comment: TEXT
//   base64 of algorithm (2 bytes) + key id (8) + Ed25519 signature (64)
//   trusted comment: TEXT
//   base64 of the global signature (64): over the signature's 64 bytes and the trusted comment
// The algorithm "ED" signs the BLAKE2b-512 hash of the file (prehashed, minisign's default);
// "Ed" signs the file itself (the legacy form, minisign -l).
#pragma once

#include "public_key.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace signing {

using SignatureBytes = std::array<unsigned char, 64>;

enum class SignatureAlgorithm { Legacy, Prehashed };

struct CSignature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId keyId{};
    SignatureBytes signature{};       // over the file (Legacy) or its BLAKE2b-512 (Prehashed)
    std::string trustedComment;       // the text after "trusted comment: "
    SignatureBytes globalSignature{}; // over signature + trustedComment
    std::string untrustedComment;     // the text after "untrusted comment: "; not signed
};

// The largest signature file taken (minisign's comments are short lines).
constexpr std::size_t kMaxSignatureFile = 16384;

// Reads a signature file's text. False with `error` set to what is wrong (a line missing, not
// base64, of the wrong size, an unknown algorithm, a control character in the trusted comment).
bool ParseSignature(const std::string& text, CSignature& signature, std::string& error);

// Reads a signature file (at most kMaxSignatureFile bytes). False with `error` when it does not
// exist, cannot be read or is too large; `missing` tells the first of these apart.
bool ReadSignatureFile(const std::string& path, std::string& text, bool& missing,
                       std::string& error);

enum class VerifyResult {
    Ok,
    UnknownKey,      // no trusted key has the signature's key id
    FileMismatch,    // the signature is not of these bytes (another file, or changed since)
    CommentMismatch, // the trusted comment is not the one signed (changed since)
};

// Verifies `size` bytes at `data` against a parsed signature with the key of its key id among
// `keys`; both the file's signature and the global signature over the trusted comment must hold.
// `signer` is set to the key used when one has the id. InitSodium must have succeeded.
VerifyResult VerifySignature(const unsigned char* data, std::size_t size,
                             const CSignature& signature, const std::vector<CPublicKey>& keys,
                             const CPublicKey** signer = nullptr);

// The algorithm's name as minisign's format spells it: "ED" or "Ed".
const char* AlgorithmName(SignatureAlgorithm algorithm);

} // namespace signing
