// The injected clock: what every "now" in the program asks.
#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>

namespace vexa {
namespace {

TEST(Clock, InstalledClockIsAskedUntilRemoved) {
    const TDateTime fixedTime = EncodeDateTime({2021, 3, 5, 12, 0, 0, 0});
    TFixedClock fixed(fixedTime);
    SetClock(&fixed);
    EXPECT_EQ(Now(), fixedTime);

    fixed.AdvanceSeconds(90);
    EXPECT_EQ(DecodeDateTime(Now()), (TCalendar{2021, 3, 5, 12, 1, 30, 0}));
    fixed.Set(EncodeDate(2030, 1, 1));
    EXPECT_EQ(Now(), EncodeDate(2030, 1, 1));

    SetClock(nullptr);
    // Back on the system clock: a present-day time, not the fixed one.
    const TDateTime now = Now();
    EXPECT_NE(now, EncodeDate(2030, 1, 1));
    EXPECT_GT(now, EncodeDate(2020, 1, 1));
    EXPECT_LT(now, EncodeDate(2200, 1, 1));
}

// The system clock converts to local time once a second and adds the fraction: it must
// agree with a full conversion, also after the second has moved on.
TEST(Clock, SystemClockFollowsLocalTimeAcrossSeconds) {
    for (int round = 0; round < 2; ++round) {
        // The same clock as Now(): time() reads a coarser one that may still show the last
        // second for a few milliseconds.
        const std::time_t before =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        const TDateTime now = Now();
        const std::time_t after =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        EXPECT_GE(now, UnixToDateTime(static_cast<double>(before)));
        EXPECT_LT(now, UnixToDateTime(static_cast<double>(after + 1)));
        // The second has to move on between the rounds: the wait is the case itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
}

} // namespace
} // namespace vexa
