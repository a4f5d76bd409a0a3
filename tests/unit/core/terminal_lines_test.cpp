// The terminal's line queue: bounded by lines and by bytes with the oldest dropped and
// counted, a batch announced once until taken, and adding never waits for a window that
// takes nothing.
#include "server/core/terminal_lines.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;

TEST(TerminalLines, AnnouncesABatchOnceAndHandsItOverInOrder) {
    TTerminalLines lines;
    EXPECT_TRUE(lines.Add("one"));
    EXPECT_FALSE(lines.Add("two"));
    EXPECT_FALSE(lines.Add(""));
    TTerminalLines::TBatch batch = lines.Take();
    EXPECT_EQ(batch.Lines, (std::vector<std::string>{"one", "two", ""}));
    EXPECT_EQ(batch.Dropped, 0u);
    EXPECT_EQ(lines.Waiting(), 0u);

    // Taken: the next line starts a new batch.
    EXPECT_TRUE(lines.Add("three"));
    // Cleared lines are gone, but the batch already announced still comes (empty): the
    // window's pending call must not be followed by a second one.
    lines.Clear();
    EXPECT_FALSE(lines.Add("four"));
    batch = lines.Take();
    EXPECT_EQ(batch.Lines, (std::vector<std::string>{"four"}));
}

TEST(TerminalLines, KeepsTheNewestLinesAndCountsTheDroppedOnes) {
    TTerminalLines lines;
    const std::size_t total = TTerminalLines::LineLimit + 123;
    for (std::size_t i = 0; i < total; ++i) {
        lines.Add(std::to_string(i));
    }
    EXPECT_EQ(lines.Waiting(), TTerminalLines::LineLimit);
    const TTerminalLines::TBatch batch = lines.Take();
    EXPECT_EQ(batch.Dropped, 123u);
    ASSERT_EQ(batch.Lines.size(), TTerminalLines::LineLimit);
    EXPECT_EQ(batch.Lines.front(), "123");
    EXPECT_EQ(batch.Lines.back(), std::to_string(total - 1));

    // The count belongs to the batch it was dropped from.
    lines.Add("next");
    EXPECT_EQ(lines.Take().Dropped, 0u);

    // A clear forgets the count with the lines.
    for (std::size_t i = 0; i < total; ++i) {
        lines.Add("x");
    }
    lines.Clear();
    lines.Add("after");
    EXPECT_EQ(lines.Take().Dropped, 0u);
}

TEST(TerminalLines, LongLinesAreBoundedByBytesButTheNewestAlwaysStays) {
    TTerminalLines lines;
    const std::string block(64 * 1024, 'A');
    const std::size_t fit = TTerminalLines::ByteLimit / block.size();
    for (std::size_t i = 0; i < fit + 10; ++i) {
        lines.Add(block);
    }
    TTerminalLines::TBatch batch = lines.Take();
    EXPECT_EQ(batch.Lines.size(), fit);
    EXPECT_EQ(batch.Dropped, 10u);

    // One line longer than the whole limit is still shown; it pushes out the rest.
    const std::string huge(TTerminalLines::ByteLimit + 1, 'B');
    lines.Add("small");
    lines.Add(huge);
    batch = lines.Take();
    ASSERT_EQ(batch.Lines.size(), 1u);
    EXPECT_EQ(batch.Lines.front().size(), huge.size());
    EXPECT_EQ(batch.Dropped, 1u);
}

TEST(TerminalLines, ProducersNeverWaitForAWindowThatTakesNothing) {
    TTerminalLines lines;
    constexpr int Threads = 4;
    constexpr int PerThread = 20000;
    // Launched apart so that a producer that blocked shows as a timeout here, not as a
    // test run that never ends.
    auto done = std::async(std::launch::async, [&] {
        std::vector<std::thread> producers;
        int announced = 0;
        std::mutex announcedLock;
        for (int t = 0; t < Threads; ++t) {
            producers.emplace_back([&, t] {
                for (int i = 0; i < PerThread; ++i) {
                    if (lines.Add("thread " + std::to_string(t) + " line " + std::to_string(i))) {
                        std::scoped_lock guard(announcedLock);
                        ++announced;
                    }
                }
            });
        }
        for (auto& producer : producers) {
            producer.join();
        }
        return announced;
    });
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready) << "a producer is blocked";
    EXPECT_EQ(done.get(), 1) << "nobody took the first batch: no second announcement";
    const TTerminalLines::TBatch batch = lines.Take();
    EXPECT_EQ(batch.Lines.size(), TTerminalLines::LineLimit);
    EXPECT_EQ(batch.Lines.size() + batch.Dropped, std::size_t{Threads} * PerThread);
}

TEST(TerminalLines, DroppedLinesText) {
    EXPECT_EQ(DroppedLinesText(1), "... 1 line dropped");
    EXPECT_EQ(DroppedLinesText(250), "... 250 lines dropped");
}

} // namespace
} // namespace vexa
