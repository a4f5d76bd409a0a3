// TDateTime: days since 1899-12-30 as a double, fraction = time of day, local time.
// Records and files hold this value, so conversions must be exact to the millisecond.
#pragma once

#include <cstdint>
#include <string>

namespace vexa {

using TDateTime = double;

inline constexpr double SecondsPerDay = 86400.0;
inline constexpr double MilliSecondsPerDay = 86400000.0;

struct TCalendar {
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int MilliSecond = 0;
    bool operator==(const TCalendar&) const = default;
};

// Fields out of range are not normalised; callers pass valid calendar values.
TDateTime EncodeDateTime(const TCalendar& c);
TDateTime EncodeDate(int year, int month, int day);
// Rounds to the nearest millisecond, as the system's own decoder does.
TCalendar DecodeDateTime(TDateTime t);

inline TDateTime SecondsToDays(double seconds) {
    return seconds / SecondsPerDay;
}
// Local calendar time of a Unix time (seconds, may carry a fraction).
TDateTime UnixToDateTime(double unixSeconds);

std::string FormatDate(TDateTime t);     // "dd.MM.yyyy"
std::string FormatTime(TDateTime t);     // "HH:mm:ss"
std::string FormatDateTime(TDateTime t); // "dd.MM.yyyy HH:mm:ss"
// "DD-MM-YYYY" as used in file names ("%.2d-%.2d-%.4d").
std::string FileDate(TDateTime t);

} // namespace vexa
