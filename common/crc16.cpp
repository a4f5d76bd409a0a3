// Table-driven CRC-16/XMODEM; the table is built at compile time.
#include "common/crc16.h"

#include <array>

namespace vexa {
namespace {

// Entry i is the register after byte i has passed through eight shift steps with polynomial
// 0x1021, so CRC16 handles a whole byte with one lookup.
constexpr std::array<std::uint16_t, 256> MakeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        auto crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto Table = MakeTable();

} // namespace

std::uint16_t CRC16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (const std::uint8_t b : bytes) {
        // The register's top byte, xored with the input byte, picks the entry, and the low byte
        // shifts up into the top. Starting from 0, a single 0x00 byte gives Table[0], which is 0.
        crc = static_cast<std::uint16_t>((crc << 8) ^ Table[((crc >> 8) ^ b) & 0xFF]);
    }
    return crc;
}

} // namespace vexa
