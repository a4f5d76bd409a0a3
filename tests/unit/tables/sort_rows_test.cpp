// Sorting the gateway list: the rows move in the table itself with their minute maps, so
// that index, Row and grid line stay one number; the sort is stable, follows each column's
// own order, and is refused while a synchronisation pass runs.
#include "grid/cells/server_grid_cells.h"
#include "platform/codepage.h"
#include "server/tables/change_marks.h"
#include "server/tables/compaction.h"
#include "server/tables/shared_flags.h"
#include "server/tables/sort_rows.h"
#include "tables_fixture.h"

#include <arpa/inet.h>
#include <array>
#include <string>
#include <vector>

namespace vexa::test {
namespace {

class SortRowsTest : public TTablesTest {
  protected:
    void SetUp() override {
        TTablesTest::SetUp();
        ResetChangeMaps();
        SyncBusy = false;
        TabChanged = false;
    }
    void TearDown() override {
        SyncBusy = false;
        ResetChangeMaps();
        TTablesTest::TearDown();
    }

    // Rows with these numbers on lines 1..n, each minute map tagged with its number.
    static void FillRows(const std::vector<std::int64_t>& numbers) {
        int r = 0;
        for (std::int64_t idd : numbers) {
            ++r;
            SetRowIDD(r, idd);
            RegTable[r].Row = static_cast<std::uint16_t>(r);
            MinuteTab[r].IDD = idd;
            MinuteTab[r].Minutes[3] = static_cast<std::uint64_t>(idd) * 7;
        }
        SetCount(r);
    }
    static std::vector<std::int64_t> Numbers() {
        std::vector<std::int64_t> numbers;
        for (int r = 1; r <= Count(); ++r) {
            numbers.push_back(Val(RegTable[r].IDD));
        }
        return numbers;
    }
    // Every row on its own line, with its own minute map, changed and findable by number.
    static void ExpectConsistent() {
        for (int r = 1; r <= Count(); ++r) {
            EXPECT_EQ(Val(RegTable[r].Row), r);
            EXPECT_EQ(Val(RegTable[r].Change), 1);
            EXPECT_EQ(MinuteTab[r].IDD, Val(RegTable[r].IDD));
            EXPECT_EQ(MinuteTab[r].Minutes[3], static_cast<std::uint64_t>(RegTable[r].IDD) * 7);
            EXPECT_EQ(FirstRowOfIDD(RegTable[r].IDD), r);
        }
        EXPECT_TRUE(IndexesConsistent());
    }
};

TEST_F(SortRowsTest, ByNumberBothWaysKeepsRowEqualToTheLineAndTheMinutesBesideTheirRows) {
    FillRows({0x30, 0x10, 0x50, 0x20, 0x40});
    ASSERT_EQ(SortRegTable(GridGate, false), TSortResult::Sorted);
    EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{0x10, 0x20, 0x30, 0x40, 0x50}));
    ExpectConsistent();
    EXPECT_TRUE(TabChanged);

    ASSERT_EQ(SortRegTable(GridGate, true), TSortResult::Sorted);
    EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{0x50, 0x40, 0x30, 0x20, 0x10}));
    ExpectConsistent();
}

TEST_F(SortRowsTest, RefusedWhileASynchronisationRunsAndTheTableIsUntouched) {
    FillRows({3, 1, 2});
    SyncBusy = true;
    EXPECT_EQ(SortRegTable(GridGate, false), TSortResult::SyncRunning);
    EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{3, 1, 2}));
    EXPECT_EQ(Val(RegTable[1].Change), 0);
    EXPECT_FALSE(TabChanged);
    SyncBusy = false;
    EXPECT_EQ(SortRegTable(GridGate, false), TSortResult::Sorted);
    EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(SortRowsTest, BadColumnsAreRefused) {
    FillRows({2, 1});
    EXPECT_EQ(SortRegTable(-1, false), TSortResult::BadColumn);
    EXPECT_EQ(SortRegTable(GridColumnCount, false), TSortResult::BadColumn);
    EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{2, 1}));
}

TEST_F(SortRowsTest, EqualKeysKeepTheirOrder) {
    FillRows({1, 2, 3, 4});
    RegTable[1].Use = 0;
    RegTable[2].Use = 1;
    RegTable[3].Use = 0;
    RegTable[4].Use = 1;
    ASSERT_EQ(SortRegTable(GridLink, false), TSortResult::Sorted);
    // Connected ("1") before offline ("2"), each group in its old order.
    EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{2, 4, 1, 3}));
}

