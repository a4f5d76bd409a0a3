// The deadline sweep of a slot thread: a thread that names each slot's next check time is
// not swept slot by slot every second, so these cases make sure a slot still goes within a
// second of its deadline when activity moved the deadline later, and when a rule change
// moved it earlier without the slot being served. And the order of a pass: a slot that
// always has more waiting is served after the others that are ready with it.
#include "platform/clock.h"
#include "server/net/slot_thread.h"
#include "server/tables/tables.h"
#include "tests/support/bytes.h"
#include "tests/support/loopback.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

using test_support::TBytes;

using namespace std::chrono_literals;
using test_support::TUniqueFd;
using test_support::WaitUntil;

constexpr int TestSlots = 3;

// Slots with a deadline each; a received byte moves the slot's deadline to now + Extend.
// The table fields are plain arrays here, guarded by the same TablesLock.
class TDeadlineThread final : public TSlotThread {
  public:
    TDeadlineThread() : TSlotThread("SlotThreadTest", TestSlots) {}
    ~TDeadlineThread() override {
        Terminate();
        WaitFor();
    }

    std::array<int, TestSlots> Fd{};
    std::array<TDateTime, TestSlots> Deadline{};
    std::vector<int> Expired;
    std::vector<int> Dropped; // freed because they could not be watched
    std::atomic<bool> RulesChanged{false};
    double Extend = 0;

    bool WasExpired(int slot) {
        TTablesGuard guard;
        return std::find(Expired.begin(), Expired.end(), slot) != Expired.end();
    }
    bool WasDropped(int slot) {
        TTablesGuard guard;
        return std::find(Dropped.begin(), Dropped.end(), slot) != Dropped.end();
    }

  protected:
    bool Holds(int slot, int fd) const override { return fd > 0 && Fd[slot] == fd; }
    int DescriptorOf(int slot) const override { return Fd[slot]; }
    bool Serve(int slot, int fd) override {
        char byte = 0;
        if (::read(fd, &byte, 1) != 1) {
            return true;
        }
        Deadline[slot] = Now() + Extend;
        return true;
    }
    void Failed(int) override {}
    void Unwatchable(int slot) override {
        Dropped.push_back(slot);
        Fd[slot] = 0;
    }
    bool Expire(int slot, TDateTime now) override {
        if (now <= Deadline[slot]) {
            return false;
        }
        Expired.push_back(slot);
        Fd[slot] = 0;
        return true;
    }
    TDateTime NextCheck(int slot) const override { return Deadline[slot]; }
    bool DeadlineRulesChanged() override { return RulesChanged.exchange(false); }
};

class SlotThreadSweep : public ::testing::Test {
  protected:
    SlotThreadSweep() {
        SetClock(&Clock);
        for (int slot = 0; slot < TestSlots; ++slot) {
            auto [peer, own] = test_support::ConnectedPair();
            Peers[slot] = std::move(peer);
            Own[slot] = std::move(own);
            Thread.Fd[slot] = Own[slot].Get();
            Thread.Deadline[slot] = Start + SecondsToDays(5);
        }
        Thread.Extend = SecondsToDays(20);
    }
    ~SlotThreadSweep() override {
        Thread.Terminate();
        Thread.WaitFor();
        SetClock(nullptr);
    }

    const TDateTime Start = EncodeDateTime({2026, 12, 13, 12, 0, 0, 0});
    TFixedClock Clock{Start};
    std::array<TUniqueFd, TestSlots> Peers;
    std::array<TUniqueFd, TestSlots> Own;
    TDeadlineThread Thread;
};

