// Resetting and removing gateway rows: what a reset keeps, what a removal moves, closes
// and renumbers, and that the number index follows every move.
#include "platform/run_checks.h"
#include "server/tables/shared_flags.h"
#include "tables_fixture.h"

#include <cstring>

namespace vexa::test {
namespace {

using RowsTest = TTablesTest;

void FillRow(int r, std::int64_t idd, int gridRow) {
    SetRowIDD(r, idd);
    RegTable[r].Row = static_cast<std::uint16_t>(gridRow);
    RegTable[r].Use = 1;
    RegTable[r].Info2.Assign("note");
    MinuteTab[r].IDD = idd;
    MinuteTab[r].Minutes[0] = static_cast<std::uint64_t>(r);
    MinuteTab[r].Minutes[22] = 0xFFFFFFFFu;
}

bool IsZero(const void* bytes, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST_F(RowsTest, ResetKeepsDescriptionNoteAndPortNumbers) {
    RecordClosesOnly();
    TGateDesc& row = RegTable[3];
    SetRowIDD(3, 0x12345678);
    row.Use = 1;
    row.Ver = -17;
    row.Oper.Assign("op");
    row.IMEI.Assign("356");
    row.RSSI = 20;
    row.ID.Assign("D180");
    row.ClientIP.Assign("10.0.0.1");
    row.ClientConnectTime = 1;
    row.ClientUseTime = 2;
    row.ClientName.Assign("meter");
    row.ConnectTime = 3;
    row.UseTime = 4;
    row.GActive = 1;
    row.CActive = 1;
    row.DisconnectTime = 5;
    row.PacketType = 1;
    row.TrafficIn = 6;
    row.TrafficAllIn = 7;
    row.TrafficOut = 8;
    row.TrafficAllOut = 9;
    row.Disconnect = 5;
    row.OnUnit = 1;
    row.OnWork = 1;
    row.Row = 3;
    row.PortUse1 = 1;
    row.PortNum1 = 20000;
    row.PortSocket = 700;
    row.PortUse2 = 1;
    row.PortNum2 = 20001;
    row.PortSocket2 = 701;
    row.Info1.Assign("description");
    row.Info2.Assign("note");

    InitRegTable(3);

    TGateDesc expected{};
    expected.PacketType = ResetPacketType;
    expected.Disconnect = 3 + 12; // the clock stands in March
    expected.Change = 1;
    expected.PortNum1 = 20000;
    expected.PortNum2 = 20001;
    expected.Info1.Assign("description");
    expected.Info2.Assign("note");
    EXPECT_EQ(std::memcmp(&row, &expected, sizeof expected), 0);
    EXPECT_EQ(ClosedByTables(), (std::vector<int>{700, 701}));
    EXPECT_EQ(FirstRowOfIDD(0x12345678), -1);
    EXPECT_TRUE(IndexesConsistent());

    Clock.Set(EncodeDate(2021, 12, 31));
    InitRegTable(3);
    EXPECT_EQ(Val(row.Disconnect), 24);
}

TEST_F(RowsTest, ChannelPortsCloseOnceAndKeepTheirNumbers) {
    RecordClosesOnly();
    RegTable[5].PortUse1 = 1;
    RegTable[5].PortNum1 = 20005;
    RegTable[5].PortSocket = 710;
    RegTable[5].PortUse2 = 1;
    RegTable[5].PortNum2 = 20006;
    RegTable[5].PortSocket2 = 710; // one listener in both: handed over once

    InitMultiSocket(5);

    EXPECT_EQ(ClosedByTables(), std::vector<int>{710});
    EXPECT_EQ(Val(RegTable[5].PortSocket), 0);
    EXPECT_EQ(Val(RegTable[5].PortSocket2), 0);
    EXPECT_EQ(Val(RegTable[5].PortUse1), 0);
    EXPECT_EQ(Val(RegTable[5].PortUse2), 0);
    EXPECT_EQ(Val(RegTable[5].PortNum1), 20005);
    EXPECT_EQ(Val(RegTable[5].PortNum2), 20006);
    EXPECT_EQ(Val(RegTable[5].Change), 1);
}

TEST_F(RowsTest, RemovalMovesRowsAndMinutesAndRenumbers) {
    RecordClosesOnly();
    FillRow(1, 0x11, 1);
    FillRow(2, 0x22, 2);
    FillRow(3, 0x33, 3);
    FillRow(4, 0x22, 4); // the same number again: the index keeps both
    FillRow(5, 0x55, 5);
    SetCount(5);
    RegTable[2].PortSocket = 801;
    RegTable[LastRow].Row = 5; // the header copy a save leaves behind
    // The removed row's gateway is a fixed-port device that left: its socket is its listener.
    SetInSocket(7, 800);
    SocketsIn[7].ListenSocket = 800;
    SocketsIn[7].IDD = 0x22;
    SocketsIn[7].Use = true;
    TabChanged = false;

    ASSERT_TRUE(RemoveRow(2));

    EXPECT_EQ(ClosedByTables(), (std::vector<int>{800, 801}));
    EXPECT_FALSE(SocketsIn[7].Use);
    EXPECT_EQ(SocketsIn[7].IDD, 0);
    EXPECT_EQ(Count(), 4);
    const std::int64_t idds[] = {0x11, 0x33, 0x22, 0x55};
    const std::uint64_t minutes[] = {1, 3, 4, 5};
    for (int r = 1; r <= 4; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(Val(RegTable[r].IDD), idds[r - 1]);
        EXPECT_EQ(Val(RegTable[r].Row), r);
        EXPECT_EQ(Val(RegTable[r].Change), r == 1 ? 0 : 1);
        EXPECT_EQ(MinuteTab[r].IDD, idds[r - 1]);
        EXPECT_EQ(MinuteTab[r].Minutes[0], minutes[r - 1]);
        EXPECT_EQ(MinuteTab[r].Minutes[22], 0xFFFFFFFFu);
    }
    EXPECT_TRUE(IsZero(&RegTable[5], sizeof(TGateDesc)));
    EXPECT_TRUE(IsZero(&MinuteTab[5], sizeof(TMinuteRow)));
    EXPECT_TRUE(IsZero(&RegTable[LastRow], sizeof(TGateDesc)));
    EXPECT_EQ(FirstRowOfIDD(0x22), 3);
    EXPECT_EQ(FirstRowOfIDD(0x55), 4);
    EXPECT_TRUE(IndexesConsistent());
    EXPECT_TRUE(TabChanged);
}

TEST_F(RowsTest, RemovalFollowsTheGridLineNotTheRowIndex) {
    RecordClosesOnly();
    // Sorted grid: row 1 on line 3, row 2 on line 1, row 3 on line 2.
    FillRow(1, 0xA1, 3);
    FillRow(2, 0xA2, 1);
    FillRow(3, 0xA3, 2);
    SetCount(3);
    RegTable[2].PortSocket = 900; // no live gateway: its listener still must not be orphaned

    ASSERT_TRUE(RemoveRow(1));

    EXPECT_EQ(ClosedByTables(), std::vector<int>{900});
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(Val(RegTable[1].IDD), 0xA1);
    EXPECT_EQ(Val(RegTable[1].Row), 2);
    EXPECT_EQ(Val(RegTable[2].IDD), 0xA3);
    EXPECT_EQ(Val(RegTable[2].Row), 1);
    EXPECT_EQ(MinuteTab[2].Minutes[0], 3u);
    EXPECT_EQ(FirstRowOfIDD(0xA2), -1);
    EXPECT_TRUE(IndexesConsistent());

    // A line that no row shows changes nothing.
    EXPECT_FALSE(RemoveRow(7));
    EXPECT_FALSE(RemoveRow(0));
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(Val(RegTable[2].IDD), 0xA3);
}

// A number written past SetRowIDD leaves the number index behind; a checked build stops at
// the next removal instead of serving from a wrong index.
TEST_F(RowsTest, ACheckedBuildStopsAtARemovalOverABrokenIndex) {
    if constexpr (!CheckedBuild) {
        GTEST_SKIP() << "the index is checked in checked builds only";
    }
    SetCount(2);
    FillRow(1, 0x20000001, 1);
    FillRow(2, 0x20000002, 2);
    ASSERT_TRUE(IndexesConsistent());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RegTable[2].IDD = 0x20000003;
            RemoveRow(1);
        },
        "bug: !IndexesConsistent\\(\\)");
}

} // namespace
} // namespace vexa::test
