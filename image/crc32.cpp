// Table-driven CRC-32; the table is built afresh at every call, so nothing is kept between calls.
#include "crc32.h"

namespace {

constexpr std::uint32_t kPolynomial = 0x04C11DB7;

// Mirrors the lowest `bits` bits and drops any higher ones: Reflect(1, 8) gives 0x80.
std::uint32_t Reflect(std::uint32_t value, int bits) {
    std::uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
        result = (result << 1) | ((value >> i) & 1u);
    }
    return result;
}

} // namespace

std::uint32_t Crc32(const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t table[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t word = Reflect(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            word = (word & 0x80000000u) != 0 ? (word << 1) ^ kPolynomial : word << 1;
        }
        // The division above runs top bit first; mirroring its result fits the loop below, which
        // shifts right and indexes by the low byte.
        table[i] = Reflect(word, 32);
    }
    std::uint32_t value = 0xFFFFFFFFu;
    for (std::uint32_t n = 0; n < length; ++n) {
        value = (value >> 8) ^ table[(value ^ data[n]) & 0xFFu];
    }
    // For length 0, data is never read and the result is 0.
    return value ^ 0xFFFFFFFFu;
}
