// The log senders' change maps: a new map holds the whole list, a change reaches every
// active map exactly once, taking empties the map, and the 40 entries are handed out and
// taken back without leaking marks from one connection to the next.
#include "server/tables/change_marks.h"
#include "tables_fixture.h"

namespace vexa::test {
namespace {

class ChangeMarksTest : public TTablesTest {
  protected:
    void SetUp() override {
        TTablesTest::SetUp();
        ResetChangeMaps();
    }
    void TearDown() override {
        ResetChangeMaps();
        TTablesTest::TearDown();
    }
};

using Rows = std::vector<int>;

TEST_F(ChangeMarksTest, NewMapHoldsEveryRowInUseOnce) {
    SetCount(3);
    const int entry = AcquireChangeMap();
    ASSERT_EQ(entry, 0);
    EXPECT_TRUE(ChangeMapActive(entry));
    EXPECT_EQ(TakeChangedRows(entry), (Rows{1, 2, 3}));
    EXPECT_EQ(TakeChangedRows(entry), Rows{}) << "taking clears the marks";
}

TEST_F(ChangeMarksTest, ChangeReachesEveryActiveMapOnceInAscendingOrder) {
    const int first = AcquireChangeMap();
    const int second = AcquireChangeMap();
    ASSERT_NE(first, second);
    // Word edges of the bit arrays and the last row of the table.
    for (int row : {40001, 64, 5, 63, 0, 5, 64}) {
        MarkRowChanged(row);
    }
    const Rows expected{0, 5, 63, 64, 40001};
    EXPECT_EQ(TakeChangedRows(first), expected);
    EXPECT_EQ(TakeChangedRows(second), expected) << "one sender's take leaves the other's";

    const int late = AcquireChangeMap();
    EXPECT_EQ(TakeChangedRows(late), Rows{}) << "earlier changes are not replayed (Count 0)";
}

TEST_F(ChangeMarksTest, FortyEntriesThenNoneUntilOneIsReleased) {
    std::vector<int> entries;
    for (int i = 0; i < LogSenderCount; ++i) {
        entries.push_back(AcquireChangeMap());
    }
    for (int i = 0; i < LogSenderCount; ++i) {
        EXPECT_EQ(entries[static_cast<std::size_t>(i)], i);
    }
    EXPECT_EQ(AcquireChangeMap(), -1) << "the 41st connection gets no entry";

    MarkRowChanged(9);
    ReleaseChangeMap(17);
    EXPECT_FALSE(ChangeMapActive(17));
    MarkRowChanged(10);
    EXPECT_EQ(TakeChangedRows(17), Rows{}) << "a free entry is not marked";

    SetCount(2);
    EXPECT_EQ(AcquireChangeMap(), 17);
    EXPECT_EQ(TakeChangedRows(17), (Rows{1, 2})) << "the old connection's marks are gone";
    EXPECT_EQ(TakeChangedRows(16), (Rows{9, 10}));
}

TEST_F(ChangeMarksTest, OutOfRangeValuesAreIgnored) {
    const int entry = AcquireChangeMap();
    MarkRowChanged(-1);
    MarkRowChanged(RowTotal);
    EXPECT_EQ(TakeChangedRows(entry), Rows{});
    for (int bad : {-1, LogSenderCount, 1000}) {
        EXPECT_FALSE(ChangeMapActive(bad));
        EXPECT_EQ(TakeChangedRows(bad), Rows{});
        ReleaseChangeMap(bad);
    }
    EXPECT_TRUE(ChangeMapActive(entry));

    Rows reused{7, 8};
    MarkRowChanged(3);
    TakeChangedRows(entry, reused);
    EXPECT_EQ(reused, Rows{3}) << "the caller's buffer is emptied first";
}

} // namespace
} // namespace vexa::test
