// Gateway numbers (IDD) and their readings: the 8-digit hexadecimal text people see, the
// decimal reading most gateways use on the wire, and the numbers of fixed-port rows.
// Conversions that can fail say so; none guesses a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vexa {

// The largest valid gateway number.
inline constexpr std::uint64_t MaxGatewayNumber = 0x99999999;
inline constexpr std::uint64_t EthernetPortBase = 0x90000000;
inline constexpr std::uint64_t ComPortBase = 0x80000000;

// "%08X" of the low 32 bits: 0x12345678 -> "12345678".
std::string IddText(std::uint64_t idd);
// "%016X" of the whole number, for the callers that pass the long form.
std::string IddText16(std::uint64_t idd);

// The 8 hexadecimal digits of the low 32 bits read as a decimal number
// (0x12345678 -> 12345678). Nothing when a digit is A to F.
std::optional<std::uint32_t> DecimalReading(std::uint64_t idd);

// The reverse: the decimal text of v read as hexadecimal digits (12345678 -> 0x12345678).
// Nothing when the result would be above MaxGatewayNumber, that is when v has more than
// eight decimal digits.
std::optional<std::uint64_t> FromDecimalReading(std::uint64_t v);

enum class TFixedPortKind { Ethernet, Com };

// 0x90000000 (Ethernet) or 0x80000000 (COM) plus the port's decimal digits read as
// hexadecimal: port 20000 gives 0x90020000.
std::uint64_t FixedPortIdd(TFixedPortKind kind, std::uint16_t port);

// The server port a fixed-port row carries in its number: |ver| 91..99 above the Ethernet
// base, 81..89 above the COM base, the digits read back as decimal. Nothing for any other
// row and for a number that was never made from a port (below its base, or a digit A to F).
std::optional<int> FixedRowPort(std::int32_t ver, std::int64_t idd);

} // namespace vexa
