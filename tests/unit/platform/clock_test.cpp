// The injected clock: what every "now" in the program asks.
#include "platform/clock.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace vexa
