// The packets of the '$'/'&' gateway family: '$' packets that gateways send, '&' packets
// that the server sends (time replies, wrapped client data, acknowledgements). Parsing never
// reads past the block it is given and never trusts the length field.
#pragma once

#include "platform/datetime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexa {

inline constexpr std::uint8_t DollarMarker = 0x24;    // '$', gateway to server
inline constexpr std::uint8_t AmpersandMarker = 0x26; // '&', server to gateway
// Marker, 4-byte number, channel or command, 16-bit length, then the data and 2 CRC bytes.
inline constexpr std::size_t PacketHeaderSize = 8;
inline constexpr std::size_t PacketOverhead = PacketHeaderSize + 2;
inline constexpr std::size_t MaxPacketData = 0xFFFF;

// Commands of '&' packets.
inline constexpr std::uint8_t TimeAnswerCommand = 0x20;
inline constexpr std::uint8_t Kind18TimeAnswerCommand = 0x00;
inline constexpr std::uint8_t UdpAckCommand = 0x22;

// Type codes 13, 14, 16 and 19 put the raw number into their packets; every other type
// code of the family uses the decimal reading.
bool UsesRawNumber(int ver);
// The 32-bit number a packet for/from a gateway of type `ver` carries: the raw low 32 bits,
// or the decimal reading (the low 32 bits when the number has hexadecimal letters, which
// no gateway of a decimal type can have).
std::uint32_t PacketNumberOfIdd(int ver, std::int64_t idd);
// The reverse: the IDD a packet number stands for. Nothing when a decimal number has more
// than eight digits (it names no gateway).
std::optional<std::int64_t> IddOfPacketNumber(int ver, std::uint32_t number);

struct TDollarPacket {
    std::uint32_t Number;               // as on the wire, not converted
    std::uint8_t Channel;               // byte 5
    std::span<const std::uint8_t> Data; // L bytes inside the block given to the parser
    std::size_t Size;                   // 10 + L: bytes of the block the packet takes
};

// A '$' packet starting at block[0]. Accepts it only when the marker is 0x24, the length L
// is below maxLength, all 10 + L bytes are inside the block and the CRC (high byte first)
// is right; the number and the channel are not checked. Data points into `block`.
std::optional<TDollarPacket> ParseDollarPacket(std::span<const std::uint8_t> block,
                                               std::size_t maxLength = 65536);

// '&' packet: 0x26, number (most significant byte first), command, 16-bit length (most
// significant byte first), data, CRC16 of all preceding bytes (high byte first). Data
// beyond MaxPacketData bytes cannot be described by the length field and is cut there.
std::vector<std::uint8_t> BuildServerPacket(std::uint32_t number, std::uint8_t command,
                                            std::span<const std::uint8_t> data);
// The same with 0x24 and a channel byte: what a gateway sends (tests and fake gateways).
std::vector<std::uint8_t> BuildDollarPacket(std::uint32_t number, std::uint8_t channel,
                                            std::span<const std::uint8_t> data);

// The 18-byte time reply: 0x26, number, command, 0x00, 0x08, year (high, low), month, day,
// hour, minute, second * 1000 + millisecond (high, low), CRC16 (high, low). Local time.
std::array<std::uint8_t, 18> BuildTimeReply(std::uint32_t number, std::uint8_t command,
                                            TDateTime now);

// The 10-byte acknowledgement of a UDP datagram: 0x26, the decimal reading of idd, 0x22,
// 0x00, 0x00, CRC16 of the 8 bytes before it (high, low).
std::array<std::uint8_t, 10> BuildUdpAck(std::int64_t idd);

} // namespace vexa
