// Gateway-side framing removal: one block read from a gateway becomes the data items passed
// to its clients, plus the service packets and echo the relay must act on. Pure functions
// over the block; they never send, never touch the tables and never read past the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexa {

// An item never holds more than this; a longer run of bytes is passed as several items in
// order, so that nothing is lost.
inline constexpr std::size_t MaxItemSize = 8193;
// A '$' packet with this many data bytes or more is not decoded (its bytes pass as data).
inline constexpr std::size_t MaxGatewayPacketData = 1050;

// One item's place in TSplitResult::Bytes.
struct TDataItem {
    std::uint32_t Offset = 0;
    std::uint32_t Size = 0;
    // The packet's channel byte minus 1 for '$' packet data (so -1 for channel byte 0), else 0.
    int Channel = 0;
};

struct TServicePacket {
    std::uint8_t Channel = 0; // the packet's channel byte N, as received
    std::vector<std::uint8_t> Data;
};

struct TSplitInput {
    int Ver = 0;
    std::int64_t IDD = 0;
    bool Transparent = false;
    bool Option = false;
    // No bytes follow (the connection ended): nothing is held, an unfinished frame is taken
    // as the end of the block leaves it.
    bool EndOfStream = false;
    // Whether anyone takes the items one by one (the plug-ins, a terminal showing data only).
    // Without them only Bytes is filled: what the clients get is the same, and a gateway
    // chatting byte by byte costs no bookkeeping per byte.
    bool WantItems = true;
};

// A block of many small items (a flood of '$' bytes, a type-31 gateway chatting outside its
// frames) must cost no allocation per item: the items' bytes are joined in one buffer, in
// order, which is also exactly what every client is sent.
struct TSplitResult {
    std::vector<std::uint8_t> Bytes; // every item's bytes, joined in order
    std::vector<TDataItem> Items;    // in order; empty items are never included; none unless wanted
    bool ItemsMade = true;           // the input's WantItems
    std::span<const std::uint8_t> Data(const TDataItem& item) const {
        return std::span<const std::uint8_t>(Bytes).subspan(item.Offset, item.Size);
    }
    std::optional<std::uint32_t> PacketType; // the slot's new PacketType, when the block sets one
    // To evaluate with EvaluateServicePacket: the last packet (types 11-20), or every own
    // packet in transparent mode.
    std::vector<TServicePacket> ServicePackets;
    bool ServiceTransparentOnly = false; // transparent mode: only the first and last cases apply
    // A type-21 status frame (first byte 0xC6): the whole block with byte 4 set to 1, to be
    // sent back to the gateway. Empty when there is nothing to send back.
    std::vector<std::uint8_t> Echo;
    // The last Held bytes of the block begin a packet or frame that the next bytes of the
    // stream may complete (a read cuts a TCP stream anywhere): they are not split yet, and the
    // caller puts them in front of the next block of the same connection.
    std::size_t Held = 0;
};

// The most bytes a split holds back: a whole frame of the longest kind (a type-31 frame with
// a 16-bit length). A longer unfinished frame is split as the block ends.
inline constexpr std::size_t MaxHeldBytes = 65535 + 8 + 2;

// Splits one block received from a gateway by the slot's type code.
// Accepts any bytes and any length. Guarantees: no item is empty or longer than MaxItemSize;
// items are in block order; bytes the framing rules pass as data are all passed, unchanged;
// for types 91/92, type 31 with Option, and transparent slots the items, joined, are the
// block. Bytes of a broken frame are dropped only where the framing says so (types 1-4 blocks
// holding an end byte, types 21 and 31 framing bytes and dropped frames). The bytes held at
// the end (Held) are the only ones not looked at; they are never more than MaxHeldBytes and
// never held in transparent mode or for types whose blocks pass whole.
// The second form fills a result kept by the caller, so that its buffers are reused from
// block to block.
TSplitResult SplitGatewayBlock(const TSplitInput& input, std::span<const std::uint8_t> block);
void SplitGatewayBlock(const TSplitInput& input, std::span<const std::uint8_t> block,
                       TSplitResult& result);

struct TServiceEffect {
    std::optional<std::uint8_t> RSSI;
    std::optional<std::int32_t> Temperature;
    std::optional<std::int32_t> TimeOutSec; // the caller also moves TimeOut to now + this
    bool TimeReply = false;                 // answer with a time reply (BuildTimeReply)
};

// What one service packet changes on its slot, for a gateway of type code ver.
// transparentOnly limits it to the signal/time-request case and the time-request channel.
TServiceEffect EvaluateServicePacket(int ver, const TServicePacket& packet, bool transparentOnly);

// A time reply from the relay carries the number the gateway itself uses in its packets,
// PacketNumberOfIdd(ver, IDD) (type 18 included: the decimal reading), and this command
// byte: 0x05 for type 18, 0x20 for every other type.
std::uint8_t TimeReplyCommand(int ver);

} // namespace vexa
