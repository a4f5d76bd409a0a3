// '$' and '&' packets: the byte layout shared by gateways and the server. Every read is
// checked against the block's size before it is made.
#include "common/gateway_packets.h"

#include "common/byte_reader.h"
#include "common/crc16.h"
#include "common/gateway_number.h"

#include <algorithm>

namespace vexa {
namespace {

// Most significant byte first, as the packet's number and length fields expect.
void PutNumber(std::vector<std::uint8_t>& out, std::uint32_t number) {
    out.push_back(static_cast<std::uint8_t>(number >> 24));
    out.push_back(static_cast<std::uint8_t>(number >> 16));
    out.push_back(static_cast<std::uint8_t>(number >> 8));
    out.push_back(static_cast<std::uint8_t>(number));
}

// The packet must hold at least two bytes. The CRC covers every byte before the last two and is
// stored high byte first in those two. It works on vectors and on the fixed reply arrays alike.
void PutCrc(std::span<std::uint8_t> packet) {
    const std::size_t body = packet.size() - 2;
    const std::uint16_t crc = CRC16(packet.first(body));
    packet[body] = static_cast<std::uint8_t>(crc >> 8);
    packet[body + 1] = static_cast<std::uint8_t>(crc);
}

std::vector<std::uint8_t> BuildPacket(std::uint8_t marker, std::uint32_t number, std::uint8_t fifth,
                                      std::span<const std::uint8_t> data) {
    // Cutting the data to MaxPacketData keeps its size within the 16-bit length field, so the two
    // length bytes describe exactly what follows. For example, 70000 data bytes send only the
    // first 65535.
    const std::span<const std::uint8_t> body = data.first(std::min(data.size(), MaxPacketData));
    std::vector<std::uint8_t> out;
    out.reserve(body.size() + PacketOverhead);
    out.push_back(marker);
    PutNumber(out, number);
    out.push_back(fifth);
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    // Two placeholder bytes bring the vector to its final size, and PutCrc then overwrites them.
    out.resize(out.size() + 2);
    PutCrc(out);
    return out;
}

} // namespace

bool UsesRawNumber(int ver) {
    return ver == 13 || ver == 14 || ver == 16 || ver == 19;
}

std::uint32_t PacketNumberOfIdd(int ver, std::int64_t idd) {
    const auto low32 = static_cast<std::uint32_t>(idd);
    if (UsesRawNumber(ver)) {
        return low32;
    }
    // A number with a letter A to F has no decimal reading, so it goes out as its raw low 32 bits
    // instead of failing. For example, 0x00001234 goes out as 1234 (0x4D2), while 0x1234ABCD goes
    // out unchanged.
    return DecimalReading(static_cast<std::uint64_t>(idd)).value_or(low32);
}

std::optional<std::int64_t> IddOfPacketNumber(int ver, std::uint32_t number) {
    if (UsesRawNumber(ver)) {
        return number;
    }
    // For example, 20000 gives 0x20000, and a nine-digit number such as 100000000 gives nothing.
    const auto idd = FromDecimalReading(number);
    if (!idd) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*idd);
}

std::optional<TDollarPacket> ParseDollarPacket(std::span<const std::uint8_t> block,
                                               std::size_t maxLength) {
    // The fields are read in wire order and checked once through Ok(), so a block too short for
    // the header, the L data bytes or the CRC is refused before any value read is used.
    TByteReader packet(block);
    const std::uint8_t marker = packet.ReadU8();
    const std::uint32_t number = packet.ReadBe<std::uint32_t>();
    const std::uint8_t channel = packet.ReadU8();
    const std::size_t length = packet.ReadBe<std::uint16_t>();
    const auto data = packet.ReadBytes(length);
    const std::uint16_t stored = packet.ReadBe<std::uint16_t>();
    // With the default maxLength of 65536, no 16-bit length can reach the limit, so only the
    // caller's smaller limit can refuse a length.
    if (!packet.Ok() || marker != DollarMarker || length >= maxLength) {
        return std::nullopt;
    }
    // The CRC covers the marker through the data, which is the first 8 + L bytes. Those bytes are
    // inside the block because the reads above succeeded.
    if (CRC16(block.first(PacketHeaderSize + length)) != stored) {
        return std::nullopt;
    }
    // Size lets a caller step past this packet to the next one in the same block.
    return TDollarPacket{number, channel, data, length + PacketOverhead};
}

std::vector<std::uint8_t> BuildServerPacket(std::uint32_t number, std::uint8_t command,
                                            std::span<const std::uint8_t> data) {
    return BuildPacket(AmpersandMarker, number, command, data);
}

std::vector<std::uint8_t> BuildDollarPacket(std::uint32_t number, std::uint8_t channel,
                                            std::span<const std::uint8_t> data) {
    return BuildPacket(DollarMarker, number, channel, data);
}

std::array<std::uint8_t, 18> BuildTimeReply(std::uint32_t number, std::uint8_t command,
                                            TDateTime now) {
    const TCalendar c = DecodeDateTime(now);
    // Seconds and milliseconds share one 16-bit field: 45 s 250 ms gives 45250 (0xB0C2), and the
    // largest value, 59999, still fits.
    const int milliSeconds = c.Second * 1000 + c.MilliSecond;
    // The length bytes 0x00 0x08 count the eight data bytes: year (2), month, day, hour, minute,
    // and milliseconds (2).
    std::array<std::uint8_t, 18> reply{
        AmpersandMarker,
        static_cast<std::uint8_t>(number >> 24),
        static_cast<std::uint8_t>(number >> 16),
        static_cast<std::uint8_t>(number >> 8),
        static_cast<std::uint8_t>(number),
        command,
        0x00,
        0x08,
        static_cast<std::uint8_t>(c.Year >> 8),
        static_cast<std::uint8_t>(c.Year),
        static_cast<std::uint8_t>(c.Month),
        static_cast<std::uint8_t>(c.Day),
        static_cast<std::uint8_t>(c.Hour),
        static_cast<std::uint8_t>(c.Minute),
        static_cast<std::uint8_t>(milliSeconds >> 8),
        static_cast<std::uint8_t>(milliSeconds),
        0,
        0,
    };
    // Fills the two trailing zero bytes with the CRC of the 16 bytes before them.
    PutCrc(reply);
    return reply;
}

std::array<std::uint8_t, 10> BuildUdpAck(std::int64_t idd) {
    // UDP gateways always use the decimal reading; type 15 stands for all of them.
    const std::uint32_t number = PacketNumberOfIdd(15, idd);
    std::array<std::uint8_t, 10> ack{
        AmpersandMarker,
        static_cast<std::uint8_t>(number >> 24),
        static_cast<std::uint8_t>(number >> 16),
        static_cast<std::uint8_t>(number >> 8),
        static_cast<std::uint8_t>(number),
        UdpAckCommand,
        0x00,
        0x00,
        0,
        0,
    };
    PutCrc(ack);
    return ack;
}

} // namespace vexa
