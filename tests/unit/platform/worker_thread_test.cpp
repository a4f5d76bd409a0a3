// The thread frame: a failing step becomes one ErrorText line and the thread goes on,
// Terminate() cuts any wait short (descriptor, pause, hold or stop token), Begin and Finish
// run once around the passes, and the error line is the one format every thread writes.
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/worker_thread.h"
#include "tests/support/wait_until.h"

#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;

using test_support::WaitUntil;

// Far beyond what a pass takes, even on a loaded machine.
constexpr auto Generous = 10s;

// Joined on another thread, so that a frame that missed its stop fails the test instead of
// hanging it.
bool EndsWithin(TWorkerThread& thread, std::chrono::seconds limit) {
    auto joined = std::async(std::launch::async, [&] { thread.Stop(); });
    return joined.wait_for(limit) == std::future_status::ready;
}

// Counts its passes and records its steps; the pass numbered ThrowOnPass throws a
// std::exception and the one after it something that is not one. Every pass waits a
// little for a wake, as a real pass waits for its events.
class TCountingThread final : public TWorkerThread {
  public:
    explicit TCountingThread(int throwOnPass = -1, TThreadOptions options = {})
        : TWorkerThread("AcceptInStream", options), ThrowOnPass(throwOnPass) {}
    ~TCountingThread() override { Stop(); }

    std::atomic<int> Passes{0};
    std::atomic<bool> ThrowInBegin{false};
    std::atomic<bool> ThrowInFinish{false};
    std::atomic<bool> Finished{false};
    std::vector<std::string> Steps; // the thread's own; read after Stop()

  protected:
    void Begin() override {
        Steps.push_back("begin");
        if (ThrowInBegin) {
            throw std::runtime_error("no header");
        }
    }
    void Pass() override {
        const int pass = ++Passes;
        if (Steps.back() != "pass") {
            Steps.push_back("pass");
        }
        if (pass == ThrowOnPass) {
            throw std::runtime_error("pass failed");
        }
        if (pass == ThrowOnPass + 1 && ThrowOnPass > 0) {
            throw 42; // not even a std::exception
        }
        WaitForWake(5);
    }
    void Finish() override {
        Steps.push_back("finish");
        Finished = true;
        if (ThrowInFinish) {
            throw std::runtime_error("last pass failed");
        }
    }

  private:
    const int ThrowOnPass;
};

// A pass that waits for its wake and nothing else, without any time limit: only Wake() or
// Terminate() can end it.
class TWaitingThread final : public TWorkerThread {
  public:
    TWaitingThread() : TWorkerThread("ReciveInStream") {}
    ~TWaitingThread() override { Stop(); }
    std::atomic<int> Passes{0};

  protected:
    void Pass() override {
        pollfd wake{WakeFd(), POLLIN, 0};
        ::poll(&wake, 1, -1);
        ConsumeWake();
        ++Passes;
    }
};

// A pass that waits on a condition variable with the frame's stop token, without a limit.
class TTokenThread final : public TWorkerThread {
  public:
    TTokenThread() : TWorkerThread("SendInfo", {.ErrorLine = false}) {}
    ~TTokenThread() override { Stop(); }
    std::atomic<int> Passes{0};

  protected:
    void Pass() override {
        ++Passes;
        std::unique_lock lock(Mutex);
        Cv.wait(lock, StopToken(), [] { return false; });
    }

  private:
    std::mutex Mutex;
    std::condition_variable_any Cv;
};

class WorkerThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetClock(&Clock);
        TakeErrorText();
    }
    void TearDown() override {
        SetClock(nullptr);
        TakeErrorText();
    }
    TFixedClock Clock{EncodeDateTime({2024, 3, 5, 7, 8, 9, 0})};
};

TEST_F(WorkerThreadTest, FailedPassesAppendOneLineEachAndTheThreadGoesOn) {
    TCountingThread thread(2);
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 6; }, Generous));
    thread.Stop();
    EXPECT_EQ(TakeErrorText(), "[05.03.2024 07:08:09]: AcceptInStream Error\r\n"
                               "[05.03.2024 07:08:09]: AcceptInStream Error\r\n");
    EXPECT_GE(thread.PassesRun(), 6u);
}