// Each column orders by what it shows, not by the bytes of its text.
TEST_F(SortRowsTest, ColumnsOrderByTheirOwnKeys) {
    struct TCase {
        const char* Name;
        int Column;
        void (*Set)(TGateDesc& row, int i); // i = 0..3: the row's place before the sort
        std::vector<std::int64_t> Expected; // ascending
    };
    const std::vector<TCase> cases = {
        {"type by |Ver|, UDP folded",
         GridType,
         [](TGateDesc& row, int i) {
             row.Ver = std::array<int, 4>{21, -3, 91, 11}[i];
         },
         {2, 4, 1, 3}},
        {"operator by number, none first",
         GridNetwork,
         [](TGateDesc& row, int i) {
             row.Oper.Assign(
                 Utf8ToCp1251(std::array<const char*, 4>{"Tele2", "МТС", "other", "билайн"}[i]));
         },
         // Tele2 7, МТС 1, none 0; a lower-case Cyrillic name is no match (0), kept in order.
         {3, 4, 2, 1}},
        {"level by signal picture, not by the byte",
         GridLevel,
         [](TGateDesc& row, int i) {
             row.Ver = 17;
             row.RSSI = std::array<std::uint8_t, 4>{0xC4, 0x91, 0xB4, 0xF0}[i]; // -60 -111 -76 -16
         },
         {2, 3, 1, 4}},
        {"traffic by what the column shows (session while connected)",
         GridTrafficIn,
         [](TGateDesc& row, int i) {
             row.Use = i % 2;
             row.TrafficIn = std::array<std::uint32_t, 4>{900, 10, 900, 30}[i];
             row.TrafficAllIn = std::array<std::uint32_t, 4>{5, 999, 20, 999}[i];
         },
         {1, 2, 3, 4}},
        {"disconnect: empty, then marks, then dates",
         GridDisconnect,
         [](TGateDesc& row, int i) {
             if (i == 0) {
                 row.DisconnectTime = 45000.5;
             } else if (i == 1) {
                 row.ID.Assign("D180");
             } else if (i == 2) {
                 row.DisconnectTime = 44000.25;
             }
         },
         {4, 2, 3, 1}},
        {"ports by the first, then the second",
         GridPort,
         [](TGateDesc& row, int i) {
             row.PortNum1 = std::array<std::uint16_t, 4>{30000, 0, 30000, 20000}[i];
             row.PortNum2 = std::array<std::uint16_t, 4>{30002, 0, 30001, 0}[i];
         },
         {2, 4, 3, 1}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetTables();
        FillRows({1, 2, 3, 4});
        for (int i = 0; i < 4; ++i) {
            c.Set(RegTable[i + 1], i);
        }
        ASSERT_EQ(SortRegTable(c.Column, false), TSortResult::Sorted);
        EXPECT_EQ(Numbers(), c.Expected);
        ExpectConsistent();
    }
}

// By the address the grid shows: that of the row's own gateway's slot; a slot past the
// table, or one that holds another gateway, is no address.
TEST_F(SortRowsTest, GateAddressColumnSortsByTheSlotsAddressAndIgnoresSlotsOutOfTheTable) {
    FillRows({1, 2, 3, 4});
    const auto hold = [](int slot, std::int64_t idd, std::uint32_t address) {
        SocketsIn[static_cast<std::size_t>(slot)].Use = true;
        SocketsIn[static_cast<std::size_t>(slot)].IDD = idd;
        SocketsIn[static_cast<std::size_t>(slot)].Addr.sin_addr.s_addr = htonl(address);
        NoteInIDD(slot, idd);
    };
    hold(5, 1, 0x0A000009);  // 10.0.0.9
    hold(6, 3, 0x0A000002);  // 10.0.0.2
    hold(7, 99, 0x0A000001); // another gateway's
    RegTable[1].PacketType = 5u << 16;
    RegTable[2].PacketType = 0xFFF0u << 16; // no such slot: sorts as no address
    RegTable[3].PacketType = 6u << 16;
    RegTable[4].PacketType = 7u << 16;
    ASSERT_EQ(SortRegTable(GridGateIP, false), TSortResult::Sorted);
    EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{2, 4, 3, 1}));
}

// After a sort the next display tick hands every row to the log senders again (their
// Row changed) and leaves the order as it is.
TEST_F(SortRowsTest, TheNextDisplayTickMarksEveryRowAndKeepsTheOrder) {
    FillRows({3, 1, 2});
    TCompactionState state;
    std::vector<int> changed;
    CompactRegTable(state, &changed);
    const int entry = AcquireChangeMap();
    ASSERT_GE(entry, 0);
    TakeChangedRows(entry);
    ASSERT_EQ(SortRegTable(GridGate, false), TSortResult::Sorted);
    CompactRegTable(state, &changed);
    EXPECT_EQ(changed, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(TakeChangedRows(entry), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Numbers(), (std::vector<std::int64_t>{1, 2, 3}));
}

} // namespace
} // namespace vexa::test
