// SHA-256: what is the same on every OS (the one-call form and the hex digits).
#include "sha256.h"

namespace station {

std::string HexBytes(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex += kDigits[data[i] >> 4];
        hex += kDigits[data[i] & 0x0F];
    }
    return hex;
}

std::string Sha256Hex(const void* data, std::size_t size) {
    CSha256 hasher;
    hasher.Update(data, size);
    return hasher.HexDigest();
}

std::string Sha256Hex(const std::string& bytes) {
    return Sha256Hex(bytes.data(), bytes.size());
}

} // namespace station