TEST_F(SlotThreadSweep, ActivityPutsTheDeadlineOffAndTheSlotGoesAtTheNewOne) {
    Thread.Start();
    ASSERT_TRUE(test_support::SendAll(Peers[0].Get(), TBytes{1}));
    ASSERT_TRUE(WaitUntil(
        [&] {
            TTablesGuard guard;
            return Thread.Deadline[0] > Start + SecondsToDays(10);
        },
        5s));

    Clock.Set(Start + SecondsToDays(6));
    ASSERT_TRUE(WaitUntil([&] { return Thread.WasExpired(1) && Thread.WasExpired(2); }, 3s));
    EXPECT_FALSE(Thread.WasExpired(0)) << "its deadline moved to 20 s";

    Clock.Set(Start + SecondsToDays(21));
    EXPECT_TRUE(WaitUntil([&] { return Thread.WasExpired(0); }, 3s));
}

TEST_F(SlotThreadSweep, ChangedRulesHaveEveryDeadlineLookedAtAgain) {
    {
        TTablesGuard guard;
        Thread.Deadline[2] = Start + SecondsToDays(100);
    }
    Thread.Start();
    Clock.Set(Start + SecondsToDays(6));
    ASSERT_TRUE(WaitUntil([&] { return Thread.WasExpired(0) && Thread.WasExpired(1); }, 3s));
    {
        // Moved earlier without the slot being served: only a rule change tells the thread.
        TTablesGuard guard;
        Thread.Deadline[2] = Start;
    }
    Thread.RulesChanged = true;
    EXPECT_TRUE(WaitUntil([&] { return Thread.WasExpired(2); }, 3s));
}

// A slot whose descriptor the kernel will not watch (a directory cannot be polled) would
// never be served: it is freed at once, whether the thread found it at its start or was
// handed it later, and not left for its deadline, which the clock here never reaches.
TEST_F(SlotThreadSweep, ASlotThatCannotBeWatchedIsFreedAtOnce) {
    TUniqueFd found{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    TUniqueFd handed{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_TRUE(found.Valid() && handed.Valid());
    {
        TTablesGuard guard;
        Thread.Fd[1] = found.Get();
    }
    Thread.Start();
    EXPECT_TRUE(WaitUntil([&] { return Thread.WasDropped(1); }, 5s));
    {
        TTablesGuard guard;
        Thread.Fd[2] = handed.Get();
    }
    Thread.Hand(2, handed.Get());
    EXPECT_TRUE(WaitUntil([&] { return Thread.WasDropped(2); }, 5s));

    // The slot beside them is served as before.
    ASSERT_TRUE(test_support::SendAll(Peers[0].Get(), TBytes{1}));
    EXPECT_TRUE(WaitUntil(
        [&] {
            TTablesGuard guard;
            return Thread.Deadline[0] > Start + SecondsToDays(10);
        },
        5s));
    EXPECT_FALSE(Thread.WasDropped(0));
}

// Reads at most ReadSize bytes a service (a slot in Peek leaves them waiting, so it stays
// ready) and notes the slot busy when it got that many; records every service with the
// number of the pass it was in and whether it was told to take a short turn.
class TOrderThread final : public TSlotThread {
  public:
    static constexpr std::size_t ReadSize = 4;
    struct TService {
        int Pass;
        int Slot;
        bool Short; // told to take a short turn
    };

    TOrderThread() : TSlotThread("SlotOrderTest", TestSlots) {}
    ~TOrderThread() override {
        Terminate();
        WaitFor();
    }

    std::array<int, TestSlots> Fd{};
    std::array<bool, TestSlots> Peek{};
    std::vector<TService> Services;
    int Passes = 0;

  protected:
    bool Holds(int slot, int fd) const override { return fd > 0 && Fd[slot] == fd; }
    int DescriptorOf(int slot) const override { return Fd[slot]; }
    bool Serve(int slot, int fd) override {
        std::array<char, ReadSize> bytes{};
        const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), Peek[slot] ? MSG_PEEK : 0);
        Services.push_back({Passes, slot, ReadShort(slot)});
        if (n == static_cast<ssize_t>(ReadSize)) {
            NoteBusy();
        }
        return true;
    }
    void Failed(int) override {}
    void Unwatchable(int) override {}
    bool Expire(int, TDateTime) override { return false; }
    void AfterServing() override {
        TTablesGuard guard;
        ++Passes;
    }
};

