// TDateTime arithmetic: the values records and files hold, so every case is exact.
#include "platform/datetime.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>

namespace vexa {
namespace {

// Day numbers count from 30.12.1899 as day 0, and 1900 is not a leap year. Starting from day 2 on
// 1 January, the 31 days of January and the 28 of February reach 1 March at 2 + 31 + 28 = 61.
TEST(DateTime, EncodeDateGivesTheDayNumbersFilesHold) {
    struct TCase {
        int Year, Month, Day;
        double Expected;
    };
    // EXPECT_EQ compares the doubles exactly, which is fair here because every expected whole date
    // is a whole day number.
    const TCase cases[] = {
        {1899, 12, 30, 0},    {1899, 12, 31, 1},   {1899, 12, 29, -1},
        {1900, 1, 1, 2},      {1900, 3, 1, 61},    {1970, 1, 1, 25569},
        {2000, 2, 29, 36585}, {2021, 3, 5, 44260}, {9999, 12, 31, 2958465},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(EncodeDate(c.Year, c.Month, c.Day), c.Expected)
            << c.Year << "-" << c.Month << "-" << c.Day;
    }
}

// Each calendar value encodes to a day number with a fraction for the time, then decodes back
// field for field. The cases include the last millisecond of a day, a leap day, and 31.12.9999.
TEST(DateTime, DateAndTimeRoundTripToTheMillisecond) {
    const TCalendar cases[] = {
        {1899, 12, 30, 0, 0, 0, 0},      {2021, 3, 5, 23, 59, 59, 999},
        {2021, 3, 5, 0, 0, 0, 1},        {2000, 2, 29, 12, 34, 56, 789},
        {1900, 3, 1, 6, 0, 0, 500},      {9999, 12, 31, 23, 59, 59, 999},
        {2024, 12, 31, 23, 59, 59, 999}, {1970, 1, 1, 0, 0, 0, 0},
    };
    for (const TCalendar& c : cases) {
        const TDateTime t = EncodeDateTime(c);
        // The formatted text is printed only on failure, to show what the encoded value reads as.
        EXPECT_EQ(DecodeDateTime(t), c) << FormatDateTime(t);
    }
}

// One millisecond is 1 / MilliSecondsPerDay of a day. Adding 0.4 of it decodes to 0 ms and adding
// 0.6 decodes to 1 ms, so decoding rounds rather than truncates.
TEST(DateTime, DecodeRoundsToTheNearestMillisecond) {
    const TDateTime day = EncodeDate(2021, 3, 5);
    const double ms = 1.0 / MilliSecondsPerDay;

    EXPECT_EQ(DecodeDateTime(day + 0.4 * ms), (TCalendar{2021, 3, 5, 0, 0, 0, 0}));
    EXPECT_EQ(DecodeDateTime(day + 0.6 * ms), (TCalendar{2021, 3, 5, 0, 0, 0, 1}));
    // Just short of midnight rounds up into the next day, never to a 24:00:00 or a 1000 ms.
    EXPECT_EQ(DecodeDateTime(day + 1 - 0.4 * ms), (TCalendar{2021, 3, 6, 0, 0, 0, 0}));
}

// 3.1e6 lies beyond 2958465, the day number of 31.12.9999. Like NaN, the infinities and ±1e300, it
// has no calendar date, so both decoding and formatting fall back to day 0.
TEST(DateTime, ValuesNoRecordCanHoldDecodeToTheEpoch) {
    const TCalendar epoch{1899, 12, 30, 0, 0, 0, 0};
    const double cases[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            1e300,
                            -1e300,
                            3.1e6};
    for (const double t : cases) {
        EXPECT_EQ(DecodeDateTime(t), epoch) << t;
        EXPECT_EQ(FormatDateTime(t), "30.12.1899 00:00:00") << t;
    }
}

TEST(DateTime, DaysBeforeTheEpochDecode) {
    EXPECT_EQ(DecodeDateTime(-1), (TCalendar{1899, 12, 29, 0, 0, 0, 0}));
    // Day -1 is 29.12.1899, and 1899 has 365 days, so -366 is 29.12.1898 and -367 is one day
    // earlier.
    EXPECT_EQ(DecodeDateTime(-367), (TCalendar{1898, 12, 28, 0, 0, 0, 0}));
    // A negative value with a fraction still gives fields in their ranges.
    const TCalendar c = DecodeDateTime(-1.75);
    EXPECT_GE(c.Hour, 0);
    EXPECT_LT(c.Hour, 24);
    EXPECT_EQ(c.Year, 1899);
}

TEST(DateTime, TextFormsUseDotsColonsAndDashes) {
    // A time of 999 ms does not round the seconds up in the text: FormatTime shows 07, not 08.
    const TDateTime t = EncodeDateTime({2021, 3, 5, 9, 5, 7, 999});
    EXPECT_EQ(FormatDate(t), "05.03.2021");
    EXPECT_EQ(FormatTime(t), "09:05:07");
    EXPECT_EQ(FormatDateTime(t), "05.03.2021 09:05:07");
    EXPECT_EQ(FileDate(t), "05-03-2021");
    // Years below 1000 are padded to four digits.
    EXPECT_EQ(FileDate(EncodeDate(999, 1, 2)), "02-01-0999");
}

// Sets TZ for one test and puts the old value back.
class TZoneGuard {
  public:
    // Saves any existing TZ before overwriting it, then calls tzset so the C library takes the new
    // zone at once.
    explicit TZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            Old = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts the saved zone back, or removes TZ when there was none, and calls tzset again so later
    // tests see the old zone.
    ~TZoneGuard() {
        if (Old) {
            ::setenv("TZ", Old->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    // Empty when TZ was unset, which is a different state from TZ set to an empty string.
    std::optional<std::string> Old;
};

TEST(DateTime, UnixTimeBecomesLocalTime) {
    {
        // A POSIX TZ string is a zone name followed by its offset in hours west of UTC, here 0.
        TZoneGuard zone("UTC0");
        EXPECT_EQ(UnixToDateTime(0), 25569);
        // This is half a second before 6 March 2021 in UTC. The fraction of the Unix second
        // survives as 500 ms.
        EXPECT_EQ(DecodeDateTime(UnixToDateTime(1614988799.5)),
                  (TCalendar{2021, 3, 5, 23, 59, 59, 500}));
    }
    {
        // Two hours east of UTC: local time is ahead.
        TZoneGuard zone("XXT-2");
        EXPECT_EQ(DecodeDateTime(UnixToDateTime(0)), (TCalendar{1970, 1, 1, 2, 0, 0, 0}));
    }
}

} // namespace
} // namespace vexa