TEST_F(WorkerThreadTest, BeginAndFinishRunOnceAroundThePasses) {
    TCountingThread thread;
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 2; }, Generous));
    thread.Stop();
    EXPECT_EQ(thread.Steps, (std::vector<std::string>{"begin", "pass", "finish"}));
    EXPECT_EQ(TakeErrorText(), "");
}

TEST_F(WorkerThreadTest, AFailedBeginIsReportedAndGoesStraightToFinish) {
    TCountingThread thread;
    thread.ThrowInBegin = true;
    thread.Start();
    // Nothing terminates it: a thread whose Begin failed ends by itself.
    ASSERT_TRUE(WaitUntil([&] { return thread.Finished.load(); }, Generous));
    thread.Stop();
    EXPECT_EQ(thread.Passes.load(), 0);
    EXPECT_EQ(thread.Steps, (std::vector<std::string>{"begin", "finish"}));
    EXPECT_EQ(TakeErrorText(), "[05.03.2024 07:08:09]: AcceptInStream Error\r\n");
}

TEST_F(WorkerThreadTest, AFailedFinishIsReportedAndTheStopStillReturns) {
    TCountingThread thread;
    thread.ThrowInFinish = true;
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 1; }, Generous));
    EXPECT_TRUE(EndsWithin(thread, 10s));
    EXPECT_EQ(TakeErrorText(), "[05.03.2024 07:08:09]: AcceptInStream Error\r\n");
}

TEST_F(WorkerThreadTest, ErrorLinesFollowTheThreadsOptions) {
    const auto midnightOmitted = [](TDateTime) { return std::string("05.03.2024"); };
    struct TCase {
        const char* Name;
        TThreadOptions Options;
        std::string Expected;
    };
    const TCase cases[] = {
        {"no error line", {.ErrorLine = false}, ""},
        {"its own time text",
         {.ErrorTime = midnightOmitted},
         "[05.03.2024]: AcceptInStream Error\r\n"},
    };
    for (const TCase& c : cases) {
        TCountingThread thread(1, c.Options);
        thread.Start();
        ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 2; }, Generous)) << c.Name;
        thread.Stop();
        std::string lines = TakeErrorText();
        // Passes 1 and 2 both fail; one line of each is enough to compare.
        EXPECT_EQ(lines.substr(0, c.Expected.size()), c.Expected) << c.Name;
        EXPECT_EQ(lines.size(), 2 * c.Expected.size()) << c.Name;
    }
}

TEST_F(WorkerThreadTest, TerminateEndsAPassThatWaitsOnItsDescriptor) {
    TWaitingThread thread;
    thread.Start();
    thread.Wake();
    ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 1; }, Generous));
    EXPECT_TRUE(EndsWithin(thread, 10s));
    EXPECT_TRUE(thread.Terminated());
    EXPECT_EQ(TakeErrorText(), "");
}

TEST_F(WorkerThreadTest, TerminateEndsAPassThatWaitsOnTheStopToken) {
    TTokenThread thread;
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 1; }, Generous));
    EXPECT_TRUE(EndsWithin(thread, 10s));
    EXPECT_EQ(thread.Passes.load(), 1);
}

TEST_F(WorkerThreadTest, TheHoldFlagIdlesTheLoopUntilCleared) {
    std::atomic<bool> hold{true};
    TCountingThread thread(-1, {.HoldWhile = &hold});
    thread.Start();
    // One pass runs, then the frame waits for the hold to end.
    ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 1; }, Generous));
    const int before = thread.Passes.load();
    // No pass may run while held: a wait for what must not happen is a sleep.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(thread.Passes.load(), before);

    hold.store(false);
    EXPECT_TRUE(WaitUntil([&] { return thread.Passes.load() > before + 2; }, Generous));
}

TEST_F(WorkerThreadTest, TerminateEndsTheHoldWait) {
    std::atomic<bool> hold{true};
    TCountingThread thread(-1, {.HoldWhile = &hold});
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.Passes.load() >= 1; }, Generous));
    EXPECT_TRUE(EndsWithin(thread, 10s));
}

TEST_F(WorkerThreadTest, StartAfterTerminateDoesNothing) {
    TCountingThread thread;
    thread.Terminate();
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(thread.Passes.load(), 0);
    EXPECT_TRUE(thread.Steps.empty());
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
