// The display tick's model side: rows marked for deletion and empty rows leave the list,
// the rows behind them move up with their minute maps, Row stays equal to the line, every
// changed row reaches the log senders, and the status counters count what is there.
#include "server/tables/change_marks.h"
#include "server/tables/compaction.h"
#include "tables_fixture.h"

#include <string>

namespace vexa::test {
namespace {

// Change maps are reset after the base set-up and before the base tear-down, so each test starts
// with no sender entry taken and leaves none behind.
class CompactionTest : public TTablesTest {
  protected:
    void SetUp() override {
        TTablesTest::SetUp();
        ResetChangeMaps();
    }
    void TearDown() override {
        ResetChangeMaps();
        TTablesTest::TearDown();
    }

    // Row r with number idd on line r, its minute map tagged with r so moves can be seen.
    static void FillRow(int r, std::int64_t idd, const char* id = "", bool connected = false) {
        // SetRowIDD rather than a plain write keeps the number index in step, which FirstRowOfIDD
        // and IndexesConsistent below rely on.
        SetRowIDD(r, idd);
        TGateDesc& row = RegTable[r];
        row.Row = static_cast<std::uint16_t>(r);
        row.Use = connected ? 1 : 0;
        row.ID.Assign(id);
        row.Info2.Assign("note " + std::to_string(idd));
        MinuteTab[r].IDD = idd;
        MinuteTab[r].Minutes[0] = static_cast<std::uint64_t>(r);
        // A second word of the map is set too, so RowAndMinutesClear fails on a line whose minute
        // map was only partly cleared.
        MinuteTab[r].Minutes[22] = 0xFFFFFFFFu;
    }
    static void FillRows(int count) {
        for (int r = 1; r <= count; ++r) {
            FillRow(r, 0x100 + r);
        }
        SetCount(count);
    }

    // State lives for the whole test, so successive ticks in one test see what earlier ticks left;
    // the first tick sends every row.
    TTableCounters Tick() { return CompactRegTable(State); }

    // Numbers of rows 1..Count, in table order.
    static std::vector<std::int64_t> Numbers() {
        std::vector<std::int64_t> numbers;
        for (int r = 1; r <= Count(); ++r) {
            numbers.push_back(static_cast<std::int64_t>(RegTable[r].IDD));
        }
        return numbers;
    }
    static std::vector<int> Lines() {
        std::vector<int> lines;
        for (int r = 1; r <= Count(); ++r) {
            lines.push_back(RegTable[r].Row);
        }
        return lines;
    }
    static bool RowAndMinutesClear(int r) {
        // Value-initialised structs give the all-zero picture that a cleared line must match byte
        // for byte.
        const TGateDesc emptyRow{};
        const TMinuteRow emptyMinutes{};
        return std::memcmp(&RegTable[r], &emptyRow, sizeof emptyRow) == 0 &&
               std::memcmp(&MinuteTab[r], &emptyMinutes, sizeof emptyMinutes) == 0;
    }

    TCompactionState State;
};

TEST_F(CompactionTest, OfflineRowMarkedD000LeavesAndTheRowsBelowMoveUpWithTheirMinutes) {
    FillRows(5);
    RegTable[2].ID.Assign("D000");

    const TTableCounters counters = Tick();

    EXPECT_EQ(counters.Count, 4);
    EXPECT_TRUE(counters.RowsDeleted);
    EXPECT_EQ(counters.FirstMovedRow, 2);
    EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{0x101, 0x103, 0x104, 0x105}));
    EXPECT_EQ(Lines(), (std::vector<int>{1, 2, 3, 4})) << "Row equals the line again";
    for (int r = 2; r <= 4; ++r) {
        EXPECT_EQ(+MinuteTab[r].IDD, +RegTable[r].IDD);
        EXPECT_EQ(MinuteTab[r].Minutes[0], static_cast<std::uint64_t>(r + 1))
            << "row " << r << " keeps the minute map it had one place lower";
        EXPECT_EQ(RegTable[r].Info2.Str(), "note " + std::to_string(+RegTable[r].IDD));
    }
    EXPECT_TRUE(RowAndMinutesClear(5)) << "no empty line remains behind the list";
    EXPECT_EQ(FirstRowOfIDD(0x105), 4);
    EXPECT_EQ(FirstRowOfIDD(0x102), -1);
    EXPECT_TRUE(IndexesConsistent());
}

