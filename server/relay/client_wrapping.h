// Client-side codecs of the relay: the gateway framing put around a client's bytes, and the
// readers of a client's first message. Pure functions; they never send, never touch the
// tables, and read only inside the bytes they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexa {

// The first message of an unframed client: exactly this long, or it names no gateway.
inline constexpr std::size_t BindingMessageSize = 40;
// The client state marker and binding number that asks for a gateway's type code.
inline constexpr std::uint32_t TypeQueryNumber = 0xFFFFFFFD;
inline constexpr std::size_t ClientNameLimit = 32;

// The block sent to the gateway for the client's bytes, by type code:
//  1-10   stuffing: 0xFD -> 0xFD 0xED, 0xFE -> 0xFD 0xEE;
//  11-20  '&' packet: number (most significant first), channel byte 2 when clientChannel is
//         not 0 else 1, 16-bit length n, data, CRC-16/XMODEM of the n+8 bytes before it;
//  21     0xC0 0x00 n_hi n_lo T_hi T_lo, data with 0xC0/0xC1/0xC3 sent as 0xC3 (b | 0x20),
//         0xC1; T = the whole frame's length;
//  31     unchanged with option, else C8 CA CB CC CD 01 n_hi n_lo data 0D 0A;
//  91/92 and every other code: unchanged.
// `number` is the slot's 32-bit number as the caller computes it for the type. Data too long
// for one packet's 16-bit fields (never the case for one read of a client) is wrapped as
// consecutive packets, in order, so that nothing is cut.
std::vector<std::uint8_t> WrapClientBlock(int ver, std::uint32_t number, std::uint8_t clientChannel,
                                          bool option, std::span<const std::uint8_t> data);

struct TBindingRequest {
    std::uint32_t Number = 0;      // the gateway number, taken as IDD without conversion
    std::uint32_t QueryNumber = 0; // with Number == TypeQueryNumber: the gateway asked about
    std::uint8_t Channel = 0;
    // The client's name as code page 1251 bytes, the form short strings store; at most 32.
    std::string Name;
};

// The unframed binding message: number (little-endian) at 0, for a type-code query the
// gateway number at 4, name from 10 ended by a 0 byte or the end of the message. A block of
// any length but 40 is a message with number 0. Name bytes are kept as sent: the clients'
// single-byte text is code page 1251.
TBindingRequest DecodeBindingMessage(std::span<const std::uint8_t> block);

// The data of a framed bind command: number (little-endian) at 0, channel at 4, name from
// offset 5 to offset 34 inclusive, ended earlier by a 0 byte or the end of the data. Fields
// the data is too short for stay 0 / empty. With Number == TypeQueryNumber the four bytes at
// offset 4, when present, are the gateway asked about, as in the unframed message.
TBindingRequest DecodeFramedBind(std::span<const std::uint8_t> data);

// Types 11-20: whether the client framed the block itself as a '&' packet for this gateway:
// 0x26, a number that converts back from its decimal reading to gatewayIdd (or, for the raw
// number types 13, 14, 16 and 19, equals it), a length L with the packet inside the block and
// a right CRC over its first L+8 bytes. False for every other type code.
bool IsOwnFramedPacket(std::span<const std::uint8_t> block, std::int64_t gatewayIdd, int ver);

// "***COMMIT CONFIG***" as the first 19 bytes of a block of 19 or 21 bytes.
bool IsCommitConfig(std::span<const std::uint8_t> block);

} // namespace vexa
