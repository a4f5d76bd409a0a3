// Long streams in a gateway's framing, for the bulk relay tests: a client's bytes cut into the
// packets or frames a gateway of a type sends, and parsers that read what the server sent a
// gateway for its client back into the client's bytes. Written from the protocol tables, on
// purpose without the server's own code. A parser takes the whole received stream and fails
// at the first byte that is not where its framing puts it, so a lost, doubled or reordered
// byte, or a packet sent inside another, shows up as a failure rather than as other data.
#pragma once

#include "tests/support/packet_builders.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexa::test_support {

// A reproducible pseudo-random pattern (xorshift from `seed`, never 0): every byte value
// turns up in a long run, and a piece moved elsewhere in the stream no longer matches.
TBytes PatternBytes(std::size_t size, std::uint32_t seed);

// Data as a gateway of `type` sends a long stream: stuffed as a whole (1-10), '$' packets on
// channel 1 (11-20), type-21 or type-31 frames; unchanged for any other type (fixed-port
// devices). Packets and frames carry between 1 and `piece` data bytes, their sizes varying
// so that their edges fall everywhere in the server's reads. For 11-20, piece must not be
// above 1050, the largest packet the server decodes. Type-21 frames are sized so that no
// byte of their unescaped length fields is 0xC0, 0xC1 or 0xC3.
TBytes GatewayFramedStream(int type, std::uint32_t idd, std::span<const std::uint8_t> data,
                           std::size_t piece);

// Types 1-10: the stuffing undone. Nothing on an unescaped 0xFE, on 0xFD followed by anything
// but 0xED or 0xEE, or on a stream that ends inside an escape.
std::optional<TBytes> UnstuffStream(std::span<const std::uint8_t> stream);

// Types 11-20: the stream as a sequence of whole '&' packets with right checksums. Nothing
// when a byte between packets is not '&', a checksum is wrong or the last packet is cut.
std::optional<std::vector<TAmpPacket>> SplitAmpStream(std::span<const std::uint8_t> stream);
// The data of those packets joined; nothing as above, or when a packet has another number or
// command byte.
std::optional<TBytes> UnwrapAmpStream(std::span<const std::uint8_t> stream, std::uint32_t number,
                                      std::uint8_t command);

// Type 21: a sequence of C0 00 nH nL TH TL data C1 frames, the data escaped (C3, byte ^ 0x20
// for C0, C1, C3), with n the data's length and T the whole frame's. Nothing otherwise.
std::optional<TBytes> UnwrapType21Stream(std::span<const std::uint8_t> stream);

// Type 31 (without its option): a sequence of C8 CA CB CC CD 01 nH nL data 0D 0A frames.
std::optional<TBytes> UnwrapType31Stream(std::span<const std::uint8_t> stream);

// What the server sends a gateway of `type` for its client, unwrapped by the rules above
// (number and command for 11-20); for any other type the stream is the client's bytes.
std::optional<TBytes> UnwrapServerStream(int type, std::uint32_t number, std::uint8_t command,
                                         std::span<const std::uint8_t> stream);

} // namespace vexa::test_support
