// What a through-channel connection's bytes become for one gateway: the framing of the
// gateway's type code around them. A pure function over the bytes it is given; it never
// sends and never touches the tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexa {

// The block for a gateway slot of type code ver, number idd and channel, carrying data:
//  10 and below  stuffed: 0xFD -> FD ED, 0xFE -> FD EE;
//  11-20         '&' packet: the decimal reading of idd (most significant byte first),
//                channel byte 1 when channel is 0 else 2, 16-bit length, data, CRC16 high
//                byte first; always the decimal reading, whatever number form the type
//                uses for its own packets;
//  21            C0 00 n_hi n_lo T_hi T_lo, data with C0/C1/C3 sent as C3 (b | 0x20), C1,
//                T the whole frame's length;
//  31            C8 CA CB CC CD 01 n_hi n_lo data 0D 0A, whatever the slot's option.
// Nothing for any other type code (fixed-port 81/82/91/92 among them: they get no data
// meant for gateways of other kinds) and for 11-20 when idd has a hexadecimal letter, so
// that it has no decimal reading. Data too long for one frame's 16-bit fields (never the
// case for one read of a connection) goes out as consecutive frames, so nothing is cut.
std::optional<std::vector<std::uint8_t>>
BuildThruBlock(int ver, std::int64_t idd, std::uint8_t channel, std::span<const std::uint8_t> data);

} // namespace vexa
