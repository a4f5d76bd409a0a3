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

} // namespace
} // namespace vexa
