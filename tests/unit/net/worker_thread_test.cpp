// The worker frame: a failing pass becomes one ErrorText line and the thread goes on,
// Terminate() cuts any wait short, and BackupPause idles the loop.
#include "platform/clock.h"
#include "server/net/error_text.h"
#include "server/net/worker_thread.h"
#include "server/tables/shared_flags.h"
#include "tests/support/loopback.h"

#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

// Counts its passes; the pass numbered ThrowOnPass throws, every pass waits a little for
// a wake (as a real pass waits for its events).
class TCountingThread final : public TWorkerThread {
  public:
    explicit TCountingThread(int throwOnPass = -1)
        : TWorkerThread("AcceptInStream"), ThrowOnPass(throwOnPass) {}
    ~TCountingThread() override {
        Terminate();
        WaitFor();
    }
    std::atomic<int> Passes{0};

  protected:
    void Pass() override {
        const int pass = ++Passes;
        if (pass == ThrowOnPass) {
            throw std::runtime_error("pass failed");
        }
        if (pass == ThrowOnPass + 1 && ThrowOnPass > 0) {
            throw 42; // not even a std::exception
        }
        WaitForWake(5);
    }

  private:
    const int ThrowOnPass;
};

// A pass that waits for its wake and nothing else, without any time limit: only Wake() or
// Terminate() can end it.
class TWaitingThread final : public TWorkerThread {
  public:
    TWaitingThread() : TWorkerThread("ReciveInStream") {}
    ~TWaitingThread() override {
        Terminate();
        WaitFor();
    }
    std::atomic<int> Passes{0};

  protected:
    void Pass() override {
        pollfd wake{WakeFd(), POLLIN, 0};
        ::poll(&wake, 1, -1);
        ConsumeWake();
        ++Passes;
    }
};

class WorkerThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetClock(&Clock);
        TakeErrorText();
    }
    void TearDown() override {
        BackupPause.store(false);
        SetClock(nullptr);
        TakeErrorText();
    }
    TFixedClock Clock{EncodeDateTime({2024, 3, 5, 7, 8, 9, 0})};
};

TEST_F(WorkerThreadTest, FailedPassesAppendOneLineEachAndTheThreadGoesOn) {
    TCountingThread thread(2);
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 6; }, 10s));
    thread.Terminate();
    thread.WaitFor();
    EXPECT_EQ(TakeErrorText(), "[05.03.2024 07:08:09]: AcceptInStream Error\r\n"
                               "[05.03.2024 07:08:09]: AcceptInStream Error\r\n");
}

TEST_F(WorkerThreadTest, TerminateEndsAPassThatWaits) {
    TWaitingThread thread;
    thread.Start();
    thread.Wake();
    ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 1; }, 10s));

    thread.Terminate();
    auto joined = std::async(std::launch::async, [&] { thread.WaitFor(); });
    // Bounded so that a frame that missed the wake fails the test instead of hanging it.
    EXPECT_EQ(joined.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(thread.Terminated());
    EXPECT_EQ(TakeErrorText(), "");
}

TEST_F(WorkerThreadTest, BackupPauseIdlesTheLoopUntilCleared) {
    BackupPause.store(true);
    TCountingThread thread;
    thread.Start();
    // One pass runs, then the frame waits for the pause to end.
    ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 1; }, 10s));
    const int before = thread.Passes.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(thread.Passes.load(), before);

    BackupPause.store(false);
    EXPECT_TRUE(WaitUntil([&] { return thread.Passes.load() > before + 2; }, 10s));
}

TEST_F(WorkerThreadTest, TerminateEndsTheBackupPauseWait) {
    BackupPause.store(true);
    TCountingThread thread;
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 1; }, 10s));
    thread.Terminate();
    auto joined = std::async(std::launch::async, [&] { thread.WaitFor(); });
    EXPECT_EQ(joined.wait_for(10s), std::future_status::ready);
}

TEST_F(WorkerThreadTest, StartAfterTerminateDoesNothing) {
    TCountingThread thread;
    thread.Terminate();
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(thread.Passes.load(), 0);
}

TEST(ErrorText, TakeEmptiesAndTheTextStaysBounded) {
    TakeErrorText();
    AppendErrorText("one\r\n");
    AppendErrorText("two\r\n");
    EXPECT_EQ(TakeErrorText(), "one\r\ntwo\r\n");
    EXPECT_EQ(TakeErrorText(), "");

    const std::string line(1000, 'x');
    for (std::size_t i = 0; i < ErrorTextLimit / line.size() + 10; ++i) {
        AppendErrorText(line);
    }
    const std::string taken = TakeErrorText();
    EXPECT_LE(taken.size(), ErrorTextLimit);
    EXPECT_GE(taken.size(), ErrorTextLimit - line.size());
}

} // namespace
} // namespace vexa
