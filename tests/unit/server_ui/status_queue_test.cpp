// The operator view's queue: a flood from several threads becomes one batch with the latest
// text of each panel, and a new batch is announced exactly once until it is taken.
#include "server/ui/status_queue.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

// Only the first change after a Take returns true, which is the moment to schedule the view's
// update. Later calls overwrite the earlier values and return false.
TEST(StatusQueue, LatestTextPerPanelWinsAndOnlyTheFirstCallSchedules) {
    TStatusQueue queue;
    EXPECT_TRUE(queue.SetPanel(8, "first"));
    EXPECT_FALSE(queue.SetPanel(8, "second"));
    EXPECT_FALSE(queue.SetPanel(0, "stopped"));
    EXPECT_FALSE(queue.SetProgress(10, "step"));
    // Empty text still replaces the earlier progress, so the batch keeps percent 20.
    EXPECT_FALSE(queue.SetProgress(20, ""));
    // Panels run from 0 to 8; indices 9 and -1 are dropped and do not announce a batch either.
    EXPECT_FALSE(queue.SetPanel(9, "outside"));
    EXPECT_FALSE(queue.SetPanel(-1, "outside"));

    const TStatusQueue::TBatch batch = queue.Take();
    ASSERT_TRUE(batch.Panels[8].has_value());
    EXPECT_EQ(*batch.Panels[8], "second");
    EXPECT_EQ(batch.Panels[0], std::optional<std::string>("stopped"));
    for (int i : {1, 2, 3, 4, 5, 6, 7}) {
        EXPECT_FALSE(batch.Panels[static_cast<std::size_t>(i)].has_value()) << i;
    }
    ASSERT_TRUE(batch.Progress.has_value());
    EXPECT_EQ(batch.Progress->Percent, 20);

    // Taken: the next call announces a new batch, and the old texts do not come again.
    EXPECT_TRUE(queue.SetPanel(3, "Multi"));
    const TStatusQueue::TBatch next = queue.Take();
    EXPECT_FALSE(next.Panels[8].has_value());
    EXPECT_EQ(next.Panels[3], std::optional<std::string>("Multi"));
    EXPECT_FALSE(next.Progress.has_value());
}

// With MessageBoxLimit + 5 boxes queued, the oldest five are dropped and counted. The rest keep
// their order, from "box 5" to the last one sent.
TEST(StatusQueue, MessageBoxesKeepTheirOrderAndAFloodDropsTheOldest) {
    TStatusQueue queue;
    const std::size_t sent = TStatusQueue::MessageBoxLimit + 5;
    for (std::size_t i = 0; i < sent; ++i) {
        queue.AddMessageBox("box " + std::to_string(i), "warn.png");
    }
    const TStatusQueue::TBatch batch = queue.Take();
    ASSERT_EQ(batch.MessageBoxes.size(), TStatusQueue::MessageBoxLimit);
    EXPECT_EQ(batch.DroppedMessageBoxes, 5U);
    EXPECT_EQ(batch.MessageBoxes.front().Text, "box 5");
    EXPECT_EQ(batch.MessageBoxes.back().Text, "box " + std::to_string(sent - 1));
    EXPECT_EQ(batch.MessageBoxes.back().Image, "warn.png");
}

// Four threads each write 2000 times to their own panel. Exactly one call across all threads finds
// the queue empty and returns true, and each panel keeps its last text, "1999".
TEST(StatusQueue, ConcurrentWritersScheduleOncePerBatchAndLoseNoPanel) {
    TStatusQueue queue;
    constexpr int Writers = 4;
    constexpr int Calls = 2000;
    std::atomic<int> schedules{0};
    const auto write = [&](int panel) {
        for (int i = 0; i < Calls; ++i) {
            schedules += queue.SetPanel(panel, std::to_string(i)) ? 1 : 0;
        }
    };
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < Writers; ++w) {
            writers.emplace_back(write, w);
        }
    } // joined here
    EXPECT_EQ(schedules.load(), 1);
    const TStatusQueue::TBatch batch = queue.Take();
    for (int w = 0; w < Writers; ++w) {
        EXPECT_EQ(batch.Panels[static_cast<std::size_t>(w)],
                  std::optional<std::string>(std::to_string(Calls - 1)))
            << w;
    }
}

} // namespace
} // namespace vexa