TEST_F(CompactionTest, DeletionMarkTextDecidesWhetherTheRowStays) {
    struct TCase {
        const char* Id;
        bool Connected;
        bool Stays;
        const char* IdAfter;
    };
    // Only an offline row whose D-mark reads as 0 is removed; a kept mark is rewritten to D plus
    // its number cut to four characters; a lowercase d or an empty ID is no mark.
    const TCase cases[] = {
        {"D180", false, true, "D180"},    // shown in place of the disconnect time
        {"D007", false, true, "D7"},      // leading zeros dropped
        {"D12345", false, true, "D1234"}, // only four characters count
        {"D 5", false, true, "D5"},       {"D000", false, false, ""},
        {"D0", false, false, ""},         {"D", false, false, ""},
        {"D-5", false, false, ""},        {"Dx12", false, false, ""}, // no number reads as 0
        {"D000", true, true, "D000"}, // stays while its gateway is connected
        {"d000", false, true, "d000"},    {"", false, true, ""},
    };
    for (const TCase& c : cases) {
        ResetTables();
        FillRows(2);
        FillRow(1, 0x101, c.Id, c.Connected);
        // State is cleared with the tables, so each case runs as the first tick of its own list.
        State = {};
        const TTableCounters counters = Tick();
        SCOPED_TRACE(std::string("ID \"") + c.Id + (c.Connected ? "\" connected" : "\""));
        if (c.Stays) {
            EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{0x101, 0x102}));
            EXPECT_EQ(RegTable[1].ID.Str(), c.IdAfter);
            EXPECT_FALSE(counters.RowsDeleted);
        } else {
            EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{0x102}));
            EXPECT_EQ(Val(RegTable[1].Row), 1);
            EXPECT_TRUE(RowAndMinutesClear(2));
        }
    }
}

TEST_F(CompactionTest, DeletedRowClosesItsChannelPortListeners) {
    RecordClosesOnly();
    FillRows(2);
    RegTable[1].ID.Assign("D000");
    RegTable[1].PortSocket = 700;
    RegTable[1].PortSocket2 = 701;
    Tick();
    EXPECT_EQ(ClosedByTables(), (std::vector<int>{700, 701}));
    EXPECT_EQ(Val(RegTable[1].PortSocket), 0) << "the row that moved up has no listener";
}

TEST_F(CompactionTest, EmptyRowsLeaveEvenWhenTheyFollowEachOther) {
    RecordClosesOnly();
    FillRows(6);
    // Three rows are empty in two ways, an IDD of 0 or a Row of 0, and rows 2 and 3 are next to
    // each other, so two removals in a row must be handled.
    SetRowIDD(2, 0);     // no number
    RegTable[3].Row = 0; // on no line
    SetRowIDD(5, 0);

    const TTableCounters counters = Tick();

    EXPECT_EQ(counters.Count, 3);
    EXPECT_EQ(counters.FirstMovedRow, 2);
    EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{0x101, 0x104, 0x106}));
    EXPECT_EQ(Lines(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(MinuteTab[2].Minutes[0], 4u);
    EXPECT_EQ(MinuteTab[3].Minutes[0], 6u);
    for (int r = 4; r <= 6; ++r) {
        EXPECT_TRUE(RowAndMinutesClear(r)) << "row " << r;
    }
    EXPECT_TRUE(IndexesConsistent());
}

TEST_F(CompactionTest, EmptyRowOnASortedGridKeepsTheOtherLinesInTheirOrder) {
    FillRows(4);
    // The operator sorted the grid: rows 1..4 show on lines 3, 1, 4, 2.
    const int sortedLines[] = {3, 1, 4, 2};
    for (int r = 1; r <= 4; ++r) {
        RegTable[r].Row = static_cast<std::uint16_t>(sortedLines[r - 1]);
    }
    SetRowIDD(2, 0); // the row on line 1 empties

    Tick();

    EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{0x101, 0x103, 0x104}));
    EXPECT_EQ(Lines(), (std::vector<int>{2, 3, 1})) << "lines below the removed one move up";
}

