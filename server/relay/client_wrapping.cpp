// Client-side framing and first-message readers. Every field read is checked against the
// span's size first; a short message leaves the fields it lacks at their defaults.
#include "server/relay/client_wrapping.h"

#include "common/byte_reader.h"
#include "common/byte_scan.h"
#include "common/crc16.h"
#include "common/gateway_number.h"
#include "common/gateway_packets.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace vexa {
namespace {

// The largest value a 16-bit length field can hold. The delimited and line framings cut their
// chunks so that every length they write stays at or below it.
constexpr std::size_t MaxField16 = 0xFFFF;

// Writes the low 16 bits of value, high byte first. For example, 300 becomes 0x01 0x2C. Callers
// keep value at or below MaxField16, so nothing is lost.
void PushBigEndian16(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void WrapStuffed(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
    // Runs without 0xFD or 0xFE are copied whole: bulk data pays a comparison per byte, not
    // a push per byte.
    out.reserve(out.size() + data.size() + data.size() / 64 + 2);
    std::size_t i = 0;
    while (i < data.size()) {
        std::size_t j = FindStuffingByte(data, i);
        // The scan can stop on a 0xFF byte. This loop steps past it so the byte stays inside the
        // run that is copied whole.
        while (j < data.size() && data[j] == 0xFF) {
            j = FindStuffingByte(data, j + 1); // 0xFF is not escaped
        }
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                   data.begin() + static_cast<std::ptrdiff_t>(j));
        // No escapable byte is left, so the last run has already been copied.
        if (j == data.size()) {
            break;
        }
        out.push_back(0xFD);
        // For example, 41 FD 42 becomes 41 FD ED 42.
        out.push_back(data[j] == 0xFD ? 0xED : 0xEE);
        i = j + 1;
    }
}

void WrapServerPacket(std::uint32_t number, std::uint8_t channelByte,
                      std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
    // This is a do/while, so empty data still yields one packet with an empty chunk. WrapDelimited
    // and WrapLineFrames behave the same way.
    do {
        const auto chunk = data.first(std::min(data.size(), MaxPacketData));
        const std::vector<std::uint8_t> packet = BuildServerPacket(number, channelByte, chunk);
        out.insert(out.end(), packet.begin(), packet.end());
        data = data.subspan(chunk.size());
    } while (!data.empty());
}

bool NeedsFrameEscape(std::uint8_t b) {
    return b == 0xC0 || b == 0xC1 || b == 0xC3;
}

void WrapDelimited(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
    // The fixed bytes are C0, 00, the two 16-bit fields and C1, which is 7 bytes in all. T starts
    // from this count.
    constexpr std::size_t FrameOverhead = 7;
    do {
        // Take as many bytes as keep both n and the frame length T within 16 bits.
        std::size_t n = 0;
        std::size_t total = FrameOverhead;
        while (n < data.size()) {
            const std::size_t cost = NeedsFrameEscape(data[n]) ? 2 : 1;
            // The loop stops before a byte whose escape pair would push T past 0xFFFF. That byte
            // opens the next frame, so an escape pair never spans two frames. For example, the
            // data 41 C0 42 gives n = 3 and T = 7 + 1 + 2 + 1 = 11.
            if (total + cost > MaxField16) {
                break;
            }
            total += cost;
            ++n;
        }
        out.push_back(0xC0);
        out.push_back(0x00);
        PushBigEndian16(out, n);
        PushBigEndian16(out, total);
        for (const std::uint8_t b : data.first(n)) {
            if (NeedsFrameEscape(b)) {
                out.push_back(0xC3);
                // This maps C0 to E0, C1 to E1 and C3 to E3. The traced frame above becomes C0 00
                // 00 03 00 0B 41 C3 E0 42 C1.
                out.push_back(static_cast<std::uint8_t>(b | 0x20));
            } else {
                out.push_back(b);
            }
        }
        out.push_back(0xC1);
        data = data.subspan(n);
    } while (!data.empty());
}

void WrapLineFrames(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
    do {
        const auto chunk = data.first(std::min(data.size(), MaxField16));
        // For example, AA BB becomes C8 CA CB CC CD 01 00 02 AA BB 0D 0A.
        out.insert(out.end(), {0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01});
        PushBigEndian16(out, chunk.size());
        out.insert(out.end(), chunk.begin(), chunk.end());
        out.push_back(0x0D);
        out.push_back(0x0A);
        data = data.subspan(chunk.size());
    } while (!data.empty());
}

// Name bytes up to the first 0 byte within [from, to) of the message, as far as it reaches,
// at most ClientNameLimit of them.
std::string NameField(const TByteReader& message, std::size_t from, std::size_t to) {
    TByteReader field(message.Bytes(), from);
    // The window is clipped to what the message holds past from. A message shorter than to
    // therefore yields only its remaining bytes.
    const auto name = BeforeZero(field.ReadBytes(std::min(field.Remaining(), to - from)));
    const auto kept = name.first(std::min(name.size(), ClientNameLimit));
    return std::string(kept.begin(), kept.end());
}

} // namespace

