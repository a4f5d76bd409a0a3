// The descriptor and number indexes must answer what a scan from the lowest index would,
// through duplicates, removals, SockUDP changes and bulk rebuilds.
#include "tables_fixture.h"

namespace vexa::test {
namespace {

using IndexTest = TTablesTest;

TEST_F(IndexTest, DescriptorSharedBySlotsGivesTheLowestUntilItLeaves) {
    SetInSocket(900, 77);
    SetInSocket(12, 77);
    SetInSocket(42000, 77);
    EXPECT_EQ(InSlotOfSocket(77), 12);
    SetInSocket(12, 78);
    EXPECT_EQ(InSlotOfSocket(77), 900);
    EXPECT_EQ(InSlotOfSocket(78), 12);
    SetInSocket(900, 0);
    EXPECT_EQ(InSlotOfSocket(77), 42000);
    SetInSocket(42000, -1);
    EXPECT_EQ(InSlotOfSocket(77), -1);
    EXPECT_EQ(InSlotOfSocket(0), -1);
    EXPECT_EQ(InSlotOfSocket(-1), -1);
    EXPECT_TRUE(IndexesConsistent());

    SetOutSocket(5, 300);
    SetOutSocket(3, 300);
    EXPECT_EQ(OutSlotOfSocket(300), 3);
    EXPECT_EQ(InSlotOfSocket(300), -1) << "the two slot tables have separate indexes";
    SetOutSocket(3, 0);
    EXPECT_EQ(OutSlotOfSocket(300), 5);
    EXPECT_TRUE(IndexesConsistent());
}

TEST_F(IndexTest, DescriptorsBeyondTheKernelRangeAreStillFound) {
    SetInSocket(7, 2'000'000'000);
    SetOutSocket(8, 2'000'000'000);
    EXPECT_EQ(InSlotOfSocket(2'000'000'000), 7);
    EXPECT_EQ(OutSlotOfSocket(2'000'000'000), 8);
    EXPECT_TRUE(IndexesConsistent());
    SetInSocket(7, 0);
    EXPECT_EQ(InSlotOfSocket(2'000'000'000), -1);
    EXPECT_TRUE(IndexesConsistent());
}

TEST_F(IndexTest, SockUdpIsNeverFoundAndChangingItKeepsTheIndexRight) {
    SetSockUDP(40);
    SetInSocket(3, 40);
    SetInSocket(9, 40);
    EXPECT_EQ(InSlotOfSocket(40), -1);
    EXPECT_TRUE(IndexesConsistent());

    // The UDP socket goes away: slots still holding the number become ordinary entries.
    SetSockUDP(0);
    EXPECT_EQ(InSlotOfSocket(40), 3);
    EXPECT_TRUE(IndexesConsistent());

    SetSockUDP(40);
    EXPECT_EQ(InSlotOfSocket(40), -1);
    EXPECT_TRUE(IndexesConsistent());
}

TEST_F(IndexTest, RowsSharingANumberAreAllKept) {
    SetRowIDD(7, 0x12345678);
    SetRowIDD(3, 0x12345678);
    SetRowIDD(LastRow, 0x12345678);
    SetRowIDD(0, 0x12345678); // the header row is never a gateway row
    EXPECT_EQ(FirstRowOfIDD(0x12345678), 3);
    SetRowIDD(3, 0x11111111);
    EXPECT_EQ(FirstRowOfIDD(0x12345678), 7);
    EXPECT_EQ(FirstRowOfIDD(0x11111111), 3);
    SetRowIDD(7, 0);
    EXPECT_EQ(FirstRowOfIDD(0x12345678), LastRow);
    EXPECT_EQ(FirstRowOfIDD(0), -1);
    EXPECT_EQ(FirstRowOfIDD(0x22222222), -1);
    EXPECT_TRUE(IndexesConsistent());
}

TEST_F(IndexTest, ConsistencyCheckCatchesWritesPastTheSettersAndRebuildsRepairThem) {
    SetInSocket(4, 50);
    SocketsIn[4].Sockets = 51;
    EXPECT_FALSE(IndexesConsistent());
    RebuildSlotIndexes();
    EXPECT_TRUE(IndexesConsistent());
    EXPECT_EQ(InSlotOfSocket(51), 4);
    EXPECT_EQ(InSlotOfSocket(50), -1);

    SocketsOut[6].Sockets = 60;
    EXPECT_FALSE(IndexesConsistent());
    RebuildSlotIndexes();
    EXPECT_EQ(OutSlotOfSocket(60), 6);

    // A table file read in one block.
    RegTable[10].IDD = 0x55;
    RegTable[2].IDD = 0x55;
    RegTable[40000].IDD = 0x66;
    EXPECT_FALSE(IndexesConsistent());
    RebuildRowIndex();
    EXPECT_TRUE(IndexesConsistent());
    EXPECT_EQ(FirstRowOfIDD(0x55), 2);
    EXPECT_EQ(FirstRowOfIDD(0x66), 40000);
}

// Number lookups: a slot freed without telling the index is skipped, the lowest holder
// wins, and the asking slot can be left out.
TEST_F(IndexTest, NumberLookupsSkipFreedSlotsAndTheAskingSlot) {
    for (const int slot : {30, 7, 19}) {
        SocketsIn[slot].Use = true;
        SocketsIn[slot].IDD = 0x12345678;
        NoteInIDD(slot, 0x12345678);
    }
    EXPECT_EQ(FirstInSlotOfIDD(0x12345678), 7);
    EXPECT_EQ(FirstInSlotOfIDD(0x12345678, 7), 19);
    SocketsIn[7].Use = false; // freed behind the index's back
    EXPECT_EQ(FirstInSlotOfIDD(0x12345678), 19);
    SocketsIn[19].IDD = 0x11111111; // renumbered: no longer a holder
    EXPECT_EQ(FirstInSlotOfIDD(0x12345678), 30);
    EXPECT_EQ(FirstInSlotOfIDD(0x11111111), -1); // never noted
    EXPECT_EQ(FirstInSlotOfIDD(0), -1);

    SocketsOut[4].Use = true;
    SocketsOut[4].IDD = 0x12345678;
    NoteOutIDD(4, 0x12345678);
    EXPECT_EQ(FirstOutSlotOfIDD(0x12345678), 4);
    EXPECT_EQ(FirstOutSlotOfIDD(0x12345678, 4), -1);
}

// The free-slot search is a bit search, yet it must answer what the scan from slot 0 would:
// an expired slot below the first empty one wins.
TEST_F(IndexTest, FreeSlotSearchMatchesTheScanFromTheBottom) {
    for (int slot = 0; slot < 5; ++slot) {
        SetInSocket(slot, 100 + slot);
        SocketsIn[slot].Use = true;
        SocketsIn[slot].TimeOut = Clock.Now() + SecondsToDays(60);
    }
    EXPECT_EQ(FindFreeInSlot(), 5);
    SocketsIn[3].TimeOut = Clock.Now() - SecondsToDays(1);
    EXPECT_EQ(FindFreeInSlot(), 3);
    SetInSocket(2, 0);
    EXPECT_EQ(FindFreeInSlot(), 2);

    SetOutSocket(0, 50);
    SocketsOut[0].Use = true;
    SocketsOut[1].Use = true; // in use without a socket
    EXPECT_EQ(FindFreeOutSlot(), 2);
    EXPECT_TRUE(IndexesConsistent());
    for (int slot = 0; slot < 5; ++slot) {
        SetInSocket(slot, 0);
    }
    SetOutSocket(0, 0);
}

TEST_F(IndexTest, ResetForgetsEverything) {
    SetSockUDP(33);
    SetInSocket(1, 44);
    SetOutSocket(1, 45);
    SetRowIDD(1, 46);
    SetCount(1);
    ResetTables();
    EXPECT_EQ(SockUDP.load(), 0);
    EXPECT_EQ(InSlotOfSocket(44), -1);
    EXPECT_EQ(OutSlotOfSocket(45), -1);
    EXPECT_EQ(FirstRowOfIDD(46), -1);
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(SocketsIn[1].Sockets, 0);
    EXPECT_TRUE(IndexesConsistent());
}

TEST_F(IndexTest, CountFromADamagedHeaderStaysInsideTheTable) {
    RegTable[0].Row = 65535;
    EXPECT_EQ(Count(), MaxRowCount);
    SetCount(12);
    EXPECT_EQ(Val(RegTable[0].Row), 12);
    EXPECT_EQ(Count(), 12);
}

} // namespace
} // namespace vexa::test
