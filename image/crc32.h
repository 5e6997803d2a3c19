// CRC-32 as used by Ethernet and zlib (reflected 0x04C11DB7, initial 0xFFFFFFFF, complemented).
#pragma once

#include <cstdint>

std::uint32_t Crc32(const std::uint8_t* data, std::uint32_t length);
