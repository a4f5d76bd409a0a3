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
        // The frame as far as it was stored: k bytes, or the whole buffer when it overran.
        const TByteReader frame(std::span<const std::uint8_t>(out).first(std::min(k, out.size())));
        const auto length = frame.LeAt<std::uint32_t>(12);
        if (!length) {
            continue; // shorter than a header, no length field to read: not a frame
        }
        if (*length >= FrameLengthLimit) {
            break;
        }
        // k equal to length + 18 also means the whole frame was stored (k <= capacity).
        if (k != *length + FrameHeaderSize + FrameChecksumSize) {
            continue;
        }
        const std::size_t crcAt = FrameHeaderSize + *length;
        const auto content = frame.BytesAt(0, crcAt);
        const auto checksum = frame.LeAt<std::uint16_t>(crcAt);
        if (!content || !checksum || CRC16(*content) != *checksum) {
            continue;
        }
        const auto address = frame.BytesAt<4>(4);
        result.Valid = true;
        result.Command = frame.LeAt<std::uint16_t>(8).value_or(0);
        result.Parameter = frame.LeAt<std::uint16_t>(10).value_or(0);
        result.Length = *length;
        result.Address = address ? AddressText(*address) : std::string();
        result.Data.assign(content->begin() + FrameHeaderSize, content->end());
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

std::string ReadWireText(TByteReader& reader) {
    const std::size_t count = reader.ReadU8();
    const auto units = reader.ReadBytes(2 * count);
    if (!reader.Ok()) {
        return {};
    }
    const TByteReader unitReader(units);
    std::u16string text(count, u'\0');
    for (std::size_t i = 0; i < count; ++i) {
        text[i] = static_cast<char16_t>(unitReader.LeAt<std::uint16_t>(2 * i).value_or(0));
    }
    return Utf16ToUtf8(text);
}

std::optional<TStringField> ReadStringField(std::span<const std::uint8_t> data,
                                            std::size_t position) {
    TByteReader reader(data, position);
    std::string text = ReadWireText(reader);
    if (!reader.Ok()) {
        return std::nullopt;
    }
    return TStringField{std::move(text), reader.Position()};
}

} // namespace vexa
