// Gateway framing removal by type code. Every read goes through an index checked against the
// block size first; a frame or packet that does not fit is never decoded past the block.
#include "server/relay/gateway_splitter.h"

#include "common/byte_reader.h"
#include "common/byte_scan.h"
#include "common/gateway_packets.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vexa {
namespace {

constexpr std::uint8_t MaxGatewayChannel = 5;

constexpr std::uint8_t StuffEnd = 0xFE;

constexpr std::uint8_t FrameStart = 0xC0;
constexpr std::uint8_t FrameEnd = 0xC1;
constexpr std::uint8_t FrameEscape = 0xC3;
constexpr std::uint8_t StatusFrame = 0xC6;

constexpr std::array<std::uint8_t, 5> LineFrameMark = {0xC8, 0xCA, 0xCB, 0xCC, 0xCD};
constexpr std::size_t LineFrameHeader = 8; // mark, type byte, 16-bit length

bool IsPacketType(int ver) {
    return ver >= 11 && ver <= 20;
}

// The '$' packet starting at `at`, when it names this gateway (after the type's number
// conversion), has a channel of at most 5, fewer than 1051 data bytes, fits in the block and
// its CRC is right.
// `at` is inside the block.
std::optional<TDollarPacket> ReadOwnPacket(const TSplitInput& input,
                                           std::span<const std::uint8_t> block, std::size_t at) {
    // Header first: a block full of '$' bytes must not cost a CRC over 1 KB at each of them.
    const TByteReader bytes(block);
    if (!bytes.Has(at, PacketOverhead) || bytes.U8At(at) != DollarMarker ||
        bytes.U8At(at + 5) > MaxGatewayChannel) {
        return std::nullopt;
    }
    const auto number = bytes.BeAt<std::uint32_t>(at + 1);
    if (!number || IddOfPacketNumber(input.Ver, *number) != input.IDD) {
        return std::nullopt;
    }
    return ParseDollarPacket(block.subspan(at), MaxGatewayPacketData + 1);
}

// The bytes from `at` to the end of the block are the start of an own '$' packet that is
// longer than what the block holds: as far as the header is there it is right, and the
// packet it announces would end beyond the block.
bool StartsOwnPacket(const TSplitInput& input, std::span<const std::uint8_t> block,
                     std::size_t at) {
    // Each field counts only when the block holds it; what is missing is still to come. The
    // channel goes first: it is cheap, and it ends the test for most '$' bytes in text.
    const TByteReader bytes(block);
    if (bytes.U8At(at) != DollarMarker) {
        return false;
    }
    if (const auto channel = bytes.U8At(at + 5); channel && *channel > MaxGatewayChannel) {
        return false;
    }
    if (const auto number = bytes.BeAt<std::uint32_t>(at + 1);
        number && IddOfPacketNumber(input.Ver, *number) != input.IDD) {
        return false;
    }
    if (const auto length = bytes.BeAt<std::uint16_t>(at + 6)) {
        return *length <= MaxGatewayPacketData && !bytes.Has(at, PacketOverhead + *length);
    }
    return true;
}

// Makes items of one channel of the bytes from `start` to the end of result.Bytes,
// MaxItemSize at a time; nothing for no bytes.
void CloseItems(TSplitResult& result, std::size_t start, int channel) {
    if (!result.ItemsMade) {
        return;
    }
    const std::size_t end = result.Bytes.size();
    while (start < end) {
        const std::size_t n = std::min(end - start, MaxItemSize);
        result.Items.push_back(
            TDataItem{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(n), channel});
        start += n;
    }
}

// Appends bytes (never result.Bytes' own) as items of one channel.
void AppendItems(TSplitResult& result, std::span<const std::uint8_t> bytes, int channel) {
    const std::size_t start = result.Bytes.size();
    result.Bytes.insert(result.Bytes.end(), bytes.begin(), bytes.end());
    CloseItems(result, start, channel);
}

// Types 1-4. An unescaped end byte marks a message for the server only: no item at all.
// A 0xFD that is the last byte of the block waits for the byte it escapes. Decoding writes
// straight into the result, whose buffer is kept from block to block.
void SplitStuffed(std::span<const std::uint8_t> block, bool final, TSplitResult& result) {
    const std::size_t start = result.Bytes.size();
    result.Bytes.resize(start + block.size()); // never longer than the block
    std::uint8_t* const first = result.Bytes.data() + start;
    std::uint8_t* out = first;
    std::size_t i = 0;
    while (i < block.size()) {
        // Data dense with escapes has short runs between them, copied byte by byte; a long
        // run goes to the word scan and one copy.
        std::size_t j = i;
        for (const std::size_t shortEnd = std::min(block.size(), i + 16);
             j < shortEnd && block[j] < 0xFD; ++j) {
            *out++ = block[j];
        }
        if (j < block.size() && block[j] < 0xFD) {
            const std::size_t k = FindStuffingByte(block, j);
            std::memcpy(out, block.data() + j, k - j);
            out += k - j;
            j = k;
        }
        if (j == block.size()) {
            break;
        }
        const std::uint8_t b = block[j];
        if (b == 0xFF) { // plain data
            *out++ = b;
            i = j + 1;
            continue;
        }
        if (b == StuffEnd) {
            result.Bytes.resize(start);
            return;
        }
        // Here b is the escape 0xFD.
        if (j + 1 == block.size()) {
            if (final) {
                *out++ = b; // nothing left to escape: it passes as itself
            } else {
                result.Held = 1; // the escape's second byte is still on its way
            }
            break;
        }
        const std::uint8_t next = block[j + 1];
        *out++ = next == 0xED ? 0xFD : next == 0xEE ? 0xFE : next;
        i = j + 2;
    }
    result.Bytes.resize(start + static_cast<std::size_t>(out - first));
    CloseItems(result, start, 0);
}

// Types 11-20 outside transparent mode. Plain bytes keep their order; a run of them ends at
// every '$' and at every valid packet, so the bytes after a packet start a new item.
void SplitPackets(const TSplitInput& input, std::span<const std::uint8_t> block,
                  TSplitResult& result) {
    std::size_t runStart = result.Bytes.size();
    const auto flushRun = [&] {
        CloseItems(result, runStart, 0);
        runStart = result.Bytes.size();
    };
    std::optional<TDollarPacket> last;
    std::size_t i = 0;
    while (i < block.size()) {
        if (block[i] != DollarMarker) {
            // Plain bytes up to the next '$' join the run at once.
            const auto from = block.begin() + static_cast<std::ptrdiff_t>(i);
            const auto to = std::find(from, block.end(), DollarMarker);
            result.Bytes.insert(result.Bytes.end(), from, to);
            i += static_cast<std::size_t>(to - from);
            continue;
        }
        flushRun();
        if (const auto packet = ReadOwnPacket(input, block, i)) {
            AppendItems(result, packet->Data, int{packet->Channel} - 1);
            runStart = result.Bytes.size();
            last = packet;
            i += packet->Size;
            continue;
        }
        if (!input.EndOfStream && StartsOwnPacket(input, block, i)) {
            result.Held = block.size() - i;
            break;
        }
        result.Bytes.push_back(block[i]);
        ++i;
    }
    flushRun();
    if (last) {
        result.PacketType = last->Channel;
        result.ServicePackets.push_back(
            TServicePacket{last->Channel, {last->Data.begin(), last->Data.end()}});
    }
}

// Transparent types 11-20: the block passes whole; own packets are only looked at.
void ScanOwnPackets(const TSplitInput& input, std::span<const std::uint8_t> block,
                    TSplitResult& result) {
    std::size_t i = 0;
    while (i < block.size()) {
        if (const auto packet = ReadOwnPacket(input, block, i)) {
            result.ServicePackets.push_back(
                TServicePacket{packet->Channel, {packet->Data.begin(), packet->Data.end()}});
            i += packet->Size;
        } else {
            ++i;
        }
    }
    result.ServiceTransparentOnly = true;
}

// One complete type-21 frame (unescaped, without its delimiters). Returns true when the rest
// of the block must not be examined.
bool TakeDelimitedFrame(std::span<const std::uint8_t> block, std::span<const std::uint8_t> frame,
                        TSplitResult& result) {
    if (frame.empty()) {
        return false; // back-to-back delimiters carry nothing
    }
    if (frame[0] == StatusFrame) {
        result.Echo.assign(block.begin(), block.end());
        // A block too short to have byte 4 is sent back as it came.
        if (result.Echo.size() > 4) {
            result.Echo[4] = 1;
        }
        result.PacketType = 3;
        return true;
    }
    result.PacketType = 1;
    if (const auto length = TByteReader(frame).BeAt<std::uint16_t>(1); frame[0] == 0x00 && length) {
        // A length that claims more than the frame holds yields the bytes the frame has.
        if (frame.size() > 5) {
            AppendItems(result, frame.subspan(5, std::min<std::size_t>(*length, frame.size() - 5)),
                        0);
        }
    }
    return false;
}

// Type 21. Bytes outside frames are not data. A frame broken by a bad escape is dropped up to
// its end byte; a raw 0xC0 always starts a new frame, dropping one still open.
void SplitDelimited(std::span<const std::uint8_t> block, bool final, TSplitResult& result) {
    std::vector<std::uint8_t> frame;
    bool inFrame = false;
    bool dropped = false;
    bool cut = false; // the block ends inside an escape
    std::size_t frameStart = 0;
    for (std::size_t i = 0; i < block.size(); ++i) {
        const std::uint8_t b = block[i];
        if (b == FrameStart) {
            inFrame = true;
            dropped = false;
            frameStart = i;
            frame.clear();
            continue;
        }
        if (!inFrame) {
            continue;
        }
        if (b == FrameEnd) {
            inFrame = false;
            if (!dropped && TakeDelimitedFrame(block, frame, result)) {
                return;
            }
            continue;
        }
        if (dropped) {
            continue;
        }
        if (b == FrameEscape) {
            // An escape cut by the end of the block, or followed by a delimiter, cannot be
            // decoded; the delimiter is left to start or end a frame.
            if (i + 1 >= block.size()) {
                cut = true;
                continue;
            }
            if (block[i + 1] == FrameStart || block[i + 1] == FrameEnd) {
                dropped = true;
                continue;
            }
            const std::uint8_t x = block[++i] ^ 0x20;
            if (x != FrameStart && x != FrameEnd && x != FrameEscape) {
                dropped = true;
                continue;
            }
            frame.push_back(x);
            continue;
        }
        frame.push_back(b);
    }
    // An open frame waits for the rest of the stream; one too long to wait for is ended by
    // the end of the block (and one cut inside an escape cannot be decoded then).
    if (inFrame && !dropped) {
        if (!final && block.size() - frameStart <= MaxHeldBytes) {
            result.Held = block.size() - frameStart;
        } else if (!cut) {
            TakeDelimitedFrame(block, frame, result);
        }
    }
}

// The length of the line frame whole at `at`, or nothing when there is none.
std::optional<std::size_t> LineFrameAt(std::span<const std::uint8_t> block, std::size_t at) {
    const TByteReader bytes(block);
    const auto mark = bytes.BytesAt<LineFrameMark.size()>(at);
    if (!mark || !std::equal(LineFrameMark.begin(), LineFrameMark.end(), mark->begin())) {
        return std::nullopt;
    }
    const auto length = bytes.BeAt<std::uint16_t>(at + 6);
    if (!length || !bytes.Has(at + LineFrameHeader, *length)) {
        return std::nullopt;
    }
    return *length;
}

// The bytes from `at` to the end begin a line frame that the block does not hold whole: the
// mark as far as it goes, and when the header is there, a length beyond the block.
bool StartsLineFrame(std::span<const std::uint8_t> block, std::size_t at) {
    const std::size_t left = block.size() - at;
    const std::size_t mark = std::min(left, LineFrameMark.size());
    if (!std::equal(LineFrameMark.begin(),
                    LineFrameMark.begin() + static_cast<std::ptrdiff_t>(mark),
                    block.begin() + static_cast<std::ptrdiff_t>(at))) {
        return false;
    }
    const auto length = TByteReader(block).BeAt<std::uint16_t>(at + 6);
    return !length || left - LineFrameHeader < *length;
}

bool IsLineEndAt(std::span<const std::uint8_t> block, std::size_t at) {
    return at + 1 < block.size() && block[at] == 0x0D && block[at + 1] == 0x0A;
}

// Type 31 without Option. A frame's closing CR LF is framing: it is skipped before the next
// frame, and at the end of the block it waits to see what follows. Any other byte is an item
// of its own.
void SplitLineFrames(std::span<const std::uint8_t> block, bool final, TSplitResult& result) {
    std::size_t i = 0;
    while (i < block.size()) {
        // A byte that can neither begin a frame nor a line end is an item of its own, however
        // many follow: a gateway chatting outside its frames costs one pass over its bytes.
        if (block[i] != 0x0D && block[i] != LineFrameMark[0]) {
            std::size_t j = i + 1;
            while (j < block.size() && block[j] != 0x0D && block[j] != LineFrameMark[0]) {
                ++j;
            }
            const std::size_t start = result.Bytes.size();
            result.Bytes.insert(result.Bytes.end(), block.begin() + static_cast<std::ptrdiff_t>(i),
                                block.begin() + static_cast<std::ptrdiff_t>(j));
            if (!result.ItemsMade) {
                i = j;
                continue;
            }
            const std::size_t firstItem = result.Items.size();
            result.Items.resize(firstItem + (j - i));
            TDataItem* item = result.Items.data() + firstItem;
            for (std::size_t k = start; k < result.Bytes.size(); ++k) {
                *item++ = TDataItem{static_cast<std::uint32_t>(k), 1, 0};
            }
            i = j;
            continue;
        }
        if (IsLineEndAt(block, i)) {
            // Whether it closes a frame or is data depends on what follows it.
            if (i + 2 == block.size()) {
                result.Held = final ? 0 : 2;
                return;
            }
            if (LineFrameAt(block, i + 2)) {
                i += 2;
                continue;
            }
            if (!final && StartsLineFrame(block, i + 2)) {
                // The next frame is cut by the read: its line end waits with it.
                result.Held = block.size() - i;
                return;
            }
        }
        if (const auto length = LineFrameAt(block, i)) {
            if (block[i + 5] == 1) {
                AppendItems(result, block.subspan(i + LineFrameHeader, *length), 0);
            }
            i += LineFrameHeader + *length;
            continue;
        }
        // A frame, or the line end of one, that goes on in the next bytes of the stream.
        if (!final && (StartsLineFrame(block, i) || (i + 1 == block.size() && block[i] == 0x0D))) {
            result.Held = block.size() - i;
            return;
        }
        AppendItems(result, block.subspan(i, 1), 0);
        ++i;
    }
}

} // namespace

