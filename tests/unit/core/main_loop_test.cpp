// The main loop's timers and posts: which callbacks run, how often, and in what order.
#include "server/core/main_loop.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace vexa {
namespace {

// AddTimer takes an interval in milliseconds, a one-shot flag and a callback, and returns an id.
// Timers start disabled until SetEnabled is called. On the third tick the handler disables itself
// and posts Quit(7), so Run returns 7 and no fourth tick follows.
TEST(MainLoop, PeriodicTimerRunsUntilItsHandlerStopsIt) {
    TMainLoop loop;
    int ticks = 0;
    // The timer id is captured by reference and assigned before the timer is enabled, so the
    // callback sees the real id.
    int timer = -1;
    timer = loop.AddTimer(1, false, [&] {
        if (++ticks == 3) {
            loop.SetEnabled(timer, false);
            loop.Post([&] { loop.Quit(7); });
        }
    });
    loop.SetEnabled(timer, true);
    EXPECT_EQ(loop.Run(), 7);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(loop.Enabled(timer));
}

// A one-shot timer that re-enables itself from inside its callback fires once more, giving exactly
// two shots. The 50 ms one-shot timer then ends the run.
TEST(MainLoop, OneShotTimerRunsOnceAndCanRearmItself) {
    TMainLoop loop;
    std::vector<int> order;
    int shot = -1;
    shot = loop.AddTimer(1, true, [&] {
        order.push_back(1);
        EXPECT_FALSE(loop.Enabled(shot)); // disabled before its callback runs
        if (order.size() < 2) {
            loop.SetEnabled(shot, true);
        }
    });
    const int ender = loop.AddTimer(50, true, [&] { loop.Quit(); });
    loop.SetEnabled(shot, true);
    loop.SetEnabled(ender, true);
    loop.Run();
    EXPECT_EQ(order, (std::vector<int>{1, 1}));
}

// The zero-interval timer is never enabled, so it never runs. A callback that throws neither stops
// Run nor disables its own timer, which is how the second tick is reached.
TEST(MainLoop, DisabledTimersNeverRunAndAThrowingHandlerKeepsItsTimer) {
    TMainLoop loop;
    bool disabledRan = false;
    int throws = 0;
    loop.AddTimer(0, false, [&] { disabledRan = true; });
    const int thrower = loop.AddTimer(1, false, [&] {
        if (++throws == 2) {
            loop.Quit();
        }
        throw std::runtime_error("tick failed");
    });
    loop.SetEnabled(thrower, true);
    loop.Run();
    EXPECT_FALSE(disabledRan);
    EXPECT_EQ(throws, 2);
}

// A hundred posts made from another thread run on the thread that calls Run, in the order they
// were posted.
TEST(MainLoop, PostsFromOtherThreadsRunOnTheLoopInOrder) {
    TMainLoop loop;
    std::vector<int> seen;
    const auto loopThread = std::this_thread::get_id();
    std::atomic<bool> allOnLoop{true};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            loop.Post([&, i] {
                if (std::this_thread::get_id() != loopThread) {
                    allOnLoop = false;
                }
                seen.push_back(i);
                if (i == 99) {
                    loop.Quit();
                }
            });
        }
    });
    // Run may start while the poster thread is still posting. The Quit inside the last post ends
    // the loop.
    loop.Run();
    poster.join();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    }
    EXPECT_TRUE(allOnLoop);
}

// NextTimeoutMs is -1 with no enabled timer. Otherwise it is the time in milliseconds until the
// nearest enabled timer falls due, here just under the 60000 ms interval.
TEST(MainLoop, IdleLoopWaitsForItsNextTimer) {
    TMainLoop loop;
    EXPECT_EQ(loop.NextTimeoutMs(), -1);
    const int timer = loop.AddTimer(60000, false, [] {});
    loop.SetEnabled(timer, true);
    const int wait = loop.NextTimeoutMs();
    EXPECT_GT(wait, 59000);
    EXPECT_LE(wait, 60001);
}

} // namespace
} // namespace vexa
