// The fuzzers' serial backend: the box's side of the line is a byte buffer. Reads take from it
// as a port would deliver them; writes are kept for the checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace serial_replies {

// Everything the box will send, from the first read on; the buffer must outlive the run.
// onSilent is called once, when the first read finds the buffer used up: from then on the line
// is silent for good.
void Set(const std::uint8_t* data, std::size_t size, std::function<void()> onSilent);

// Every byte the tool wrote since Set, in order.
const std::vector<std::uint8_t>& Written();

// The bytes of the last read that returned success.
const std::vector<std::uint8_t>& LastGoodRead();

} // namespace serial_replies
