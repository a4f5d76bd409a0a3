// Finding the few bytes a framing cares about in bulk data: a word-at-a-time skip over the
// stretches that hold none, then a byte-by-byte look. Never reads outside the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vexa {

// The first index at or after `from` whose byte is 0xFD or higher (the byte-stuffing escape,
// the end byte, 0xFF), or bytes.size().
inline std::size_t FindStuffingByte(std::span<const std::uint8_t> bytes, std::size_t from) {
    constexpr std::uint64_t Ones = 0x0101010101010101ull;
    constexpr std::uint64_t Highs = 0x8080808080808080ull;
    std::size_t i = from;
    // A byte b is 0xFD or higher exactly when ~b is below 3: the classic "some byte is less
    // than n" test on the inverted word finds every such word (and may flag a neighbour,
    // which the byte loop below sorts out).
    while (i + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        const std::uint64_t inverted = ~word;
        if (((inverted - 3 * Ones) & word & Highs) != 0) {
            break;
        }
        i += 8;
    }
    while (i < bytes.size() && bytes[i] < 0xFD) {
        ++i;
    }
    return i;
}

} // namespace vexa