void SplitGatewayBlock(const TSplitInput& input, std::span<const std::uint8_t> block,
                       TSplitResult& result) {
    result.Bytes.clear();
    result.Items.clear();
    result.ItemsMade = input.WantItems;
    result.PacketType.reset();
    result.ServicePackets.clear();
    result.ServiceTransparentOnly = false;
    result.Echo.clear();
    result.Held = 0;
    if (input.Transparent) {
        AppendItems(result, block, 0);
        if (IsPacketType(input.Ver)) {
            ScanOwnPackets(input, block, result);
        }
        return;
    }
    if (input.Ver >= 1 && input.Ver <= 4) {
        SplitStuffed(block, input.EndOfStream, result);
    } else if (IsPacketType(input.Ver)) {
        SplitPackets(input, block, result);
    } else if (input.Ver == 21) {
        SplitDelimited(block, input.EndOfStream, result);
    } else if (input.Ver == 31) {
        if (input.Option) {
            AppendItems(result, block, 0);
        } else {
            SplitLineFrames(block, input.EndOfStream, result);
        }
    } else if (input.Ver == 91 || input.Ver == 92) {
        AppendItems(result, block, 0);
    }
}

TSplitResult SplitGatewayBlock(const TSplitInput& input, std::span<const std::uint8_t> block) {
    TSplitResult result;
    SplitGatewayBlock(input, block, result);
    return result;
}

TServiceEffect EvaluateServicePacket(int ver, const TServicePacket& packet, bool transparentOnly) {
    TServiceEffect effect;
    const std::vector<std::uint8_t>& d = packet.Data;
    if (packet.Channel == 3 && d.size() == 2 && (ver == 15 || ver == 19)) {
        effect.RSSI = d[1];
        effect.TimeReply = (d[0] & 0x10) != 0;
    } else if (packet.Channel == 3 && d.size() == 4 && (ver == 11 || ver == 12) &&
               !transparentOnly) {
        effect.RSSI = d[3];
        // trunc((14300 - raw) / 43 + 25) in exact integer form: C++ division truncates
        // toward zero as the rule does, also for negative temperatures.
        const std::int32_t raw = d[1] * 255 + d[2];
        effect.Temperature = (14300 - raw + 25 * 43) / 43;
        if (ver == 12) {
            effect.TimeOutSec = std::max<std::int32_t>(d[0] * 240, 240);
        }
    } else if (packet.Channel == 5 && (ver == 14 || ver == 16 || ver == 18)) {
        effect.TimeReply = true;
    }
    return effect;
}

std::uint8_t TimeReplyCommand(int ver) {
    return ver == 18 ? 0x05 : 0x20;
}

} // namespace vexa
