// Calendar arithmetic for TDateTime without the C library's time zone state, except where
// a Unix time must become local time.
#include "platform/datetime.h"

#include "platform/text_format.h"

#include <cmath>
#include <ctime>

namespace vexa {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March so the leap day falls last. For example, 1970-01-01 gives y 1969,
    // era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Rounds the era down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, so day 0 gives 1970-01-01. January and February are counted in the
// March-based year before, so the year is moved forward for them.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// TDateTime counts days, with 1970-01-01 at 25569.
constexpr std::int64_t UnixEpochOffset = 25569; // 1970-01-01 as TDateTime

} // namespace

// The date's day number plus 25569, a whole number; for example, 1970-01-01 gives 25569.
TDateTime EncodeDate(int year, int month, int day) {
    return static_cast<double>(
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
        UnixEpochOffset);
}

TDateTime EncodeDateTime(const TCalendar& c) {
    // Milliseconds since midnight, turned into a fraction of a day; noon adds 0.5.
    const double ms = ((c.Hour * 60.0 + c.Minute) * 60.0 + c.Second) * 1000.0 + c.MilliSecond;
    return EncodeDate(c.Year, c.Month, c.Day) + ms / MilliSecondsPerDay;
}

TCalendar DecodeDateTime(TDateTime t) {
    // Beyond about 8,000 years either side of day zero, or when not finite, the value is taken as
    // 0, which also keeps the millisecond count in range.
    if (!std::isfinite(t) || std::fabs(t) > 3.0e6) {
        t = 0; // not a date any record can hold; show the epoch rather than garbage
    }
    // Rounds to the nearest millisecond, so a value just under a whole second does not show one
    // second less.
    auto totalMs = static_cast<std::int64_t>(std::llround(t * MilliSecondsPerDay));
    std::int64_t days = totalMs / 86400000;
    std::int64_t ms = totalMs % 86400000;
    // Division truncates toward zero, so for negative times the remainder is moved into the day
    // before. For example, -0.25 becomes day -1 at 18:00.
    if (ms < 0) {
        ms += 86400000;
        days -= 1;
    }
    TCalendar c;
    CivilFromDays(days - UnixEpochOffset, c.Year, c.Month, c.Day);
    c.Hour = static_cast<int>(ms / 3600000);
    c.Minute = static_cast<int>(ms / 60000 % 60);
    c.Second = static_cast<int>(ms / 1000 % 60);
    c.MilliSecond = static_cast<int>(ms % 1000);
    return c;
}

TDateTime UnixToDateTime(double unixSeconds) {
    // Uses floor, not truncation: -1.5 s gives whole -2 and fraction 0.5, so the fraction is never
    // negative.
    const auto whole = static_cast<std::time_t>(std::floor(unixSeconds));
    std::tm local{};
    // Uses the process's time zone, daylight saving included.
    localtime_r(&whole, &local);
    TCalendar c{local.tm_year + 1900,
                local.tm_mon + 1,
                local.tm_mday,
                local.tm_hour,
                local.tm_min,
                local.tm_sec,
                0};
    const double fraction = unixSeconds - static_cast<double>(whole);
    return EncodeDateTime(c) + fraction / SecondsPerDay;
}

std::string FormatDate(TDateTime t) {
    const TCalendar c = DecodeDateTime(t);
    // Day, month and year with zero padding; for example, 1970-01-01 prints 01.01.1970.
    return StrFormat("%.2d.%.2d.%.4d", c.Day, c.Month, c.Year);
}

std::string FormatTime(TDateTime t) {
    const TCalendar c = DecodeDateTime(t);
    return StrFormat("%.2d:%.2d:%.2d", c.Hour, c.Minute, c.Second);
}

std::string FormatDateTime(TDateTime t) {
    return FormatDate(t) + " " + FormatTime(t);
}

std::string FileDate(TDateTime t) {
    const TCalendar c = DecodeDateTime(t);
    // The same order with dashes instead of dots.
    return StrFormat("%.2d-%.2d-%.4d", c.Day, c.Month, c.Year);
}

} // namespace vexa