TEST_F(CompactionTest, BrokenLineNumbersAreRepaired) {
    FillRows(3);
    RegTable[2].Row = 1; // two rows on line 1
    RegTable[3].Row = 9; // a line beyond the list
    // Both a duplicate line and a line past Count end renumbered as 1..Count in table order.
    Tick();
    EXPECT_EQ(Lines(), (std::vector<int>{1, 2, 3}));
}

TEST_F(CompactionTest, EveryChangedRowAndEveryNewLineReachesTheLogSenders) {
    FillRows(3);
    const int sender = AcquireChangeMap();
    // The new map holds every row; taking it here leaves only what the tick itself marks.
    TakeChangedRows(sender);

    Tick();
    EXPECT_EQ(TakeChangedRows(sender), (std::vector<int>{1, 2, 3})) << "the first tick shows all";

    RegTable[1].Change = 1;
    RegTable[3].Change = 1;
    // Row 4 carries no Change mark, yet it reaches the sender because its line is new since the
    // last tick.
    FillRow(4, 0x104); // appended since the last tick, without Change
    SetCount(4);
    Tick();
    EXPECT_EQ(TakeChangedRows(sender), (std::vector<int>{1, 3, 4}));
    for (int r = 1; r <= 4; ++r) {
        EXPECT_EQ(Val(RegTable[r].Change), 0) << "row " << r;
    }

    Tick();
    EXPECT_EQ(TakeChangedRows(sender), std::vector<int>{}) << "nothing changed, nothing sent";

    // Deleting the last row leaves rows 1..3 unmoved, yet all of them are sent again.
    RegTable[4].ID.Assign("D000");
    Tick();
    EXPECT_EQ(TakeChangedRows(sender), (std::vector<int>{1, 2, 3}))
        << "after a deletion the whole list is sent again";
}

TEST_F(CompactionTest, CountersCountSlotsAndRows) {
    FillRows(4);
    RegTable[1].Use = 1;
    // Any nonzero connect time counts as a client, while -1 does not, so only row 1 adds to
    // WithClient.
    RegTable[1].ClientConnectTime = EncodeDate(2021, 3, 5);
    RegTable[3].Use = 1;
    RegTable[4].ClientConnectTime = -1; // not a client
    SocketsIn[0].Use = true;
    // Slots 0 and 41999 are counted and slot 42000 is not, which gives InSlotsUsed 2.
    SocketsIn[41999].Use = true;
    SocketsIn[42000].Use = true; // never handed out, never counted
    SocketsOut[17].Use = true;

    const TTableCounters counters = Tick();

    EXPECT_EQ(counters.InSlotsUsed, 2);
    EXPECT_EQ(counters.OutSlotsUsed, 1);
    EXPECT_EQ(counters.Count, 4);
    // Connected counts rows with Use set, rows 1 and 3, whatever their clients.
    EXPECT_EQ(counters.Connected, 2);
    EXPECT_EQ(counters.WithClient, 1);
    EXPECT_FALSE(counters.RowsDeleted);
    EXPECT_EQ(counters.FirstMovedRow, 0);

    EXPECT_EQ(Tick().WithClient, 1) << "a row with a client counts once, redrawn or not";
}

TEST_F(CompactionTest, EmptyListStaysEmpty) {
    // With Count 0 the tick has nothing to move and must not raise Count.
    const TTableCounters counters = Tick();
    EXPECT_EQ(counters.Count, 0);
    EXPECT_EQ(Count(), 0);
}

} // namespace
} // namespace vexa::test
