// Which watched thread counts as stuck: busy with a pass count that does not move for the
// stuck time. Idle threads, moving ones and threads that have ended never do.
#include "platform/thread_progress.h"
#include "platform/worker_thread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using TClock = TProgressWatch::TClock;

// A watched thread's face, driven by the test.
struct TFakeThread {
    explicit TFakeThread(std::string name) : Name(std::move(name)) {
        Key = SignInProgress({&Name, &Passes, &Idle});
    }
    ~TFakeThread() { SignOutProgress(Key); }
    TFakeThread(const TFakeThread&) = delete;
    TFakeThread& operator=(const TFakeThread&) = delete;
    std::string Name;
    std::atomic<std::uint64_t> Passes{0};
    std::atomic<bool> Idle{false};
    std::uint64_t Key = 0;
};

TEST(ProgressWatch, ABusyThreadWithoutPassesIsStuckAfterTheTime) {
    TProgressWatch watch(10s);
    TFakeThread relay("Relay");
    TFakeThread accept("Accept");
    const TClock::time_point t0{};
    EXPECT_FALSE(watch.Check(t0));
    accept.Passes = 5;
    EXPECT_FALSE(watch.Check(t0 + 9s));
    accept.Passes = 9;
    // Relay has not moved since the first look, ten seconds ago; Accept keeps moving.
    EXPECT_EQ(watch.Check(t0 + 10s), "Relay");
    EXPECT_EQ(watch.Check(t0 + 15s), "Relay");
    // One pass and it is timed afresh.
    relay.Passes = 1;
    accept.Passes = 10;
    EXPECT_FALSE(watch.Check(t0 + 16s));
    EXPECT_EQ(watch.Check(t0 + 25s), std::nullopt);
    // Both have stood ten seconds now: one of them is named.
    const auto either = watch.Check(t0 + 26s);
    ASSERT_TRUE(either);
    EXPECT_TRUE(*either == "Relay" || *either == "Accept") << *either;
}

TEST(ProgressWatch, AnIdleThreadIsNeverStuckAndIsTimedFromItsLastIdleLook) {
    TProgressWatch watch(10s);
    TFakeThread writer("Writer");
    const TClock::time_point t0{};
    writer.Idle = true;
    EXPECT_FALSE(watch.Check(t0));
    EXPECT_FALSE(watch.Check(t0 + 60s));
    // Woken and caught in its pass: stuck ten seconds after it was last seen idle.
    writer.Idle = false;
    EXPECT_FALSE(watch.Check(t0 + 65s));
    EXPECT_EQ(watch.Check(t0 + 70s), "Writer");
}

TEST(ProgressWatch, AThreadThatSignedOutIsForgotten) {
    TProgressWatch watch(1s);
    const TClock::time_point t0{};
    {
        TFakeThread gone("Gone");
        EXPECT_FALSE(watch.Check(t0));
    }
    EXPECT_FALSE(watch.Check(t0 + 5s));
    // A new thread (even one with the same name) starts its own time.
    TFakeThread again("Gone");
    EXPECT_FALSE(watch.Check(t0 + 6s));
    EXPECT_EQ(watch.Check(t0 + 7s), "Gone");
}

// The frame signs a watched thread in with its real pass count: a pass that never returns
// is found, one that says it waits idle is not, and neither is seen once it has ended.
class TBlockingThread final : public TWorkerThread {
  public:
    TBlockingThread(std::string name, bool idle)
        : TWorkerThread(std::move(name), {.ErrorLine = false, .Watched = true}), WaitIdle(idle) {}
    ~TBlockingThread() override { Stop(); }
    std::atomic<bool> InPass{false};

  protected:
    void Pass() override {
        InPass = true;
        if (WaitIdle) {
            MarkIdle(true);
        }
        while (!Terminated()) {
            PauseFor(20);
        }
        if (WaitIdle) {
            MarkIdle(false);
        }
    }

  private:
    bool WaitIdle;
};

TEST(ProgressWatch, TheFrameShowsItsWatchedThreads) {
    TBlockingThread stuck("StuckOne", false);
    TBlockingThread idle("IdleOne", true);
    stuck.Start();
    idle.Start();
    while (!stuck.InPass || !idle.InPass) {
        std::this_thread::sleep_for(1ms);
    }
    TProgressWatch watch(5s);
    const TClock::time_point t0 = TClock::now();
    EXPECT_FALSE(watch.Check(t0));
    EXPECT_EQ(watch.Check(t0 + 5s), "StuckOne");
    stuck.Stop();
    EXPECT_FALSE(watch.Check(t0 + 20s));
}

std::uint64_t Ns(std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(d.count());
}

