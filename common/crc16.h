// CRC-16/XMODEM, the checksum of service frames and gateway packets. Callers decide the
// byte order on the wire (frames low byte first, gateway packets high byte first).
// Pure function over a span: it never reads outside the bytes it is given.
#pragma once

#include <cstdint>
#include <span>

namespace vexa {

// Polynomial 0x1021, initial value 0, most significant bit first, no final xor.
// An empty span gives 0.
std::uint16_t CRC16(std::span<const std::uint8_t> bytes);

} // namespace vexa
