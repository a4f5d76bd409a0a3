// The mark a failing listener leaves on its row: the rows that gain or lose it are drawn
// again, the grid's copy carries it and its picture, and a listener that keeps failing is
// counted once, not at every try.
#include "grid/cells/server_grid_cells.h"
#include "server/tables/grid_copy.h"
#include "server/tables/listener_failures.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

constexpr std::int64_t Registered = 0x12345678;
constexpr std::int64_t Fixed = 0x90020000;
constexpr std::size_t ChannelKind = static_cast<std::size_t>(TListenerKind::Channel);

class ListenerFailures : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetTables();
        ResetListenerFailures();
        for (const std::int64_t idd : {Registered, Fixed}) {
            const int row = Count() + 1;
            SetCount(row);
            SetRowIDD(row, idd);
            RegTable[row].Row = static_cast<std::uint16_t>(row);
        }
        RegTable[1].PortNum1 = 30000;
        RegTable[2].Ver = 91;
        Settle();
    }
    void TearDown() override {
        ResetListenerFailures();
        ResetTables();
        TabChanged.store(false);
    }
    static void Settle() {
        RegTable[1].Change = 0;
        RegTable[2].Change = 0;
        TabChanged.store(false);
    }
    static std::vector<TFailedListener> Note(TListenerKind kind,
                                             std::vector<TFailedListener> failing) {
        TTablesGuard guard;
        return NoteFailedListeners(kind, std::move(failing));
    }
    static bool Marked(int row) {
        const TGridBatch batch = SnapshotGridRows();
        return batch.Lines.at(static_cast<std::size_t>(row - 1)).ListenerFailed;
    }
};

TEST_F(ListenerFailures, TheRowsMarkComesAndGoesWithItsListener) {
    const auto anew = Note(TListenerKind::Channel, {{30000, Registered}, {30000, Registered}});
    ASSERT_EQ(anew.size(), 1u);
    EXPECT_EQ(anew[0].Port, 30000);
    EXPECT_NE(static_cast<int>(RegTable[1].Change), 0) << "the row is drawn again with its mark";
    EXPECT_EQ(static_cast<int>(RegTable[2].Change), 0);
    EXPECT_TRUE(TabChanged.load());
    EXPECT_TRUE(Marked(1));
    EXPECT_FALSE(Marked(2));

    // Still failing at the next try: nothing new to say or count, nothing to draw.
    Settle();
    EXPECT_TRUE(Note(TListenerKind::Channel, {{30000, Registered}}).empty());
    EXPECT_EQ(static_cast<int>(RegTable[1].Change), 0);
    EXPECT_FALSE(TabChanged.load());

    // Another kind's failure marks its own row and leaves the channel's alone.
    EXPECT_EQ(Note(TListenerKind::Fixed, {{20000, Fixed}}).size(), 1u);
    EXPECT_TRUE(Marked(1));
    EXPECT_TRUE(Marked(2));

    // Open at last: the mark goes and the row is drawn again; the count of failures begun
    // stays.
    Settle();
    EXPECT_TRUE(Note(TListenerKind::Channel, {}).empty());
    EXPECT_NE(static_cast<int>(RegTable[1].Change), 0);
    EXPECT_FALSE(Marked(1));
    EXPECT_TRUE(Marked(2));
    const TListenerFailureCounts counts = ListenerFailureCounts();
    EXPECT_EQ(counts.Failing[ChannelKind], 0u);
    EXPECT_EQ(counts.Began[ChannelKind], 1u);
}

TEST_F(ListenerFailures, AFailedListenerHasAPictureOfItsOwnWhateverThePortsSay) {
    RegTable[1].PortUse1 = 1; // an open channel would be green
    EXPECT_EQ(PortBulletPicture(PortBullet(RegTable[1], false)), "bullet_green");
    EXPECT_EQ(PortBulletPicture(PortBullet(RegTable[1], true)), "bullet_failed");
    // A fixed-port row without channel ports shows it too.
    EXPECT_EQ(PortBulletPicture(PortBullet(RegTable[2], true)), "bullet_failed");
}

} // namespace
} // namespace vexa