std::vector<std::uint8_t> WrapClientBlock(int ver, std::uint32_t number, std::uint8_t clientChannel,
                                          bool option, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    if (ver >= 1 && ver <= 10) {
        out.reserve(data.size() + data.size() / 8);
        WrapStuffed(data, out);
    } else if (ver >= 11 && ver <= 20) {
        out.reserve(data.size() + PacketOverhead);
        WrapServerPacket(number, clientChannel != 0 ? 2 : 1, data, out);
    } else if (ver == 21) {
        out.reserve(data.size() + data.size() / 8 + 7);
        WrapDelimited(data, out);
    } else if (ver == 31 && !option) {
        out.reserve(data.size() + 10);
        WrapLineFrames(data, out);
    } else {
        // This covers every code not matched above, including 0 and negative codes.
        out.assign(data.begin(), data.end());
    }
    return out;
}

TBindingRequest DecodeBindingMessage(std::span<const std::uint8_t> block) {
    TBindingRequest request;
    // Any other size returns the defaults: Number 0 and an empty name.
    if (block.size() != BindingMessageSize) {
        return request;
    }
    const TByteReader message(block);
    request.Number = message.LeAt<std::uint32_t>(0).value_or(0);
    if (request.Number == TypeQueryNumber) {
        // In a type query, bytes 4 to 7 name the gateway asked about. Bytes 8 and 9 are never
        // read.
        request.QueryNumber = message.LeAt<std::uint32_t>(4).value_or(0);
    }
    request.Name = NameField(message, 10, BindingMessageSize);
    return request;
}

TBindingRequest DecodeFramedBind(std::span<const std::uint8_t> data) {
    const TByteReader message(data);
    TBindingRequest request;
    // Each field is read through an optional, so data too short for a field leaves it at 0.
    request.Number = message.LeAt<std::uint32_t>(0).value_or(0);
    request.Channel = message.U8At(4).value_or(0);
    if (request.Number == TypeQueryNumber) {
        request.QueryNumber = message.LeAt<std::uint32_t>(4).value_or(0);
    }
    request.Name = NameField(message, 5, 35);
    return request;
}

bool IsOwnFramedPacket(std::span<const std::uint8_t> block, std::int64_t gatewayIdd, int ver) {
    if (ver < 11 || ver > 20) {
        return false;
    }
    // The layout is marker (1 byte), number (4, big-endian), command (1), length L (2), data (L)
    // and CRC (2). Failed reads are only caught by the single Ok() check below.
    TByteReader packet(block);
    const std::uint8_t marker = packet.ReadU8();
    const std::uint32_t number = packet.ReadBe<std::uint32_t>();
    packet.Skip(1); // the command
    const std::size_t length = packet.ReadBe<std::uint16_t>();
    // For example, L = 3 gives crcAt = 11. The CRC then sits in bytes 11 to 12, so the block needs
    // at least 13 bytes. Bytes after the CRC are not checked.
    const std::size_t crcAt = packet.Position() + length;
    packet.Skip(length);
    const std::uint16_t crc = packet.ReadBe<std::uint16_t>();
    if (!packet.Ok() || marker != AmpersandMarker) {
        return false;
    }
    const std::optional<std::uint64_t> converted = FromDecimalReading(number);
    const bool decimalMatch = converted && static_cast<std::int64_t>(*converted) == gatewayIdd;
    const bool rawMatch = UsesRawNumber(ver) && static_cast<std::int64_t>(number) == gatewayIdd;
    // The CRC over the first crcAt bytes is only computed once the number has matched.
    return (decimalMatch || rawMatch) && CRC16(block.first(crcAt)) == crc;
}

bool IsCommitConfig(std::span<const std::uint8_t> block) {
    constexpr std::string_view CommitConfig = "***COMMIT CONFIG***";
    static_assert(CommitConfig.size() == 19);
    // Only the first 19 bytes are compared. In a 21-byte block, the last two bytes may hold
    // anything.
    if (block.size() != 19 && block.size() != 21) {
        return false;
    }
    return std::equal(CommitConfig.begin(), CommitConfig.end(), block.begin(),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

} // namespace vexa
