// Update-file fixtures.
#include "image_builder.h"

#include "crc32.h"

// Assembles update files in memory: a header whose length follows from its first byte, then the
// payload, with two CRCs stored big-endian. BuildImage stores the payload CRC first and calls
// FixHeaderCrc last, because the header CRC covers that field too. A test that edits the header
// afterwards has to call FixHeaderCrc again.
void PutBigEndian32(std::vector<std::uint8_t>& file, std::size_t offset, std::uint32_t value) {
    file.at(offset) = static_cast<std::uint8_t>(value >> 24);
    file.at(offset + 1) = static_cast<std::uint8_t>(value >> 16);
    file.at(offset + 2) = static_cast<std::uint8_t>(value >> 8);
    file.at(offset + 3) = static_cast<std::uint8_t>(value);
}

std::uint32_t GetBigEndian32(const std::vector<std::uint8_t>& file, std::size_t offset) {
    return (static_cast<std::uint32_t>(file.at(offset)) << 24) |
           (static_cast<std::uint32_t>(file.at(offset + 1)) << 16) |
           (static_cast<std::uint32_t>(file.at(offset + 2)) << 8) | file.at(offset + 3);
}

void FixHeaderCrc(std::vector<std::uint8_t>& file) {
    // With H = 28 the CRC covers bytes 0 to 23 and is stored in bytes 25 to 28, the end of the
    // 29-byte header.
    const std::size_t h = file.at(0);
    PutBigEndian32(file, h - 3, Crc32(file.data(), static_cast<std::uint32_t>(h - 4)));
}

std::vector<std::uint8_t> BuildImage(const ImageRecipe& recipe) {
    const std::size_t headerSize = static_cast<std::size_t>(recipe.headerLast) + 1;
    std::vector<std::uint8_t> file(headerSize, 0);
    file[0] = recipe.headerLast;
    for (int i = 0; i < 7; ++i) {
        file[1 + static_cast<std::size_t>(i)] = recipe.targetId[i];
    }
    const auto size = static_cast<std::uint32_t>(recipe.payload.size());
    const std::uint32_t start = recipe.explicitRange ? recipe.rangeStart : 0x00100000u;
    const std::uint32_t end = recipe.explicitRange ? recipe.rangeEnd : start + size;
    PutBigEndian32(file, 9, start);
    PutBigEndian32(file, 13, end);
    // Bytes the tool does not interpret, set so that a wrong CRC range shows.
    file[8] = 0x5A;
    file[17] = 0xA5;
    file[18] = 0x3C;
    // Runs only for headers of 31 bytes or more; the default 29-byte header has no room here.
    for (std::size_t i = 23; i + 4 <= headerSize - 4; ++i) {
        file[i] = static_cast<std::uint8_t>(i * 7);
    }
    file[headerSize - 5] = 0x77; // offset H - 4: covered by no CRC
    file.insert(file.end(), recipe.payload.begin(), recipe.payload.end());
    // A range that ends before it starts counts as empty, and one longer than the payload is cut
    // to it, so the CRC never reads past the buffer.
    const std::uint32_t covered = end >= start ? end - start : 0;
    const std::uint32_t crcLen = covered <= size ? covered : size;
    PutBigEndian32(file, 19, Crc32(file.data() + headerSize, crcLen));
    FixHeaderCrc(file);
    return file;
}

std::vector<std::uint8_t> PatternPayload(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> payload(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : payload) {
        // The same seed gives the same bytes; the middle bits are taken because the low bits of
        // such a generator repeat quickly.
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return payload;
}
