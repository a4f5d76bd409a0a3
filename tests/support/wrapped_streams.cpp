// Long gateway streams behind tests/support/wrapped_streams.h. Parsers check every length
// before they read and never skip a byte they do not understand.
#include "tests/support/wrapped_streams.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vexa::test_support {
namespace {

// The five leading bytes of every type-31 frame; UnwrapType31Stream compares the start of each
// frame with them before it reads the 01 byte and the length that follow.
constexpr std::array<std::uint8_t, 5> LineMark = {0xC8, 0xCA, 0xCB, 0xCC, 0xCD};

// True for the three bytes a type-21 frame cannot carry as they are. UnwrapType21Stream also uses
// it on the byte after an escape, once that byte is xored with 0x20.
bool IsFrameEscaped(std::uint8_t b) {
    return b == 0xC0 || b == 0xC1 || b == 0xC3;
}

// The lengths of a type-21 header go unescaped, and the server's reader takes 0xC0, 0xC1 or
// 0xC3 anywhere in a frame for a delimiter or an escape. Which of the two is right for such a
// header is open; these streams test the relay around the frames, so they carry none.
bool HeaderIsPlain(std::span<const std::uint8_t> data) {
    // Each such byte takes two bytes in the frame, so this count is added to the frame's size
    // below.
    const auto escaped =
        static_cast<std::size_t>(std::count_if(data.begin(), data.end(), IsFrameEscaped));
    // Six header bytes plus the closing 0xC1 make the 7. For example, three data bytes with one
    // 0xC1 among them give 7 + 3 + 1 = 11, so the header is 00 03 00 0B and the function returns
    // true.
    const std::size_t total = 7 + data.size() + escaped;
    const std::uint8_t header[] = {
        static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size()),
        static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
    return std::none_of(std::begin(header), std::end(header), IsFrameEscaped);
}

} // namespace

TBytes PatternBytes(std::size_t size, std::uint32_t seed) {
    TBytes out(size);
    // A zero state would stay zero through every xorshift step, so seed 0 is replaced by a fixed
    // nonzero value.
    std::uint32_t state = seed == 0 ? 0x9E3779B9u : seed;
    // Four bytes a step: tests build megabytes of it, under ThreadSanitizer too.
    for (std::size_t at = 0; at < size; at += 4) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Whole steps copy the four state bytes; a size that is not a multiple of four ends with a
        // partial step.
        if (size - at >= 4) {
            std::memcpy(out.data() + at, &state, 4);
        } else {
            // The tail takes the state's low byte first: with size 6, out[4] gets bits 0-7 and
            // out[5] bits 8-15 of the state after the second step.
            for (std::size_t i = at; i < size; ++i) {
                out[i] = static_cast<std::uint8_t>(state >> (8 * (i - at)));
            }
        }
    }
    return out;
}

TBytes GatewayFramedStream(int type, std::uint32_t idd, std::span<const std::uint8_t> data,
                           std::size_t piece) {
    // Only these types are cut into pieces; types 1-10 are handled first and stuffed as one whole.
    const bool framed = (type >= 11 && type <= 21) || type == 31;
    if (type >= 1 && type <= 10) {
        return StuffType1(data);
    }
    // A piece of 0 would make the modulus below divide by zero, so it falls back to the unchanged
    // bytes like any unframed type.
    if (!framed || piece == 0) {
        return TBytes(data.begin(), data.end());
    }
    TBytes out;
    // Space for the data, an eighth more and 64 bytes, for the headers and escapes the frames add.
    out.reserve(data.size() + data.size() / 8 + 64);
    for (std::size_t k = 0; !data.empty(); ++k) {
        // Piece sizes vary with k and never exceed the bytes left. With piece 100, k = 0 gives 1 +
        // 13 % 100 = 14 and k = 1 gives 1 + 7932 % 100 = 33. Every piece holds at least one byte,
        // so the loop ends.
        std::size_t n = std::min(data.size(), 1 + (k * 7919 + 13) % piece);
        // Shrinking always stops by n = 1: one data byte gives a length of 00 01 and a total of 8
        // or 9, and none of those bytes is 0xC0, 0xC1 or 0xC3.
        while (type == 21 && n > 1 && !HeaderIsPlain(data.first(n))) {
            --n;
        }
        // Each piece is framed on its own with the same idd, and the frames are appended in order.
        const TBytes framedPiece = GatewayFraming(type, idd, data.first(n));
        out.insert(out.end(), framedPiece.begin(), framedPiece.end());
        data = data.subspan(n);
    }
    return out;
}

std::optional<TBytes> UnstuffStream(std::span<const std::uint8_t> stream) {
    TBytes out;
    out.reserve(stream.size());
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const std::uint8_t b = stream[i];
        // 0xFE may appear only escaped; a bare one rejects the whole stream.
        if (b == 0xFE) {
            return std::nullopt;
        }
        if (b != 0xFD) {
            out.push_back(b);
            continue;
        }
        // An 0xFD as the last byte starts an escape with nothing after it.
        if (i + 1 == stream.size()) {
            return std::nullopt;
        }
        const std::uint8_t next = stream[++i];
        if (next != 0xED && next != 0xEE) {
            return std::nullopt;
        }
        // FD ED decodes to 0xFD and FD EE to 0xFE; every other byte passes through as it is.
        out.push_back(next == 0xED ? 0xFD : 0xFE);
    }
    return out;
}

