// Builds update files for tests: a header with both CRCs right, then the payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ImageRecipe {
    std::uint8_t headerLast = 28;                                          // H, header byte 0
    std::uint8_t targetId[7] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}; // header bytes 1..7
    std::vector<std::uint8_t> payload; // everything after the header
    // The range the header declares; by default [0, payload size).
    bool explicitRange = false;
    std::uint32_t rangeStart = 0;
    std::uint32_t rangeEnd = 0;
};

// A well-formed update file.
std::vector<std::uint8_t> BuildImage(const ImageRecipe& recipe);

// Rewrites the header CRC of a built file after its header was changed on purpose.
void FixHeaderCrc(std::vector<std::uint8_t>& file);

// A payload of n bytes with a recognisable pattern.
std::vector<std::uint8_t> PatternPayload(std::size_t n, std::uint32_t seed = 1);

void PutBigEndian32(std::vector<std::uint8_t>& file, std::size_t offset, std::uint32_t value);
std::uint32_t GetBigEndian32(const std::vector<std::uint8_t>& file, std::size_t offset);
