// The information command on the gateway port (a gateway's status, index and row), for
// tests that look at what the table holds for a gateway: its client address, its state.
#pragma once

#include "tests/support/packet_builders.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vexa::test_support {

inline constexpr std::size_t GatewayRowSize = 348;
// Offsets of short strings in the row.
inline constexpr std::size_t RowClientIPOffset = 87;

struct TGatewayInfo {
    std::uint16_t Status = 0;
    std::uint16_t Index = 0;
    TBytes Row;
};

// Asks on a new gateway-port connection; nothing when no well-formed reply came in time.
std::optional<TGatewayInfo> GatewayInfo(int gatePort, std::uint32_t number);

// A short string of a row: length byte at `offset`, then the bytes.
std::string RowText(const TBytes& row, std::size_t offset);

} // namespace vexa::test_support
