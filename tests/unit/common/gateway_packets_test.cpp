// '$' and '&' packets: number forms, the parser's refusals (length, CRC, short blocks) and
// byte-exact packets whose CRCs were computed independently of this code.
#include "common/gateway_packets.h"
#include "platform/datetime.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>
#include <vector>

namespace vexa {
namespace {

using test_support::TBytes;

TEST(GatewayPackets, NumberFormsByTypeCode) {
    for (const int ver : {13, 14, 16, 19}) {
        EXPECT_TRUE(UsesRawNumber(ver)) << ver;
        EXPECT_EQ(PacketNumberOfIdd(ver, 0x12345678), 0x12345678u) << ver;
        EXPECT_EQ(IddOfPacketNumber(ver, 0xFFFFFFFFu), 0xFFFFFFFF) << ver;
    }
    for (const int ver : {1, 11, 12, 15, 17, 18, 20, 21}) {
        EXPECT_FALSE(UsesRawNumber(ver)) << ver;
        EXPECT_EQ(PacketNumberOfIdd(ver, 0x12345678), 12345678u) << ver;
        EXPECT_EQ(IddOfPacketNumber(ver, 12345678), 0x12345678) << ver;
    }
    // A number with hexadecimal letters has no decimal reading: its low 32 bits go out.
    EXPECT_EQ(PacketNumberOfIdd(15, 0x1234ABCD), 0x1234ABCDu);
    // Only the low 32 bits have a reading: the high half is never sent.
    EXPECT_EQ(PacketNumberOfIdd(15, 0x700000012), 12u);
    // Nine decimal digits name no gateway.
    EXPECT_EQ(IddOfPacketNumber(15, 100000000), std::nullopt);
    EXPECT_EQ(IddOfPacketNumber(15, 99999999), 0x99999999);
}

TEST(GatewayPackets, ServerPacketIsByteExact) {
    EXPECT_EQ(
        BuildServerPacket(0x12345678, 0x20, TBytes{1, 2, 3}),
        (TBytes{0x26, 0x12, 0x34, 0x56, 0x78, 0x20, 0x00, 0x03, 0x01, 0x02, 0x03, 0xEA, 0xF9}));
}

TEST(GatewayPackets, DollarPacketRoundTripsAndIgnoresWhatFollows) {
    TBytes block = BuildDollarPacket(0x00BC614E, 2, TBytes{9, 8, 7, 6});
    ASSERT_EQ(block.size(), 14u);
    EXPECT_EQ(block[0], 0x24);
    block.push_back(0x55); // the next packet's first byte

    const auto packet = ParseDollarPacket(block);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->Number, 0x00BC614Eu);
    EXPECT_EQ(packet->Channel, 2);
    EXPECT_EQ(TBytes(packet->Data.begin(), packet->Data.end()), (TBytes{9, 8, 7, 6}));
    EXPECT_EQ(packet->Data.data(), block.data() + 8);
    EXPECT_EQ(packet->Size, 14u);

    const auto empty = ParseDollarPacket(BuildDollarPacket(1, 0, {}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->Data.empty());
    EXPECT_EQ(empty->Size, 10u);
}

TEST(GatewayPackets, ParserRefusesWhatIsNotAWholeValidPacket) {
    const TBytes good = BuildDollarPacket(0x12345678, 1, TBytes(20, 0x41));
    ASSERT_TRUE(ParseDollarPacket(good).has_value());

    TBytes badCrc = good;
    badCrc.back() ^= 0x01;
    TBytes badMarker = good;
    badMarker[0] = 0x26;
    TBytes corruptData = good;
    corruptData[10] ^= 0x80;
    // The length claims one byte more than the block holds.
    TBytes longClaim = good;
    longClaim[7] = 21;
    const TBytes truncated(good.begin(), good.end() - 1);
    const TBytes nineBytes(good.begin(), good.begin() + 9);

    for (const TBytes* block : std::initializer_list<const TBytes*>{
             &badCrc, &badMarker, &corruptData, &longClaim, &truncated, &nineBytes}) {
        EXPECT_FALSE(ParseDollarPacket(*block).has_value()) << block->size();
    }
    EXPECT_FALSE(ParseDollarPacket({}).has_value());

    // The length limit is exclusive: the relay accepts only L below 1051.
    const TBytes at1050 = BuildDollarPacket(1, 1, TBytes(1050, 0));
    const TBytes at1051 = BuildDollarPacket(1, 1, TBytes(1051, 0));
    EXPECT_TRUE(ParseDollarPacket(at1050, 1051).has_value());
    EXPECT_FALSE(ParseDollarPacket(at1051, 1051).has_value());
    EXPECT_TRUE(ParseDollarPacket(at1051).has_value());
}

TEST(GatewayPackets, DataBeyondTheLengthFieldIsCut) {
    const TBytes packet = BuildServerPacket(7, 0x01, TBytes(0x10005, 0xAB));
    ASSERT_EQ(packet.size(), 0xFFFFu + 10);
    EXPECT_EQ(packet[6], 0xFF);
    EXPECT_EQ(packet[7], 0xFF);
}

TEST(GatewayPackets, TimeReplyIsByteExact) {
    const TDateTime now = EncodeDateTime({2024, 3, 5, 7, 8, 9, 123});
    const auto reply = BuildTimeReply(0x12345678, 0x20, now);
    EXPECT_EQ(TBytes(reply.begin(), reply.end()),
              (TBytes{0x26, 0x12, 0x34, 0x56, 0x78, 0x20, 0x00, 0x08, 0x07, 0xE8, 0x03, 0x05, 0x07,
                      0x08, 0x23, 0xA3, 0x73, 0xA2}));
}

TEST(GatewayPackets, UdpAckCarriesTheDecimalReading) {
    const auto ack = BuildUdpAck(0x12345678);
    EXPECT_EQ(TBytes(ack.begin(), ack.end()),
              (TBytes{0x26, 0x00, 0xBC, 0x61, 0x4E, 0x22, 0x00, 0x00, 0x9C, 0x01}));
}

} // namespace
} // namespace vexa
