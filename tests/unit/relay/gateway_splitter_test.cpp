// Splitting of gateway blocks into client items by type code, and the effects of service
// packets. Byte-exact vectors; the CRCs of the literal packets were computed independently.
#include "common/gateway_packets.h"
#include "server/relay/gateway_splitter.h"
#include "tests/support/bytes.h"
#include "tests/unit/relay/split_items.h"

#include <gtest/gtest.h>
#include <string>

namespace vexa {
namespace {

using test::ItemData;
using test::Joined;
using namespace test_support;

// Every split uses this IDD. Decimal types match packets against the IDD's hex digits read as a
// decimal number, which is DecimalNumber; PacketNumberOfIdd(15, 0x42) == 42 follows the same
// reading. Raw types (13, 14, 16, 19) match against the value itself.
constexpr std::int64_t Idd = 0x12345678;
// A type 11 packet carrying DecimalNumber + 1, or the raw Idd, is foreign. It passes as plain
// bytes, as InvalidPacketsPassAsPlainBytes shows.
constexpr std::uint32_t DecimalNumber = 12345678; // 0x00BC614E, what type 11 puts on the wire

// The end-of-stream flag and the items flag keep the defaults of TSplitInput here. So a packet cut
// at the end of a block is held rather than passed, unlike the `final` lambda in
// AtTheEndOfTheStreamNothingIsHeld.
TSplitResult Split(int ver, const TBytes& block, bool transparent = false, bool option = false) {
    return SplitGatewayBlock(TSplitInput{ver, Idd, transparent, option}, block);
}

// PacketDataIsOneItem checks that this reproduces the literal Type11Packet byte for byte. Later
// tests can therefore build valid packets, with correct CRCs, through it.
TBytes Dollar(std::uint32_t number, std::uint8_t channel, const TBytes& data) {
    return BuildDollarPacket(number, channel, data);
}

// '$', number 12345678, channel 1, length 10, "0123456789", CRC 0xF014.
const TBytes Type11Packet = Concat({TBytes{0x24, 0x00, 0xBC, 0x61, 0x4E, 0x01, 0x00, 0x0A},
                                    BytesOf("0123456789"), TBytes{0xF0, 0x14}});

// The item carries only the ten data bytes, without header or CRC. The wire channel 1 becomes item
// channel 0 and PacketType 1, so item channels are the wire channel minus one. The same packet is
// also the service candidate, and it keeps its wire channel there.
TEST(GatewaySplitter, PacketDataIsOneItem) {
    const TSplitResult result = Split(11, Type11Packet);
    ASSERT_EQ(result.Items.size(), 1u);
    EXPECT_EQ(ItemData(result, 0), BytesOf("0123456789"));
    EXPECT_EQ(result.Items[0].Channel, 0);
    EXPECT_EQ(result.PacketType, 1u);
    ASSERT_EQ(result.ServicePackets.size(), 1u);
    EXPECT_EQ(result.ServicePackets[0].Channel, 1);
    EXPECT_FALSE(result.ServiceTransparentOnly);
    EXPECT_TRUE(result.Echo.empty());
    EXPECT_EQ(Dollar(DecimalNumber, 1, BytesOf("0123456789")), Type11Packet);
}

// Under type 11 with the transparent flag, the whole block is one item: the leading "xx", both
// packets and the trailing "y". Unlike the non-transparent case, every own packet is still listed
// for the service side, not only the last. ServiceTransparentOnly marks that they were found this
// way.
TEST(GatewaySplitter, TransparentPassesWholePacketAndScansOwnPackets) {
    const TBytes block =
        Concat({BytesOf("xx"), Type11Packet, Dollar(DecimalNumber, 5, {}), BytesOf("y")});
    const TSplitResult result = Split(11, block, true);
    ASSERT_EQ(result.Items.size(), 1u);
    EXPECT_EQ(ItemData(result, 0), block);
    EXPECT_EQ(result.Items[0].Channel, 0);
    EXPECT_FALSE(result.PacketType.has_value());
    EXPECT_TRUE(result.ServiceTransparentOnly);
    ASSERT_EQ(result.ServicePackets.size(), 2u);
    EXPECT_EQ(result.ServicePackets[0].Channel, 1);
    EXPECT_EQ(result.ServicePackets[0].Data, BytesOf("0123456789"));
    EXPECT_EQ(result.ServicePackets[1].Channel, 5);
    EXPECT_TRUE(result.ServicePackets[1].Data.empty());

    // Every type code passes whole when transparent; only 11-20 look for packets.
    for (const int ver : {3, 21, 31, 81, 91, 0}) {
        // Types outside 11-20 give the same single whole item, but no service packets.
        const TSplitResult other = Split(ver, block, true);
        ASSERT_EQ(other.Items.size(), 1u) << ver;
        EXPECT_EQ(ItemData(other, 0), block) << ver;
        EXPECT_TRUE(other.ServicePackets.empty()) << ver;
    }
}

// A read cuts the stream anywhere: an own packet that the block holds only the start of waits
// for the next block, and is decoded once it is whole; a start that cannot be an own packet
// passes at once.
TEST(GatewaySplitter, PacketCutByTheReadWaitsForItsRest) {
    const TBytes lead = BytesOf("xy");
    // Type11Packet is 20 bytes: 8 header bytes, 10 data bytes and a 2-byte CRC. So cut runs from 1
    // to 19, and each time only "xy" passes while Held equals the cut. Every proper prefix of an
    // own packet waits.
    for (std::size_t cut = 1; cut < Type11Packet.size(); ++cut) {
        const TBytes first = Concat(
            {lead, TBytes(Type11Packet.begin(), Type11Packet.begin() + static_cast<long>(cut))});
        const TSplitResult head = Split(11, first);
        EXPECT_EQ(head.Held, cut) << cut;
        EXPECT_EQ(Joined(head), lead) << cut;
        // The held bytes are the last Held bytes of the block. They are put in front of the
        // packet's remaining bytes, as the next read would deliver them, and the tail split then
        // holds nothing and yields the data.
        const TBytes rest =
            Concat({TBytes(first.end() - static_cast<long>(head.Held), first.end()),
                    TBytes(Type11Packet.begin() + static_cast<long>(cut), Type11Packet.end())});
        const TSplitResult tail = Split(11, rest);
        EXPECT_EQ(tail.Held, 0u) << cut;
        ASSERT_EQ(tail.Items.size(), 1u) << cut;
        EXPECT_EQ(ItemData(tail, 0), BytesOf("0123456789")) << cut;
    }
    const TBytes foreign = Dollar(DecimalNumber + 1, 1, BytesOf("abc"));
    // The number already fails to match, so this prefix cannot become an own packet and nothing is
    // held, even though only the CRC's last byte is missing.
    EXPECT_EQ(Split(11, TBytes(foreign.begin(), foreign.end() - 1)).Held, 0u);
    const TBytes longHeader = TBytes{0x24, 0x00, 0xBC, 0x61, 0x4E, 0x01, 0x04, 0x1B};
    // Only the header is present, but its length field alone rules the packet out. So nothing
    // waits for the rest.
    EXPECT_EQ(Split(11, longHeader).Held, 0u) << "1051 data bytes can never be an own packet";
    EXPECT_EQ(Split(11, Type11Packet, true).Held, 0u) << "transparent blocks pass whole";
}

// When the connection ended, nothing waits any more: what a block leaves unfinished passes as
// the end of a block always passed it.
TEST(GatewaySplitter, AtTheEndOfTheStreamNothingIsHeld) {
    // The fifth TSplitInput field marks the last block of a connection. With it set, the type 11
    // cut packet below holds nothing, and each mode releases or drops what it would otherwise
    // keep.
    const auto final = [](int ver, const TBytes& block) {
        return SplitGatewayBlock(TSplitInput{ver, Idd, false, false, true}, block);
    };
    const TBytes cut(Type11Packet.begin(), Type11Packet.end() - 3);
    EXPECT_EQ(final(11, cut).Held, 0u);
    EXPECT_EQ(Joined(final(11, cut)), cut) << "a cut packet passes as plain bytes";
    // Mid-stream, StuffedStream holds this trailing 0xFD (Held 1). At the end it passes as data.
    EXPECT_EQ(Joined(final(3, TBytes{0x41, 0xFD})), (TBytes{0x41, 0xFD})) << "a lone escape passes";
    // Mid-stream, DelimitedFrames holds this same open type 21 frame (Held 8). At the end its data
    // "xy" is released.
    EXPECT_EQ(Joined(final(21, TBytes{0xC0, 0x00, 0x00, 0x02, 0, 0, 'x', 'y'})), BytesOf("xy"))
        << "the end ends an open frame";
    const TBytes partial = TBytes{0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01, 0x00, 0x05, 'a'};
    // The nine bytes of the cut line frame become nine one-byte items, as stray bytes do in
    // LineFrames.
    EXPECT_EQ(final(31, partial).Items.size(), partial.size()) << "byte by byte";
    // Mid-stream, a trailing CR LF is held (Held 2). At the end it yields no item at all.
    EXPECT_TRUE(final(31, TBytes{0x0D, 0x0A}).Items.empty()) << "a closing line end";
}

// Joined equals the whole block in every case, so none of these holds bytes back, not even the one
// whose length runs past the block. All of them reach the clients unchanged on channel 0.
TEST(GatewaySplitter, InvalidPacketsPassAsPlainBytes) {
    TBytes wrongCrc = Type11Packet;
    wrongCrc.back() ^= 1;
    TBytes truncated = Type11Packet;
    truncated.pop_back();
    // 1051 is one more than the largest data length still decoded, which is 1050 (see `longest`
    // below).
    const TBytes longData(1051, 0x41);
    const struct {
        const char* Name;
        TBytes Block;
    } cases[] = {
        {"wrong CRC", wrongCrc},
        {"foreign number", Dollar(DecimalNumber + 1, 1, BytesOf("abc"))},
        {"raw number on a decimal type", Dollar(0x12345678, 1, BytesOf("abc"))},
        {"channel above 5", Dollar(DecimalNumber, 6, BytesOf("abc"))},
        {"1051 data bytes", Dollar(DecimalNumber, 1, longData)},
        {"length past the block", TBytes{0x24, 0x00, 0xBC, 0x61, 0x4E, 0x01, 0xFF, 0xFF, 0, 0}},
    };
    for (const auto& c : cases) {
        const TSplitResult result = Split(11, c.Block);
        EXPECT_EQ(Joined(result), c.Block) << c.Name;
        ASSERT_FALSE(result.Items.empty()) << c.Name;
        // The '$' that opened the invalid packet is kept as the first byte of the first item, not
        // dropped.
        EXPECT_EQ(ItemData(result, 0).front(), 0x24) << c.Name;
        EXPECT_FALSE(result.PacketType.has_value()) << c.Name;
        EXPECT_TRUE(result.ServicePackets.empty()) << c.Name;
        for (const TDataItem& item : result.Items) {
            EXPECT_LE(item.Size, MaxItemSize) << c.Name;
            EXPECT_EQ(item.Channel, 0) << c.Name;
        }
    }
    // A packet with exactly 1050 data bytes is still decoded.
    const TSplitResult longest = Split(11, Dollar(DecimalNumber, 2, TBytes(1050, 0x41)));
    ASSERT_EQ(longest.Items.size(), 1u);
    EXPECT_EQ(ItemData(longest, 0).size(), 1050u);
    // Wire channel 2 maps to item channel 1, the same minus-one rule as in PacketDataIsOneItem.
    EXPECT_EQ(longest.Items[0].Channel, 1);
}

TEST(GatewaySplitter, PacketsAndPlainBytesKeepTheirOrder) {
    const TBytes block =
        Concat({BytesOf("AB"), Dollar(DecimalNumber, 2, BytesOf("xyz")), BytesOf("garbage$junk"),
                Dollar(DecimalNumber, 3, BytesOf("data")), BytesOf("tail")});
    // The plain run is cut where its '$' is: "garbage" and "$junk" come out as separate items.
    // Each packet's data keeps its place between the plain runs.
    const TSplitResult result = Split(11, block);
    const std::vector<std::pair<TBytes, int>> expected = {
        {BytesOf("AB"), 0},    {BytesOf("xyz"), 1},  {BytesOf("garbage"), 0},
        {BytesOf("$junk"), 0}, {BytesOf("data"), 2}, {BytesOf("tail"), 0},
    };
    ASSERT_EQ(result.Items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ItemData(result, i), expected[i].first) << i;
        EXPECT_EQ(result.Items[i].Channel, expected[i].second) << i;
    }
    // Only the last packet is a service packet candidate.
    EXPECT_EQ(result.PacketType, 3u);
    ASSERT_EQ(result.ServicePackets.size(), 1u);
    // PacketType 3 is the wire channel of that last packet; the data of the "xyz" packet is not
    // offered for service.
    EXPECT_EQ(result.ServicePackets[0].Data, BytesOf("data"));
}

TEST(GatewaySplitter, EmptyPacketsGiveNoItemButCount) {
    const TBytes block =
        Concat({Dollar(DecimalNumber, 1, BytesOf("a")), Dollar(DecimalNumber, 5, {})});
    // Type 14 is a raw-number type, so the raw Idd matches. The empty channel 5 packet gives no
    // item, yet it sets PacketType and is still a service packet.
    const TSplitResult result = Split(14, Dollar(0x12345678, 5, {}));
    EXPECT_TRUE(result.Items.empty());
    EXPECT_EQ(result.PacketType, 5u);
    ASSERT_EQ(result.ServicePackets.size(), 1u);

    // Here the 'a' packet gives the only item. The empty packet after it still decides PacketType,
    // because it is the last packet.
    const TSplitResult two = Split(18, block);
    ASSERT_EQ(two.Items.size(), 1u);
    EXPECT_EQ(two.PacketType, 5u);
    // Channel byte 0 is accepted (N <= 5) and reported as channel -1.
    const TSplitResult zero = Split(11, Dollar(DecimalNumber, 0, BytesOf("z")));
    ASSERT_EQ(zero.Items.size(), 1u);
    // Wire channel 0 minus one gives -1, while PacketType keeps the wire value 0.
    EXPECT_EQ(zero.Items[0].Channel, -1);
    EXPECT_EQ(zero.PacketType, 0u);
}

TEST(GatewaySplitter, RawNumberTypes) {
    for (const int ver : {13, 14, 16, 19}) {
        const TSplitResult raw = Split(ver, Dollar(0x12345678, 1, BytesOf("r")));
        // Raw types accept the packet whose number is the IDD itself.
        ASSERT_EQ(raw.Items.size(), 1u) << ver;
        EXPECT_EQ(ItemData(raw, 0), BytesOf("r")) << ver;
        EXPECT_EQ(raw.PacketType, 1u) << ver;
        // Its CRC ends in '$', which waits for the bytes that may follow it.
        const TBytes decimal = Dollar(DecimalNumber, 1, BytesOf("r"));
        const TSplitResult asPlain = Split(ver, decimal);
        EXPECT_EQ(asPlain.Held, 1u) << ver;
        EXPECT_EQ(Joined(asPlain), TBytes(decimal.begin(), decimal.end() - 1)) << ver;
        // Because the decimal packet was not decoded, no PacketType is reported for it under raw
        // types.
        EXPECT_FALSE(Split(ver, decimal).PacketType.has_value()) << ver;
    }
    for (const int ver : {11, 12, 15, 17, 18, 20}) {
        // The decimal types all accept Type11Packet, whose number is DecimalNumber.
        EXPECT_EQ(Split(ver, Type11Packet).Items.size(), 1u) << ver;
    }
}

TEST(GatewaySplitter, LongRunsAreSplitWithoutLoss) {
    TBytes block(9900);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // Byte values 1..31 are all below '$' (0x24), 0xFD and 0xFE. Type 31 runs with the option
        // set, which passes a block whole. So each case sees one plain run, and only the size
        // limit splits it.
        block[i] = static_cast<std::uint8_t>(i % 31 + 1); // no '$', no 0xFD/0xFE
    }
    const struct {
        int Ver;
        bool Transparent;
        bool Option;
    } cases[] = {{11, false, false}, {11, true, false}, {91, false, false},
                 {92, false, false}, {31, false, true}, {2, false, false}};
    for (const auto& c : cases) {
        const TSplitResult result = Split(c.Ver, block, c.Transparent, c.Option);
        // A 9900-byte run becomes one full MaxItemSize item and the remainder. Joined confirms
        // that no byte is lost or duplicated at the cut, whichever mode produced it.
        ASSERT_EQ(result.Items.size(), 2u) << c.Ver;
        EXPECT_EQ(ItemData(result, 0).size(), MaxItemSize) << c.Ver;
        EXPECT_EQ(ItemData(result, 1).size(), 9900 - MaxItemSize) << c.Ver;
        EXPECT_EQ(Joined(result), block) << c.Ver;
    }
}

