// SHA-256 of update files and record chains: an incremental hasher and a one-call form, on the
// OS's own cryptography (OpenSSL on Linux, CNG on Windows).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace station {

// Feeds bytes in any number of pieces; HexDigest() ends the hash. A hasher whose OS part
// failed says so by an empty digest, never by a wrong one.
class CSha256 {
public:
    CSha256();
    ~CSha256();
    CSha256(const CSha256&) = delete;
    CSha256& operator=(const CSha256&) = delete;

    void Update(const void* data, std::size_t size);
    void Update(const std::string& bytes) { Update(bytes.data(), bytes.size()); }
    // The digest as 64 lower-case hex digits; empty when hashing failed. Ends the hasher: a
    // second call, or Update after it, gives an empty digest.
    std::string HexDigest();

private:
    struct CState;
    std::unique_ptr<CState> m_pState;
};

// The SHA-256 of `bytes` as 64 lower-case hex digits (empty when hashing failed).
std::string Sha256Hex(const std::string& bytes);
std::string Sha256Hex(const void* data, std::size_t size);

// The lower-case hex digits of `size` bytes.
std::string HexBytes(const unsigned char* data, std::size_t size);

} // namespace station