struct TOrderRig {
    TOrderRig() {
        for (int slot = 0; slot < TestSlots; ++slot) {
            auto [peer, mine] = test_support::ConnectedPair();
            Peers[slot] = std::move(peer);
            Own[slot] = std::move(mine);
            Thread.Fd[slot] = Own[slot].Get();
        }
        // Slot 0 stays ready in every pass once it has bytes.
        Thread.Peek[0] = true;
    }
    std::size_t Count(int slot) {
        TTablesGuard guard;
        return static_cast<std::size_t>(
            std::count_if(Thread.Services.begin(), Thread.Services.end(),
                          [slot](const auto& s) { return s.Slot == slot; }));
    }

    std::array<TUniqueFd, TestSlots> Peers;
    std::array<TUniqueFd, TestSlots> Own;
    TOrderThread Thread;
};

TEST(SlotThreadOrder, ABusySlotIsServedAfterTheOthersReadyInTheSamePass) {
    TOrderRig rig;
    TOrderThread& thread = rig.Thread;
    thread.Start();
    // Slot 2, whose number comes later than busy slot 0's, gets one byte.
    ASSERT_TRUE(test_support::SendAll(rig.Peers[0].Get(), TBytes(64, 0x41)));
    ASSERT_TRUE(WaitUntil([&] { return rig.Count(0) >= 3; }, 5s));
    ASSERT_TRUE(test_support::SendAll(rig.Peers[2].Get(), TBytes{0x42}));
    ASSERT_TRUE(WaitUntil([&] { return rig.Count(2) >= 1; }, 5s));

    TTablesGuard guard;
    const auto quiet = std::find_if(thread.Services.begin(), thread.Services.end(),
                                    [](const auto& s) { return s.Slot == 2; });
    const auto busyInSamePass =
        std::find_if(thread.Services.begin(), thread.Services.end(),
                     [&](const auto& s) { return s.Slot == 0 && s.Pass == quiet->Pass; });
    ASSERT_NE(busyInSamePass, thread.Services.end())
        << "slot 0 still had bytes waiting, so it was ready in the same pass";
    EXPECT_LT(quiet, busyInSamePass) << "the busy slot went first";
    EXPECT_TRUE(busyInSamePass->Short) << "another slot was served in its pass";
}

TEST(SlotThreadOrder, ABusySlotTakesShortTurnsOnlyWhileOthersAreServed) {
    TOrderRig rig;
    TOrderThread& thread = rig.Thread;
    thread.Start();
    ASSERT_TRUE(test_support::SendAll(rig.Peers[0].Get(), TBytes(64, 0x41)));
    ASSERT_TRUE(WaitUntil([&] { return rig.Count(0) >= 3; }, 5s));
    // Alone for longer than what counts as lately, then slot 1 gets a byte.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(test_support::SendAll(rig.Peers[1].Get(), TBytes{0x42}));
    ASSERT_TRUE(WaitUntil([&] { return rig.Count(1) >= 1; }, 5s));
    const std::size_t before = rig.Count(0);
    ASSERT_TRUE(WaitUntil([&] { return rig.Count(0) >= before + 3; }, 5s));

    TTablesGuard guard;
    const auto& services = thread.Services;
    const auto other =
        std::find_if(services.begin(), services.end(), [](const auto& s) { return s.Slot == 1; });
    const auto alone = std::find_if(std::make_reverse_iterator(other), services.rend(),
                                    [](const auto& s) { return s.Slot == 0; });
    const auto after =
        std::find_if(other, services.end(), [](const auto& s) { return s.Slot == 0; });
    ASSERT_NE(alone, services.rend());
    ASSERT_NE(after, services.end());
    EXPECT_FALSE(alone->Short) << "nobody else wanted the thread";
    EXPECT_TRUE(after->Short) << "slot 1 was served a moment before";
}

} // namespace
} // namespace vexa
