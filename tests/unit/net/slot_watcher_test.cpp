// The watcher of a slot thread after another thread freed one of its slots: the descriptor
// left every set and was closed, so the watcher's own entry for it is stale until a sweep.
// A new connection that gets the same slot and the same descriptor number, or the old number
// in another slot, must be watched all the same.
#include "server/net/slot_watcher.h"
#include "tests/support/bytes.h"
#include "tests/support/loopback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vexa {
namespace {

using test_support::TBytes;

using namespace std::chrono_literals;
using test_support::TUniqueFd;

class SlotWatcher : public ::testing::Test {
  protected:
    // A new connection whose server end has exactly the number `number` (closed before).
    TUniqueFd ConnectionAt(int number) {
        auto [peer, server] = test_support::ConnectedPair();
        EXPECT_TRUE(peer.Valid() && server.Valid());
        EXPECT_EQ(::dup2(server.Get(), number), number);
        return std::move(peer);
    }
    // What another thread's DisconnectSocket does to a descriptor some watcher holds.
    static void CloseElsewhere(int fd) {
        TSlotWatcher::ForgetEverywhere(fd);
        ::close(fd);
    }
    // A connection watched in slot 0 that another thread then closed: its number is free.
    // Its peer stays open, so that the next connection's ends take other numbers.
    int WatchedInSlot0ThenClosedElsewhere() {
        auto [peer, own] = test_support::ConnectedPair();
        ClosedPeer = std::move(peer);
        const int number = own.Release();
        EXPECT_TRUE(Watcher.Watch(0, number));
        CloseElsewhere(number);
        return number;
    }
    std::vector<TSlotWatcher::TEvent> Ready() {
        bool woken = false;
        return Watcher.Wait(1000, woken);
    }

    TUniqueFd ClosedPeer;
    TUniqueFd Wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    TSlotWatcher Watcher{Wake.Get()};
};

TEST_F(SlotWatcher, SameSlotAndNumberForANewConnection) {
    const int number = WatchedInSlot0ThenClosedElsewhere();

    TUniqueFd peer = ConnectionAt(number);
    EXPECT_TRUE(Watcher.Watch(0, number));
    ASSERT_TRUE(test_support::SendAll(peer.Get(), TBytes{1}));
    const auto ready = Ready();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].Slot, 0);
    EXPECT_EQ(ready[0].Fd, number);
    ::close(number);
}

TEST_F(SlotWatcher, OldNumberServingAnotherSlotStaysWatched) {
    const int number = WatchedInSlot0ThenClosedElsewhere();

    TUniqueFd peer = ConnectionAt(number);
    EXPECT_TRUE(Watcher.Watch(1, number));
    auto [otherPeer, other] = test_support::ConnectedPair();
    EXPECT_TRUE(Watcher.Watch(0, other.Get())); // slot 0's stale entry gives way
    ASSERT_TRUE(test_support::SendAll(peer.Get(), TBytes{1}));
    const auto ready = Ready();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].Slot, 1);
    EXPECT_EQ(ready[0].Fd, number);
    ::close(number);
}

// A descriptor handed on without being closed (to a log sender, to another thread's slot)
// is still open: when its slot is watched with a new one, the old one leaves this set, and
// a late event for it does not cost the slot its new descriptor.
TEST_F(SlotWatcher, HandedOnDescriptorLeavesTheSetWithoutTakingTheNewOne) {
    auto [oldPeer, old] = test_support::ConnectedPair();
    auto [newPeer, fresh] = test_support::ConnectedPair();
    EXPECT_TRUE(Watcher.Watch(0, old.Get()));
    EXPECT_TRUE(Watcher.Watch(0, fresh.Get()));
    Watcher.Forget(0, old.Get());
    EXPECT_TRUE(Watcher.Watching(0, fresh.Get()));

    ASSERT_TRUE(test_support::SendAll(oldPeer.Get(), TBytes{1}));
    ASSERT_TRUE(test_support::SendAll(newPeer.Get(), TBytes{2}));
    const auto ready = Ready();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].Slot, 0);
    EXPECT_EQ(ready[0].Fd, fresh.Get());
}

// Forgetting a number that another slot of this thread holds now leaves that slot watched.
TEST_F(SlotWatcher, ForgettingAStaleEntryLeavesTheNumbersNewSlotAlone) {
    const int number = WatchedInSlot0ThenClosedElsewhere();

    TUniqueFd peer = ConnectionAt(number);
    EXPECT_TRUE(Watcher.Watch(1, number));
    Watcher.Forget(0, number);
    ASSERT_TRUE(test_support::SendAll(peer.Get(), TBytes{1}));
    const auto ready = Ready();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].Slot, 1);
    EXPECT_TRUE(Watcher.Watching(1, number));
    ::close(number);
}

// A descriptor the kernel will not watch (a directory cannot be polled) is not taken for a
// watched one: its slot would wait for an event that never comes.
TEST_F(SlotWatcher, ADescriptorTheKernelRefusesIsNotWatched) {
    TUniqueFd directory{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_TRUE(directory.Valid());
    auto [peer, own] = test_support::ConnectedPair();
    ASSERT_TRUE(Watcher.Watch(2, own.Get()));

    EXPECT_FALSE(Watcher.Watch(2, directory.Get()));
    EXPECT_FALSE(Watcher.Watching(2, directory.Get()));
    EXPECT_FALSE(Watcher.Watching(2, own.Get())) << "the slot's older descriptor is let go";
    EXPECT_EQ(Watcher.DescriptorFor(2), -1);
    EXPECT_EQ(Watcher.Size(), 0u);
}

} // namespace
} // namespace vexa