TEST(GatewaySplitter, StuffedStream) {
    const struct {
        const char* Name;
        TBytes Block;
        std::optional<TBytes> Item;
        // Only the trailing-escape case holds a byte. Every other case leaves Held at 0.
        std::size_t Held = 0;
    } cases[] = {
        {"plain", BytesOf("abc"), BytesOf("abc")},
        {"FD ED", TBytes{0x01, 0xFD, 0xED, 0x02}, TBytes{0x01, 0xFD, 0x02}},
        {"FD EE", TBytes{0x01, 0xFD, 0xEE, 0x02}, TBytes{0x01, 0xFE, 0x02}},
        {"FD other", TBytes{0xFD, 0x41, 0xFD, 0xFD}, TBytes{0x41, 0xFD}},
        {"FD then FE is data", TBytes{0xFD, 0xFE, 0x33}, TBytes{0xFE, 0x33}},
        {"FD at the end waits for its pair", TBytes{0x41, 0xFD}, TBytes{0x41}, 1},
        {"end byte", TBytes{0x01, 0x02, 0xFE, 0x03}, std::nullopt},
        {"end byte first", TBytes{0xFE}, std::nullopt},
        {"end byte after escapes", TBytes{0xFD, 0xEE, 0xFE}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    // All four stuffed types treat every case identically. 0xFD then 0xED gives 0xFD, and 0xFD
    // then 0xEE gives 0xFE. An escape before any other byte is dropped and that byte is kept as
    // data. An unescaped 0xFE yields no item for the block, even for the bytes before it.
    for (const int ver : {1, 2, 3, 4}) {
        for (const auto& c : cases) {
            const TSplitResult result = Split(ver, c.Block);
            if (c.Item) {
                ASSERT_EQ(result.Items.size(), 1u) << ver << " " << c.Name;
                EXPECT_EQ(ItemData(result, 0), *c.Item) << ver << " " << c.Name;
            } else {
                EXPECT_TRUE(result.Items.empty()) << ver << " " << c.Name;
            }
            EXPECT_EQ(result.Held, c.Held) << ver << " " << c.Name;
            // Stuffed types never report a packet type, whatever the block holds.
            EXPECT_FALSE(result.PacketType.has_value());
        }
    }
}

TEST(GatewaySplitter, DelimitedFrames) {
    // The held cases below count the open frame from its 0xC0: eight bytes each time, while
    // anything before that 0xC0 outside a frame is dropped.
    const TBytes dataFrame = TBytes{0xC0, 0x00, 0x00, 0x03, 0x00, 0x0A, 'a', 'b', 'c', 0xC1};
    const struct {
        const char* Name;
        TBytes Block;
        std::vector<TBytes> Items;
        std::optional<std::uint32_t> PacketType;
        std::size_t Held = 0;
    } cases[] = {
        {"data frame", dataFrame, {BytesOf("abc")}, 1},
        {"bytes outside frames are not data",
         Concat({BytesOf("zz"), dataFrame, BytesOf("q")}),
         {BytesOf("abc")},
         1},
        {"escapes",
         TBytes{0xC0, 0x00, 0x00, 0x03, 0x00, 0x0D, 0xC3, 0xE0, 0xC3, 0xE1, 0xC3, 0xE3, 0xC1},
         {TBytes{0xC0, 0xC1, 0xC3}},
         1},
        {"escaped length field",
         TBytes{0xC0, 0x00, 0x00, 0xC3, 0xE3, 0, 0, 'x', 0xC1},
         {BytesOf("x")},
         1},
        {"bad escape drops the frame",
         Concat({TBytes{0xC0, 0x00, 0x00, 0x01, 0, 0, 0xC3, 0x41, 0xC1}, dataFrame}),
         {BytesOf("abc")},
         1},
        {"new C0 drops the open frame",
         Concat({TBytes{0xC0, 0x00, 0x00, 0x02, 0, 0, 'x'}, dataFrame}),
         {BytesOf("abc")},
         1},
        {"escape before a start byte",
         Concat({TBytes{0xC0, 0x00, 0x00, 0x01, 0, 0, 0xC3}, dataFrame}),
         {BytesOf("abc")},
         1},
        {"escape cut by the end waits",
         Concat({dataFrame, TBytes{0xC0, 0x00, 0x00, 0x01, 0, 0, 'x', 0xC3}}),
         {BytesOf("abc")},
         1,
         8},
        {"open frame waits for its end",
         Concat({BytesOf("z"), TBytes{0xC0, 0x00, 0x00, 0x02, 0, 0, 'x', 'y'}}),
         {},
         std::nullopt,
         8},
        {"length beyond the frame",
         TBytes{0xC0, 0x00, 0x01, 0x00, 0, 0, 'x', 'y', 0xC1},
         {BytesOf("xy")},
         1},
        {"length shorter than the frame",
         TBytes{0xC0, 0x00, 0x00, 0x01, 0, 0, 'x', 'y', 0xC1},
         {BytesOf("x")},
         1},
        {"no data bytes", TBytes{0xC0, 0x00, 0x00, 0x05, 0, 0xC1}, {}, 1},
        {"no length", TBytes{0xC0, 0x00, 0x00, 0xC1}, {}, 1},
        {"other frame kind", TBytes{0xC0, 0x07, 0x00, 0x01, 0, 0, 'x', 0xC1}, {}, 1},
        {"empty frame", TBytes{0xC0, 0xC1}, {}, std::nullopt},
        {"two data frames", Concat({dataFrame, dataFrame}), {BytesOf("abc"), BytesOf("abc")}, 1},
    };
    for (const auto& c : cases) {
        // For type 21 in this table, every frame that gets past its header sets PacketType 1, even
        // with no data or another frame kind; a bare 0xC0 0xC1 sets none. A declared length trims
        // the data when it is shorter and is ignored when it is longer. Escapes are undone before
        // the header is read.
        const TSplitResult result = Split(21, c.Block);
        ASSERT_EQ(result.Items.size(), c.Items.size()) << c.Name;
        for (std::size_t i = 0; i < c.Items.size(); ++i) {
            EXPECT_EQ(ItemData(result, i), c.Items[i]) << c.Name;
        }
        EXPECT_EQ(result.PacketType, c.PacketType) << c.Name;
        EXPECT_EQ(result.Held, c.Held) << c.Name;
        // None of these frames is a status frame, so nothing is echoed.
        EXPECT_TRUE(result.Echo.empty()) << c.Name;
    }
}

TEST(GatewaySplitter, StatusFrameIsEchoed) {
    const TBytes status = TBytes{0xC0, 0xC6, 0x11, 0x22, 0x33, 0x44, 0xC1};
    // The echo is the block with byte 4 set to 0x01: 0x33 becomes 0x01 while every other byte, the
    // delimiters included, stays. The status frame also gives PacketType 3 and no items.
    const TSplitResult result = Split(21, status);
    EXPECT_EQ(result.Echo, (TBytes{0xC0, 0xC6, 0x11, 0x22, 0x01, 0x44, 0xC1}));
    EXPECT_EQ(result.PacketType, 3u);
    EXPECT_TRUE(result.Items.empty());

    // Frames before it still count; nothing after it is examined.
    const TBytes dataFrame = TBytes{0xC0, 0x00, 0x00, 0x01, 0x00, 0x08, 'd', 0xC1};
    const TBytes mixed = Concat({dataFrame, status, dataFrame});
    const TSplitResult both = Split(21, mixed);
    ASSERT_EQ(both.Items.size(), 1u);
    EXPECT_EQ(ItemData(both, 0), BytesOf("d"));
    EXPECT_EQ(both.PacketType, 3u);
    TBytes expectedEcho = mixed;
    // Byte 4 is counted from the start of the whole block, not from the status frame. In `mixed`
    // it is the fifth byte of the leading dataFrame, 0x00, which becomes 0x01. The dataFrame after
    // the status frame yields no item.
    expectedEcho[4] = 1;
    EXPECT_EQ(both.Echo, expectedEcho);

    // A block too short to have byte 4 goes back as it came.
    EXPECT_EQ(Split(21, TBytes{0xC0, 0xC6, 0xC1}).Echo, (TBytes{0xC0, 0xC6, 0xC1}));
    // 0xC6 may not be escaped: such a frame is dropped, and nothing is echoed.
    EXPECT_TRUE(Split(21, TBytes{0xC0, 0xC3, 0xE6, 0xC1}).Echo.empty());
}

TEST(GatewaySplitter, LineFrames) {
    const TBytes frameA = TBytes{0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01, 0x00, 0x03, 'a', 'b', 'c'};
    // This frame differs from frameA only in the byte after the mark, 0x02 instead of 0x01. It
    // gives no item, which is why the first case has two items, not three.
    const TBytes frameSkip = TBytes{0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x02, 0x00, 0x01, 'z'};
    const TBytes frameB = TBytes{0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01, 0x00, 0x02, 'd', 'e'};
    const TBytes crlf = TBytes{0x0D, 0x0A};
    const struct {
        const char* Name;
        TBytes Block;
        std::vector<TBytes> Items;
        std::size_t Held = 0;
    } cases[] = {
        {"frames with CR LF",
         Concat({frameA, crlf, frameSkip, crlf, frameB, crlf}),
         {BytesOf("abc"), BytesOf("de")},
         2},
        {"frame without its CR LF", frameA, {BytesOf("abc")}},
        {"a CR LF at the end waits for what follows", crlf, {}, 2},
        {"stray bytes are items of their own",
         Concat({BytesOf("xy"), frameA, BytesOf("q")}),
         {BytesOf("x"), BytesOf("y"), BytesOf("abc"), BytesOf("q")}},
        {"CR LF inside data",
         Concat({crlf, BytesOf("k")}),
         {TBytes{0x0D}, TBytes{0x0A}, BytesOf("k")}},
        {"a frame cut by the read waits",
         Concat({BytesOf("q"), TBytes{0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01, 0x00, 0x05, 'a'}}),
         {BytesOf("q")},
         9},
        {"a mark cut by the read waits", Concat({frameA, TBytes{0xC8, 0xCA}}), {BytesOf("abc")}, 2},
        {"a CR at the end waits for its LF", Concat({frameA, TBytes{0x0D}}), {BytesOf("abc")}, 1},
        {"a line end before a cut frame waits with it",
         Concat({frameA, crlf, TBytes{0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01, 0x00, 0x05, 'a'}}),
         {BytesOf("abc")},
         11},
        {"a broken mark passes byte by byte",
         TBytes{0xC8, 0xCA, 0x41},
         {TBytes{0xC8}, TBytes{0xCA}, BytesOf("A")}},
        {"empty frame",
         Concat({TBytes{0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01, 0x00, 0x00}, crlf}),
         {},
         2},
    };
    for (const auto& c : cases) {
        // The held counts add up: a trailing CR LF is 2, a cut frame is 9, and a line end in front
        // of a cut frame waits with it for 2 + 9 = 11. A mark that breaks off passes its bytes one
        // item each.
        const TSplitResult result = Split(31, c.Block);
        ASSERT_EQ(result.Items.size(), c.Items.size()) << c.Name;
        for (std::size_t i = 0; i < c.Items.size(); ++i) {
            EXPECT_EQ(ItemData(result, i), c.Items[i]) << c.Name << " " << i;
        }
        EXPECT_EQ(result.Held, c.Held) << c.Name;
        EXPECT_FALSE(result.PacketType.has_value());
        // With the option set the block passes whole.
        const TSplitResult option = Split(31, c.Block, false, true);
        EXPECT_EQ(Joined(option), c.Block) << c.Name;
        // With the option set, the split gives the block back whole as at most one item; the empty
        // block gives none.
        EXPECT_LE(option.Items.size(), 1u) << c.Name;
    }
}

TEST(GatewaySplitter, WholeBlockAndSilentTypes) {
    const TBytes block = Concat({Type11Packet, TBytes{0xFE, 0xC0, 0xC6}});
    for (const int ver : {91, 92}) {
        // Types 91 and 92 pass a block whole even when it holds a valid packet, an end byte or
        // frame starts.
        const TSplitResult result = Split(ver, block);
        ASSERT_EQ(result.Items.size(), 1u);
        EXPECT_EQ(ItemData(result, 0), block);
    }
    for (const int ver : {0, 5, 10, 22, 30, 32, 81, 82, 90, 93, -11}) {
        // Each of these types, negative ones included, gives nothing for the clients: no items, no
        // packet type and no echo.
        const TSplitResult result = Split(ver, block);
        EXPECT_TRUE(result.Items.empty()) << ver;
        EXPECT_FALSE(result.PacketType.has_value()) << ver;
        EXPECT_TRUE(result.Echo.empty()) << ver;
    }
}

// Without anyone taking items one by one, a split makes none, and everything else is as it
// would be: the same bytes for the clients, held bytes, packet type and service packets. One
// result is reused throughout, as the relay reuses its own.
TEST(GatewaySplitter, WithoutItemsTheRestIsTheSame) {
    struct TCase {
        const char* Name;
        int Ver;
        TBytes Block;
    };
    const TBytes cut = Type11Packet;
    const TCase cases[] = {
        {"packets and '$' bytes", 11, Concat({BytesOf("ab$$c"), Type11Packet, BytesOf("$x$")})},
        {"a packet cut by the read", 11,
         Concat({BytesOf("xy"), TBytes(cut.begin(), cut.end() - 3)})},
        // Nothing for the clients: what the block before left in the reused result goes.
        {"stuffed with an end byte", 3, TBytes{0x41, 0xFD, 0xED, 0xFE, 0x42}},
        {"stuffed, escape at the end", 1, TBytes{0x41, 0xFD, 0xEE, 0x42, 0xFD}},
        {"delimited frames", 21,
         TBytes{0xC0, 0x00, 0x00, 0x02, 0x00, 0x00, 0x41, 0x42, 0xC1, 0x55}},
        {"line frames and chatter", 31,
         TBytes{0x61, 0x62, 0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01, 0x00, 0x01, 0x41, 0x0D, 0x0A, 0x63,
                0x0D}},
    };
    // One result is reused across all cases. An empty Items after each call, and equal Bytes, show
    // that the previous case leaves nothing behind.
    TSplitResult reused;
    for (const TCase& c : cases) {
        const TSplitResult items = Split(c.Ver, c.Block);
        // The sixth field, left at its default by Split, is false here, so no items are made.
        // Bytes still equals the item data joined, as the line after next checks for the
        // item-making split.
        SplitGatewayBlock(TSplitInput{c.Ver, Idd, false, false, false, false}, c.Block, reused);
        EXPECT_TRUE(reused.Items.empty()) << c.Name;
        EXPECT_EQ(reused.Bytes, items.Bytes) << c.Name;
        EXPECT_EQ(Joined(items), items.Bytes) << c.Name;
        EXPECT_EQ(reused.Held, items.Held) << c.Name;
        EXPECT_EQ(reused.PacketType, items.PacketType) << c.Name;
        EXPECT_EQ(reused.ServicePackets.size(), items.ServicePackets.size()) << c.Name;
    }
}

TEST(GatewayService, EffectsByTypeAndChannel) {
    const struct {
        const char* Name;
        int Ver;
        std::uint8_t Channel;
        TBytes Data;
        bool TransparentOnly;
        std::optional<std::uint8_t> RSSI;
        std::optional<std::int32_t> Temperature;
        std::optional<std::int32_t> TimeOutSec;
        bool TimeReply;
    } cases[] = {
        {"15 signal with time request", 15, 3, TBytes{0x10, 0x55}, false, 0x55, {}, {}, true},
        {"19 signal without request", 19, 3, TBytes{0x0F, 0x22}, false, 0x22, {}, {}, false},
        {"15 signal, transparent", 15, 3, TBytes{0x10, 0x01}, true, 0x01, {}, {}, true},
        {"11 temperature", 11, 3, TBytes{0, 0, 0, 0x40}, false, 0x40, 357, {}, false},
        // raw 14752: (14300-14752)/43 + 25 = 14.49 -> 14 (dividing first would give 15)
        {"11 fraction below zero", 11, 3, TBytes{0, 57, 217, 1}, false, 1, 14, {}, false},
        // raw 15700: -7.56 -> -7 (truncation, not floor)
        {"11 negative", 11, 3, TBytes{0, 61, 145, 2}, false, 2, -7, {}, false},
        {"11 coldest", 11, 3, TBytes{0, 255, 255, 3}, false, 3, -1160, {}, false},
        {"11 temperature, transparent", 11, 3, TBytes{0, 0, 0, 0x40}, true, {}, {}, {}, false},
        {"12 timeout 0", 12, 3, TBytes{0, 0, 0, 9}, false, 9, 357, 240, false},
        {"12 timeout 3", 12, 3, TBytes{3, 0, 0, 9}, false, 9, 357, 720, false},
        {"12 timeout 255", 12, 3, TBytes{255, 0, 0, 9}, false, 9, 357, 61200, false},
        {"14 time request", 14, 5, {}, false, {}, {}, {}, true},
        {"16 time request", 16, 5, BytesOf("abc"), false, {}, {}, {}, true},
        {"18 time request, transparent", 18, 5, {}, true, {}, {}, {}, true},
        {"15 channel 5", 15, 5, {}, false, {}, {}, {}, false},
        {"11 short signal packet", 11, 3, TBytes{0x10, 0x55}, false, {}, {}, {}, false},
        {"15 long signal packet", 15, 3, TBytes{0x10, 0, 0, 0}, false, {}, {}, {}, false},
        {"13 signal packet", 13, 3, TBytes{0x10, 0x55}, false, {}, {}, {}, false},
        {"data channel", 15, 1, TBytes{0x10, 0x55}, false, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        // For channel 3 on types 15 and 19, the second byte is the RSSI; a first byte of 0x10 on
        // type 15 asks for a time reply, 0x0F on type 19 does not. Types 11 and 12 read four
        // bytes, with the RSSI in the last. Type 12 also yields a timeout from the first byte: 0
        // gives 240, 3 gives 720, 255 gives 61200. On types 14, 16 and 18, channel 5 asks for a
        // time reply whatever its data, but not on type 15. A wrong data length, type 13 or a data
        // channel gives no effect. Transparent discovery suppresses the type 11 readings but not
        // the type 15 ones.
        const TServiceEffect effect =
            EvaluateServicePacket(c.Ver, TServicePacket{c.Channel, c.Data}, c.TransparentOnly);
        EXPECT_EQ(effect.RSSI, c.RSSI) << c.Name;
        EXPECT_EQ(effect.Temperature, c.Temperature) << c.Name;
        EXPECT_EQ(effect.TimeOutSec, c.TimeOutSec) << c.Name;
        EXPECT_EQ(effect.TimeReply, c.TimeReply) << c.Name;
    }
}

TEST(GatewayService, Type15BlockAsksForATimeReply) {
    // IDD 0x42, decimal reading 42 = 0x2A: '$' 0000002A, N=3, L=2, D = 10 55, CRC 0xAEA3.
    const TBytes block = TBytes{0x24, 0, 0, 0, 0x2A, 3, 0, 2, 0x10, 0x55, 0xAE, 0xA3};
    // Type 15 is a decimal type, so IDD 0x42 is matched as 42, the value PacketNumberOfIdd returns
    // below.
    const TSplitResult result = SplitGatewayBlock(TSplitInput{15, 0x42, false, false}, block);
    EXPECT_EQ(result.PacketType, 3u);
    ASSERT_EQ(result.ServicePackets.size(), 1u);
    const TServiceEffect effect =
        EvaluateServicePacket(15, result.ServicePackets[0], result.ServiceTransparentOnly);
    EXPECT_EQ(effect.RSSI, 0x55);
    EXPECT_TRUE(effect.TimeReply);
    // The service packet's data is also an item (on channel 2), as every valid packet's is.
    ASSERT_EQ(result.Items.size(), 1u);
    // Wire channel 3 minus one gives item channel 2.
    EXPECT_EQ(result.Items[0].Channel, 2);
    // The command byte of the time reply depends on the type code: 0x20 for 15, 0x05 for 18.
    EXPECT_EQ(TimeReplyCommand(15), 0x20);
    EXPECT_EQ(TimeReplyCommand(18), 0x05);
    EXPECT_EQ(PacketNumberOfIdd(15, 0x42), 42u);
}

} // namespace
} // namespace vexa
