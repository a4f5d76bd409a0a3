// Byte images of gateway rows: the stored form and the shorter exchange form.
#include "common/gate_desc.h"
#include "tests/support/bytes.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace vexa {
namespace {

using test_support::TBytes;

// A row with a distinct value in every field, so a misplaced byte shows.
TGateDesc SampleRow() {
    TGateDesc row{};
    row.IDD = 0x0102030405060708;
    row.Use = 1;
    row.Ver = -17;
    row.Oper.Assign("MTS");
    row.IMEI.Assign("356938035643809");
    row.RSSI = 23;
    row.ID.Assign("D180");
    row.ClientIP.Assign("10.0.0.9");
    row.ClientConnectTime = 45000.25;
    row.ClientUseTime = 45000.5;
    row.ClientName.Assign("client");
    row.ConnectTime = 45001.125;
    row.UseTime = 45001.75;
    row.GActive = 2;
    row.CActive = 3;
    row.DisconnectTime = 45002.0;
    row.PacketType = 0xFFFF0000;
    row.TrafficIn = 11;
    row.TrafficAllIn = 12;
    row.TrafficOut = 13;
    row.TrafficAllOut = 14;
    row.Disconnect = 15;
    row.OnUnit = 16;
    row.OnWork = 17;
    row.Row = 18;
    row.Change = 1;
    row.PortUse1 = 1;
    row.PortNum1 = 20001;
    row.PortSocket = 33;
    row.PortUse2 = 1;
    row.PortNum2 = 20002;
    row.PortSocket2 = 34;
    row.Info1.Assign("\xCE\xEF\xE8\xF1\xE0\xED\xE8\xE5"); // "Описание" in code page 1251
    row.Info2.Assign("note");
    return row;
}

TEST(GateDesc, BytesRoundTripAndOffsets) {
    const TGateDesc row = SampleRow();
    const auto bytes = GateDescToBytes(row);
    ASSERT_EQ(bytes.size(), 348u);
    EXPECT_EQ(bytes[0], 0x08); // IDD little-endian
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ(bytes[8], 1);  // Use
    EXPECT_EQ(bytes[13], 3); // Oper length byte
    EXPECT_EQ(bytes[14], 'M');
    EXPECT_EQ(bytes[209], 18);   // Row
    EXPECT_EQ(bytes[220], 0x22); // PortNum2 = 20002 = 0x4E22
    EXPECT_EQ(bytes[226], 8);    // Info1 length
    EXPECT_EQ(bytes[227], 0xCE);
    EXPECT_EQ(bytes[247], 4); // Info2 length
    EXPECT_EQ(bytes[248], 'n');

    TGateDesc back{};
    ASSERT_TRUE(GateDescFromBytes(bytes, back));
    EXPECT_EQ(std::memcmp(&back, &row, sizeof row), 0);

    EXPECT_FALSE(GateDescFromBytes(std::span(bytes.data(), 347), back));
    TBytes longer(bytes.begin(), bytes.end());
    longer.push_back(0);
    EXPECT_FALSE(GateDescFromBytes(longer, back));
}

TEST(GateDesc, LengthBytesBeyondCapacityAreClampedOnRead) {
    auto bytes = GateDescToBytes(SampleRow());
    bytes[226] = 200; // Info1 holds 20 bytes
    bytes[13] = 255;  // Oper holds 20 bytes
    TGateDesc row{};
    ASSERT_TRUE(GateDescFromBytes(bytes, row));
    EXPECT_EQ(row.Info1.View().size(), 20u);
    EXPECT_EQ(row.Oper.View().size(), 20u);
}

TEST(GateDesc, ExchangeRowDropsTheSecondChannelPort) {
    const TGateDesc row = SampleRow();
    const auto rowBytes = GateDescToBytes(row);
    const auto ex = ExchangeRowToBytes(ToExchangeRow(row));
    ASSERT_EQ(ex.size(), 341u);
    // Everything up to PortSocket is the same; Info1 moves to 219, Info2 to 240.
    EXPECT_EQ(std::memcmp(ex.data(), rowBytes.data(), 219), 0);
    EXPECT_EQ(std::memcmp(ex.data() + 219, rowBytes.data() + 226, 21), 0);
    EXPECT_EQ(std::memcmp(ex.data() + 240, rowBytes.data() + 247, 101), 0);
    EXPECT_EQ(ex[219], 8);
    EXPECT_EQ(ex[240], 4);

    TGateDescExchange exRow{};
    ASSERT_TRUE(ExchangeRowFromBytes(ex, exRow));
    const TGateDesc back = FromExchangeRow(exRow);
    // Packed fields: gtest binds references, so compare copies.
    EXPECT_EQ(std::uint8_t{back.PortUse2}, 0);
    EXPECT_EQ(std::uint16_t{back.PortNum2}, 0);
    EXPECT_EQ(std::int32_t{back.PortSocket2}, 0);
    TGateDesc expected = row;
    expected.PortUse2 = 0;
    expected.PortNum2 = 0;
    expected.PortSocket2 = 0;
    EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);

    EXPECT_FALSE(ExchangeRowFromBytes(std::span(ex.data(), 340), exRow));
}

} // namespace
} // namespace vexa
