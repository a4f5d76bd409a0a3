// Service frame decoding and encoding. The decoder follows the scan of the system's own
// codec step by step, except that it stores into a bounded buffer and keeps its own copy
// of the last valid frame's data.
#include "common/frame_codec.h"

#include "common/crc16.h"
#include "common/package.h"
#include "platform/codepage.h"
#include "platform/text_format.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vexa {
namespace {

// Payload of the largest frame the decoder can accept: header, FrameLengthLimit - 1 data
// bytes, checksum.
constexpr std::size_t DecodeCapacity = FrameLengthLimit - 1 + FrameHeaderSize + FrameChecksumSize;

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One dotted part: digits only, within 32 bits.
std::optional<std::uint8_t> AddressPart(std::string_view part) {
    if (part.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || end != part.data() + part.size()) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value & 0xFF);
}

} // namespace

TDecodedFrame DecodeFrame(std::span<const std::uint8_t> block) {
    TDecodedFrame result;
    // Every block a client relays is tested here; most hold no start code (DLE STX) at all,
    // and they must not pay for the walk below or the frame buffer. A frame cannot begin
    // without the two bytes side by side.
    bool startCode = false;
    for (const std::uint8_t* p = block.data(); p != nullptr && !startCode;) {
        const auto left = static_cast<std::size_t>(block.data() + block.size() - p);
        p = static_cast<const std::uint8_t*>(std::memchr(p, FrameDle, left));
        if (p != nullptr) {
            startCode = p + 1 < block.data() + block.size() && p[1] == FrameStx;
            ++p;
        }
    }
    if (!startCode) {
        return result;
    }
    std::vector<std::uint8_t> out(DecodeCapacity);
    std::size_t k = 0; // bytes of the current frame, stored or not
    bool escape = false;
    bool inside = false;
    bool ended = false;
    const auto store = [&](std::uint8_t b) {
        if (k < out.size()) {
            out[k] = b;
        }
        ++k;
    };

    for (const std::uint8_t b : block) {
        if (escape) {
            if (b == FrameEtx && inside) {
                ended = true;
                inside = false;
                escape = false;
            }
            if (b == FrameStx) {
                // A start code inside a frame does not restart it: what came before stays.
                inside = true;
                ended = false;
                escape = false;
                continue;
            }
        }
        if (b == FrameDle) {
            if (escape) {
                if (inside) {
                    store(FrameDle);
                } else {
                    k = 0;
                }
                escape = false;
            } else {
                escape = true;
            }
        } else {
            store(b); // the 0x03 of an end code too; it is taken back below
            escape = false;
        }
        if (!inside && !ended) {
            k = 0;
        }
        if (!ended) {
            continue;
        }
        --k;
        ended = false;
        if (k < FrameHeaderSize) {
            continue; // no length field to read: not a frame
        }
        const std::uint32_t length = Le32(&out[12]);
        if (length >= FrameLengthLimit) {
            break;
        }
        // k equal to length + 18 also means the whole frame was stored (k <= capacity).
        if (k != length + FrameHeaderSize + FrameChecksumSize) {
            continue;
        }
        const std::size_t crcAt = FrameHeaderSize + length;
        const auto crc = CRC16(std::span<const std::uint8_t>(out.data(), crcAt));
        if (crc != Le16(&out[crcAt])) {
            continue;
        }
        result.Valid = true;
        result.Command = Le16(&out[8]);
        result.Parameter = Le16(&out[10]);
        result.Length = length;
        result.Address = AddressText(std::span<const std::uint8_t, 4>(&out[4], 4));
        result.Data.assign(out.begin() + FrameHeaderSize, out.begin() + crcAt);
    }
    return result;
}

std::vector<std::uint8_t> EncodeRequestFrame(std::string_view destinationText,
                                             std::string_view sourceText, std::uint16_t command,
                                             std::span<const std::uint8_t> data,
                                             std::uint16_t parameter) {
    const TExchangeHeader header = MakeHeader(destinationText, sourceText, command,
                                              static_cast<std::uint32_t>(data.size()), parameter);
    return BuildPackage(BuildContent(header, data));
}

std::vector<std::uint8_t> EncodeFrame(std::string_view destinationText, std::string_view sourceText,
                                      std::uint16_t command, std::span<const std::uint8_t> data) {
    return EncodeRequestFrame(destinationText, sourceText,
                              static_cast<std::uint16_t>(command | ReplyBit), data, 0);
}

std::array<std::uint8_t, 4> AddressToBytes(std::string_view text) {
    constexpr std::array<std::uint8_t, 4> Fallback = {127, 0, 0, 1};
    std::array<std::uint8_t, 4> bytes{};
    for (auto& byte : bytes) {
        const std::size_t dot = text.find('.');
        const auto part = AddressPart(text.substr(0, dot));
        if (!part) {
            return Fallback;
        }
        byte = *part;
        // Without a further dot the whole rest is used up, so a missing part fails.
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return bytes;
}

std::string AddressText(std::span<const std::uint8_t, 4> bytes) {
    return StrFormat("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::optional<TStringField> ReadStringField(std::span<const std::uint8_t> data,
                                            std::size_t position) {
    if (position >= data.size()) {
        return std::nullopt;
    }
    const std::size_t count = data[position];
    const std::size_t first = position + 1;
    if (data.size() - first < count * 2) {
        return std::nullopt;
    }
    std::u16string units(count, u'\0');
    for (std::size_t i = 0; i < count; ++i) {
        units[i] = static_cast<char16_t>(Le16(&data[first + 2 * i]));
    }
    return TStringField{Utf16ToUtf8(units), first + count * 2};
}

} // namespace vexa
