// The through-channel queues: what the relay appends goes to the connections in use only,
// in order, up to the cap and never over bytes already queued; the send thread is woken
// when an empty queue receives bytes; and the slot table hands out ten slots.
#include "server/net/thru_queues.h"
#include "tests/support/bytes.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <numeric>
#include <poll.h>
#include <vector>

namespace vexa {
namespace {

using test_support::TBytes;

TBytes Sequence(std::size_t size, std::uint8_t first) {
    TBytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TBytes QueuedOf(int slot) {
    TThruGuard guard;
    const TThruSlot& s = guard[slot];
    return TBytes(s.Queue.begin(), s.Queue.begin() + static_cast<std::ptrdiff_t>(s.Queued));
}

bool QueuedSignalled() {
    pollfd p{ThruQueuedFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

class ThruQueues : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetThruSlots();
        ConsumeThruQueued();
    }
    void TearDown() override {
        ResetThruSlots();
        ConsumeThruQueued();
    }
};

TEST_F(ThruQueues, NothingIsQueuedWithoutAConnection) {
    ThruChannelAppend(Sequence(100, 0));
    for (int i = 0; i < ThruSlotCount; ++i) {
        EXPECT_TRUE(QueuedOf(i).empty()) << i;
    }
    EXPECT_FALSE(QueuedSignalled());
}

TEST_F(ThruQueues, OnlySlotsInUseReceiveAndInOrder) {
    {
        TThruGuard guard;
        ASSERT_EQ(guard.Take(101), 0);
        ASSERT_EQ(guard.Take(102), 1);
        ASSERT_EQ(guard.Take(103), 2);
        EXPECT_EQ(guard.Release(1), 102);
    }
    EXPECT_EQ(ThruSlotsInUse(), 2);
    const TBytes first = {0x01, 0x02};
    const TBytes second = {0x03};
    ThruChannelAppend(first);
    ThruChannelAppend(second);
    const TBytes both = {0x01, 0x02, 0x03};
    EXPECT_EQ(QueuedOf(0), both);
    EXPECT_TRUE(QueuedOf(1).empty());
    EXPECT_EQ(QueuedOf(2), both);
    for (int i = 3; i < ThruSlotCount; ++i) {
        EXPECT_TRUE(QueuedOf(i).empty()) << i;
    }
}

TEST_F(ThruQueues, AFullQueueDropsWhatComesAndKeepsWhatItHolds) {
    {
        TThruGuard guard;
        ASSERT_EQ(guard.Take(101), 0);
    }
    const TBytes a = Sequence(8000, 0);
    const TBytes b = Sequence(300, 0x80);
    ThruChannelAppend(a);
    ThruChannelAppend(b);
    ThruChannelAppend(TBytes(50, 0xEE)); // no room left at all

    TBytes expected = a;
    expected.insert(expected.end(), b.begin(), b.begin() + (ThruQueueSize - a.size()));
    const TBytes queued = QueuedOf(0);
    ASSERT_EQ(queued.size(), ThruQueueSize);
    EXPECT_EQ(queued, expected);
}

TEST_F(ThruQueues, AnEmptyQueueThatReceivesWakesTheSender) {
    {
        TThruGuard guard;
        ASSERT_EQ(guard.Take(101), 0);
    }
    ASSERT_GE(ThruQueuedFd(), 0);
    ThruChannelAppend(TBytes{0x01});
    EXPECT_TRUE(QueuedSignalled());
    ConsumeThruQueued();
    // The sender has not drained yet: it is already due, no second wake.
    ThruChannelAppend(TBytes{0x02});
    EXPECT_FALSE(QueuedSignalled());
    // Drained: the next bytes wake it again.
    {
        TThruGuard guard;
        guard[0].Queued = 0;
    }
    ThruChannelAppend(TBytes{0x03});
    EXPECT_TRUE(QueuedSignalled());
}

TEST_F(ThruQueues, TenSlotsAndAReleasedOneIsTakenAgainEmpty) {
    TThruGuard guard;
    for (int i = 0; i < ThruSlotCount; ++i) {
        ASSERT_EQ(guard.Take(100 + i), i);
    }
    EXPECT_EQ(guard.Take(200), -1);
    EXPECT_EQ(ThruSlotsInUse(), ThruSlotCount);

    guard[4].Queued = 10;
    EXPECT_EQ(guard.Release(4), 104);
    EXPECT_EQ(guard.Release(4), 0); // freeing twice hands out no descriptor
    EXPECT_EQ(ThruSlotsInUse(), ThruSlotCount - 1);
    EXPECT_EQ(guard.Take(300), 4);
    EXPECT_EQ(guard[4].Socket, 300);
    EXPECT_EQ(guard[4].Queued, 0u);
}

} // namespace
} // namespace vexa