// The accounting on a clock of the test's own: sums, the longest since it was last taken,
// the running pass, and idle time left out.
TEST(PassTimes, SumsTheEndedPassesAndKeepsTheLongestUntilTaken) {
    TPassTimes times;
    const TClock::time_point t0 = TClock::now();
    EXPECT_EQ(times.RunningNs(t0), 0u);
    times.Begin(t0);
    EXPECT_EQ(times.RunningNs(t0 + 3ms), Ns(3ms));
    times.End(t0 + 5ms);
    EXPECT_EQ(times.RunningNs(t0 + 9ms), 0u) << "between passes";
    times.Begin(t0 + 10ms);
    times.End(t0 + 12ms);
    EXPECT_EQ(times.Ended(), 2u);
    EXPECT_EQ(times.TotalNs(), Ns(7ms));
    EXPECT_EQ(times.TakeLongestNs(), Ns(5ms));
    EXPECT_EQ(times.TakeLongestNs(), 0u) << "a new period starts with each look";

    // A pass that waits idle in the middle is timed from the end of that wait.
    times.Begin(t0 + 20ms);
    times.Idle(true, t0 + 21ms);
    EXPECT_EQ(times.RunningNs(t0 + 500ms), 0u);
    times.Idle(false, t0 + 600ms);
    EXPECT_EQ(times.RunningNs(t0 + 601ms), Ns(1ms));
    times.End(t0 + 604ms);
    EXPECT_EQ(times.TakeLongestNs(), Ns(4ms));
    EXPECT_EQ(times.TotalNs(), Ns(11ms));
    EXPECT_EQ(times.Ended(), 3u);
}

// A watched frame whose passes sleep a set time, or stay in their pass until released.
class TTimedThread final : public TWorkerThread {
  public:
    TTimedThread(std::string name, std::chrono::milliseconds sleep)
        : TWorkerThread(std::move(name), {.ErrorLine = false, .Watched = true}), Sleep(sleep) {}
    ~TTimedThread() override { Stop(); }
    std::atomic<bool> Hold{false};
    std::atomic<bool> Holding{false};

  protected:
    void Pass() override {
        std::this_thread::sleep_for(Sleep);
        while (Hold && !Terminated()) {
            Holding = true;
            PauseFor(5);
        }
        Holding = false;
    }

  private:
    std::chrono::milliseconds Sleep;
};

TEST(PassTimes, TheFrameTimesItsPassesForTheBoard) {
    constexpr auto Sleep = 20ms;
    // A pass is timed at the kernel tick's resolution, so it may show up to a tick short.
    const std::uint64_t tick = static_cast<std::uint64_t>(TPassTimes::Resolution().count());
    TTimedThread thread("TimedOne", Sleep);
    thread.Start();
    while (thread.PassesRun() < 4) {
        std::this_thread::sleep_for(1ms);
    }
    auto figures = ThreadFiguresNow(TClock::now());
    ASSERT_EQ(figures.count("TimedOne"), 1u);
    const TThreadFigures first = figures["TimedOne"];
    EXPECT_GE(first.Passes, 4u);
    EXPECT_GE(first.PassesEnded, 3u);
    EXPECT_LE(first.PassesEnded, first.Passes);
    EXPECT_GE(first.PassNs, first.PassesEnded * (Ns(Sleep) - tick));
    EXPECT_GE(first.LongestPassNs, Ns(Sleep) - tick);

    // Held inside its pass: the pass in progress shows its age, and nothing ends.
    thread.Hold = true;
    while (!thread.Holding) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    const TThreadFigures held = ThreadFiguresNow(TClock::now())["TimedOne"];
    EXPECT_GE(held.RunningPassNs, Ns(50ms) - tick);
    const TThreadFigures still = ThreadFiguresNow(TClock::now())["TimedOne"];
    EXPECT_EQ(still.PassesEnded, held.PassesEnded);
    EXPECT_EQ(still.LongestPassNs, 0u) << "no pass ended since the last look";
    EXPECT_GE(still.RunningPassNs, held.RunningPassNs);

    // Released, the long pass ends and is the longest of its period.
    thread.Hold = false;
    const std::uint64_t ended = still.PassesEnded;
    TThreadFigures after;
    std::uint64_t longest = 0;
    for (int i = 0; i < 500 && after.PassesEnded <= ended; ++i) {
        std::this_thread::sleep_for(2ms);
        after = ThreadFiguresNow(TClock::now())["TimedOne"];
        longest = std::max(longest, after.LongestPassNs);
    }
    EXPECT_GT(after.PassesEnded, ended);
    EXPECT_GE(longest, Ns(50ms) + Ns(Sleep) - tick);
    EXPECT_GE(after.PassNs, first.PassNs + Ns(50ms) - tick);

    thread.Stop();
    EXPECT_EQ(ThreadFiguresNow(TClock::now()).count("TimedOne"), 0u) << "gone from the board";
}

TEST(PassTimes, AThreadWaitingIdleShowsNoRunningPass) {
    TBlockingThread idle("IdleTimed", true);
    idle.Start();
    while (!idle.InPass) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(30ms);
    // The mark comes just after InPass: looked at until it shows, never for long.
    TThreadFigures figures;
    for (int i = 0; i < 1000; ++i) {
        figures = ThreadFiguresNow(TClock::now())["IdleTimed"];
        if (figures.RunningPassNs == 0) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(figures.RunningPassNs, 0u);
    EXPECT_EQ(figures.Passes, 1u);
}

} // namespace
} // namespace vexa
