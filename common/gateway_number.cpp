// Gateway number readings, by digit arithmetic rather than text round trips.
#include "common/gateway_number.h"

#include "platform/text_format.h"

namespace vexa {

// Only the low 32 bits are printed, so a number with higher bits set reads the same as its low
// half: 0x112345678 gives "12345678".
std::string IddText(std::uint64_t idd) {
    return StrFormat("%08X", static_cast<unsigned>(idd & 0xFFFFFFFFu));
}

std::string IddText16(std::uint64_t idd) {
    return StrFormat("%016llX", static_cast<unsigned long long>(idd));
}

std::optional<std::uint32_t> DecimalReading(std::uint64_t idd) {
    std::uint32_t value = 0;
    // Walks the eight nibbles from the most significant (shift 28) down and multiplies the running
    // value by ten for each: 0x00000123 gives 0, 0, 0, 0, 0, 1, 2, 3, which is 123. The largest
    // result, 99999999, fits in 32 bits.
    for (int shift = 28; shift >= 0; shift -= 4) {
        const auto digit = static_cast<std::uint32_t>((idd >> shift) & 0xF);
        if (digit > 9) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> FromDecimalReading(std::uint64_t v) {
    if (v > 99999999) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // Peels decimal digits from the lowest one up and places each in the next nibble. For example,
    // 20000 becomes 0x20000. Zero skips the loop and gives 0.
    for (int shift = 0; v != 0; shift += 4, v /= 10) {
        value |= (v % 10) << shift;
    }
    return value;
}

std::uint64_t FixedPortIdd(TFixedPortKind kind, std::uint16_t port) {
    const std::uint64_t base = kind == TFixedPortKind::Ethernet ? EthernetPortBase : ComPortBase;
    // Five decimal digits always fit below MaxGatewayNumber.
    return base + *FromDecimalReading(port);
}

std::optional<int> FixedRowPort(std::int32_t ver, std::int64_t idd) {
    // The type code is widened before it is negated, so INT32_MIN does not overflow.
    const std::int64_t type = ver < 0 ? -static_cast<std::int64_t>(ver) : ver;
    std::uint64_t base = 0;
    if (type >= 91 && type <= 99) {
        base = EthernetPortBase;
    } else if (type >= 81 && type <= 89) {
        base = ComPortBase;
    } else {
        return std::nullopt;
    }
    // The sign is tested before the unsigned cast. An offset above 32 bits is refused because
    // DecimalReading looks only at the low 32 bits: base + 0x100020000 would otherwise read as
    // port 20000.
    if (idd < 0 || static_cast<std::uint64_t>(idd) < base ||
        static_cast<std::uint64_t>(idd) - base > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    const auto port = DecimalReading(static_cast<std::uint64_t>(idd) - base);
    if (!port) {
        return std::nullopt;
    }
    return static_cast<int>(*port);
}

} // namespace vexa
