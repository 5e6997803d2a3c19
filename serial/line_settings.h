// The box's line and the port's fixed timing, in one place for both serial backends, the update
// stages, the box emulator and the tests.
#pragma once

#include <chrono>
#include <cstdint>

namespace line {

constexpr std::uint32_t kBaudRate = 115200; // 8N1, no flow control
constexpr std::uint32_t kBitsPerByte = 10;  // start bit, eight data bits, stop bit
constexpr double kBytesPerSecond = static_cast<double>(kBaudRate) / kBitsPerByte;

// Line time of n bytes, rounded up to whole milliseconds.
constexpr std::chrono::milliseconds ByteTime(std::uint32_t n) {
    return std::chrono::milliseconds((std::uint64_t{n} * kBitsPerByte * 1000 + kBaudRate - 1) /
                                     kBaudRate);
}

constexpr std::chrono::milliseconds kReadIntervalTimeout{10}; // longest gap between two bytes
constexpr std::chrono::milliseconds kReadTotalMultiplier{10}; // per requested byte
constexpr std::chrono::milliseconds kReadTotalConstant{0};    // added once per read

// A waiting write looks this often whether the run was stopped or the box stopped taking bytes.
constexpr std::chrono::milliseconds kWriteStopCheck{50};

// The count a failed system read leaves in *pdwRead.
constexpr std::uint32_t kFailedRead = 0xFFFFFFFF;

} // namespace line