std::optional<std::vector<TAmpPacket>> SplitAmpStream(std::span<const std::uint8_t> stream) {
    std::vector<TAmpPacket> packets;
    std::size_t at = 0;
    while (at < stream.size()) {
        // Each parse starts where the previous packet ended, so a byte between packets has to
        // begin a valid packet or the whole split fails.
        auto packet = ParseAmpPacket(stream.subspan(at));
        // A packet that parses but has a wrong checksum fails the split just as one that does not
        // parse.
        if (!packet || !packet->CrcOk) {
            return std::nullopt;
        }
        at += packet->Size;
        packets.push_back(std::move(*packet));
    }
    return packets;
}

std::optional<TBytes> UnwrapAmpStream(std::span<const std::uint8_t> stream, std::uint32_t number,
                                      std::uint8_t command) {
    // An empty stream splits into no packets and yields empty data.
    const auto packets = SplitAmpStream(stream);
    if (!packets) {
        return std::nullopt;
    }
    TBytes out;
    out.reserve(stream.size());
    for (const TAmpPacket& packet : *packets) {
        // Every packet must carry the given number and command; one packet that differs rejects
        // the whole stream.
        if (packet.Number != number || packet.Command != command) {
            return std::nullopt;
        }
        out.insert(out.end(), packet.Data.begin(), packet.Data.end());
    }
    return out;
}

std::optional<TBytes> UnwrapType21Stream(std::span<const std::uint8_t> stream) {
    constexpr std::size_t Header = 6; // C0 00 nH nL TH TL
    TBytes out;
    out.reserve(stream.size());
    std::size_t at = 0;
    while (at < stream.size()) {
        // Seven bytes are the least a frame can take: the six header bytes and the closing 0xC1.
        if (stream.size() - at < Header + 1 || stream[at] != 0xC0 || stream[at + 1] != 0x00) {
            return std::nullopt;
        }
        const std::size_t length = Be16(stream, at + 2);
        const std::size_t total = Be16(stream, at + 4);
        // Marks where this frame's data starts in out, so its length is checked alone and not
        // together with earlier frames.
        const std::size_t dataStart = out.size();
        std::size_t i = at + Header;
        for (;; ++i) {
            if (i >= stream.size() || stream[i] == 0xC0) {
                return std::nullopt; // cut, or a frame opened inside this one
            }
            if (stream[i] == 0xC1) {
                break;
            }
            if (stream[i] != 0xC3) {
                out.push_back(stream[i]);
                continue;
            }
            // Only C3 E0, C3 E1 and C3 E3 are valid escapes; the xor turns them back into C0, C1
            // and C3.
            if (i + 1 >= stream.size() || !IsFrameEscaped(stream[i + 1] ^ 0x20)) {
                return std::nullopt;
            }
            out.push_back(static_cast<std::uint8_t>(stream[++i] ^ 0x20));
        }
        // Counts from the opening 0xC0 through the 0xC1. Data 41 C1 is sent as 41 C3 E1, so the
        // frame is 10 bytes, with n = 2 and T = 10.
        const std::size_t frameSize = i + 1 - at;
        if (out.size() - dataStart != length || frameSize != total) {
            return std::nullopt;
        }
        at = i + 1;
    }
    return out;
}

std::optional<TBytes> UnwrapType31Stream(std::span<const std::uint8_t> stream) {
    constexpr std::size_t Header = 8; // mark, 01, nH nL
    TBytes out;
    out.reserve(stream.size());
    std::size_t at = 0;
    while (at < stream.size()) {
        // Eight header bytes plus the closing 0D 0A, which even a frame with no data needs.
        if (stream.size() - at < Header + 2 ||
            !std::equal(LineMark.begin(), LineMark.end(), stream.begin() + at) ||
            stream[at + 5] != 0x01) {
            return std::nullopt;
        }
        const std::size_t length = Be16(stream, at + 6);
        const std::size_t end = at + Header + length;
        // The size is checked before end and end + 1 are read; a frame with length 3 takes 8 + 3 +
        // 2 = 13 bytes.
        if (stream.size() < end + 2 || stream[end] != 0x0D || stream[end + 1] != 0x0A) {
            return std::nullopt;
        }
        out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(at + Header),
                   stream.begin() + static_cast<std::ptrdiff_t>(end));
        at = end + 2;
    }
    return out;
}

std::optional<TBytes> UnwrapServerStream(int type, std::uint32_t number, std::uint8_t command,
                                         std::span<const std::uint8_t> stream) {
    // number and command matter only for types 11-20; the type-21 and type-31 parsers are called
    // without them.
    if (type >= 1 && type <= 10) {
        return UnstuffStream(stream);
    }
    if (type >= 11 && type <= 20) {
        return UnwrapAmpStream(stream, number, command);
    }
    if (type == 21) {
        return UnwrapType21Stream(stream);
    }
    if (type == 31) {
        return UnwrapType31Stream(stream);
    }
    // Any other type, zero and negative values included, comes back as a copy of the stream.
    return TBytes(stream.begin(), stream.end());
}

} // namespace vexa::test_support
