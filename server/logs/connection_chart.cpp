// The connection chart's data and arithmetic. Minute files and archives come from disk and
// may be anything: sizes are checked before any entry is looked at, and archive entries go
// through the archive reader's name and size checks.
#include "server/logs/connection_chart.h"

#include "platform/file_util.h"
#include "platform/text_format.h"
#include "server/logs/archive.h"
#include "server/tables/table_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

namespace vexa {
namespace {

namespace fs = std::filesystem;

// MarkFromFileName checks only these two ends and then reads fixed positions: in
// "log__07-03-2024_00-00.tlg" the day is characters 6–7, the month 9–10 and the year 12–15, so the
// text between them is never checked.
constexpr std::string_view MarkPrefix = "log__";
constexpr std::string_view MarkSuffix = ".tlg";

// Characters first..first+count-1 (counted from 1) as a number; 1 when they are not all
// digits or there are none.
int NamePart(std::string_view name, std::size_t first, std::size_t count) {
    // A name too short to reach the part reads as 1; a part cut short by the end of the name
    // yields fewer digits, because substr clamps the count.
    if (name.size() < first) {
        return 1;
    }
    const std::string_view part = name.substr(first - 1, count);
    if (part.empty()) {
        return 1;
    }
    int value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') {
            return 1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Gregorian leap rule: 2000 gives February 29 days, 1900 gives 28. Month must be 1..12 because it
// indexes Days; ValidDayDate checks the month before calling.
int DaysInMonth(int year, int month) {
    static constexpr std::array<int, 12> Days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : Days[static_cast<std::size_t>(month - 1)];
}

// snprintf returns the length it wanted to write, so a longer text is cut to the 63 characters
// that fit, and an encoding failure (negative n) gives an empty string.
std::string Printed(const char* format, int a, int b, int c) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, format, a, b, c);
    return n > 0 ? std::string(text, static_cast<std::size_t>(std::min<int>(n, sizeof text - 1)))
                 : std::string();
}

// Removes folder with everything in it; sub-folders that deny writing are opened up first,
// as read-only attributes were reset on the system the archives come from. True when the
// folder is gone (or was never there).
bool RemoveTree(const fs::path& folder) {
    // symlink_status judges a link itself, not its target, so a link named folder is removed
    // without following it. The folder is opened up before iterating so the iterator can enter it;
    // linked folders are not opened up.
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) {
        return true;
    }
    if (fs::is_directory(fs::symlink_status(folder, error))) {
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                            error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::error_code ignored;
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
    }
    // The result rests only on whether anything remains at folder afterwards, not on errors met
    // while opening it up.
    error.clear();
    fs::remove_all(folder, error);
    return !fs::exists(fs::symlink_status(folder, error));
}

// Writes the archive entries that lie below "Log" (the first part in any letter case, as
// the archives' own system did not tell cases apart) into temp/Log; the rest is skipped.
TArchiveSink LogFolderSink(const fs::path& temp) {
    // Paths arrive already made safe by ReadArchive. Entries outside "Log" return true so reading
    // goes on; false is handed back to ReadArchive for this entry.
    return [temp](const std::string& path, bool folder, std::span<const std::uint8_t> data) {
        const std::size_t slash = path.find('/');
        const std::string first = path.substr(0, slash);
        std::string lower = first;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower != "log") {
            return true;
        }
        // An entry that is just "Log" is accepted as a folder, since OpenMonth has already made
        // temp/Log.
        if (slash == std::string::npos) {
            return folder; // a file named "Log" cannot take the folder's place
        }
        // "LOG/sub/x.tlg" becomes temp/Log/sub/x.tlg: the first part is rewritten to "Log"
        // whatever its case.
        const fs::path target = temp / "Log" / path.substr(slash + 1);
        std::error_code error;
        if (folder) {
            fs::create_directories(target, error);
            // create_directories reports no error when the path already exists, so is_directory
            // confirms a folder stands there and not a file.
            return !error && fs::is_directory(target, error);
        }
        fs::create_directories(target.parent_path(), error);
        if (error) {
            return false;
        }
        // A scratch copy: no need for the crash-safe write of files that hold state.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        out.close();
        // After close, the stream state reflects a failure to open, write or close.
        return static_cast<bool>(out);
    };
}

// The window [min, max] moved inside the day when it sticks out at one end, so that it keeps
// its width (a slider at 0 shows the whole day, whatever was on view before), then cut to
// whole minutes towards zero.
TAxisWindow InsideTheDay(double min, double max) {
    // Example: [-10, 50] becomes [0, 60]. A window wider than the day ends up as [0,
    // ChartMinutes]. Both ends are then non-negative, so trunc acts as floor.
    if (min < 0) {
        max -= min;
        min = 0;
    }
    if (max > ChartMinutes) {
        min = std::max(min - (max - ChartMinutes), 0.0);
        max = ChartMinutes;
    }
    return {std::trunc(min), std::trunc(max)};
}

} // namespace

// Years stop at 9999 so that %.4d in DayFileName and ChartDateText prints exactly four digits.
bool ValidDayDate(const TDayDate& date) {
    return date.Year >= 1 && date.Year <= 9999 && date.Month >= 1 && date.Month <= 12 &&
           date.Day >= 1 && date.Day <= DaysInMonth(date.Year, date.Month);
}

TDayDate DayDateOf(TDateTime time) {
    const TCalendar c = DecodeDateTime(time);
    return {c.Year, c.Month, c.Day};
}

// {2024, 3, 7} gives "log__07-03-2024_00-00.tlg", the shape MarkFromFileName reads back.
std::string DayFileName(const TDayDate& date) {
    return Printed("log__%.2d-%.2d-%.4d_00-00.tlg", date.Day, date.Month, date.Year);
}

// A month's archive carries the 1st of the following month: December 2023 gives
// "VexaLogs__01-01-2024_00-00.zip". Any month above 12 is treated as December.
std::string ChartArchiveName(int year, int month) {
    const int nextMonth = month >= 12 ? 1 : month + 1;
    const int nextYear = month >= 12 ? year + 1 : year;
    return Printed("VexaLogs__%.2d-%.2d-%.4d_00-00.zip", 1, nextMonth, nextYear);
}

std::optional<TDayDate> MarkFromFileName(std::string_view name) {
    if (name.size() < MarkPrefix.size() + MarkSuffix.size() || !name.starts_with(MarkPrefix) ||
        !name.ends_with(MarkSuffix)) {
        return std::nullopt;
    }
    // TDayDate is {Year, Month, Day}, so the parts are read in reverse order of their place in the
    // name.
    const TDayDate date{NamePart(name, 12, 4), NamePart(name, 9, 2), NamePart(name, 6, 2)};
    if (!ValidDayDate(date)) {
        return std::nullopt;
    }
    return date;
}

// Only regular files count, following links. Sorting and unique leave one mark per date even when
// two names give the same date. An iteration error ends the scan with the marks found so far.
std::vector<TDayDate> DayMarks(const fs::path& folder) {
    std::vector<TDayDate> marks;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored)) {
            continue;
        }
        if (const auto date = MarkFromFileName(it->path().filename().string())) {
            marks.push_back(*date);
        }
    }
    std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    return marks;
}

// At most 16 hex digits, so the value fits 64 bits: "1A" gives 26, and sixteen F's give -1 after
// the cast to signed.
std::optional<std::int64_t> GatewayFromGridText(std::string_view text) {
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return static_cast<std::int64_t>(value);
}

// At least eight uppercase hex digits, zero-padded: 26 gives "0000001A". A negative number prints
// as its 16-digit two's-complement form, which GatewayFromGridText reads back to the same value.
std::string GatewayNumberText(std::int64_t idd) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%.8llX",
                                static_cast<unsigned long long>(static_cast<std::uint64_t>(idd)));
    return std::string(text, static_cast<std::size_t>(std::max(n, 0)));
}

std::string ChartDateText(const TDayDate& date) {
    return Printed("%.2d.%.2d.%.4d", date.Day, date.Month, date.Year);
}

std::string ChartTitle(std::int64_t idd, const TDayDate& date, std::string_view format) {
    return FillPlaces(format, {GatewayNumberText(idd), ChartDateText(date)});
}

// Same code as ChartTitle; only the format passed in differs, and Build passes NoDataFormat when
// the gateway has no row.
std::string NoDataTitle(std::int64_t idd, const TDayDate& date, std::string_view format) {
    return FillPlaces(format, {GatewayNumberText(idd), ChartDateText(date)});
}

// 90 gives "01:30", ChartMinutes gives its hour count with ":00". The clamp keeps the length
// inside the buffer.
std::string MinuteLabel(int minute) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%.2d:%.2d", minute / 60, minute % 60);
    return std::string(text, static_cast<std::size_t>(std::clamp(n, 0, 15)));
}

// Only the first ChartSearchedEntries rows are searched, and the first row with the gateway wins.
TDayBars DayBarsFromImage(std::span<const std::uint8_t> bytes, std::int64_t idd) {
    TDayBars result;
    const auto minutes = MinutesFromImage(bytes);
    if (!minutes) {
        result.Outcome = TDayOutcome::Unreadable;
        return result;
    }
    const auto end =
        minutes->begin() + std::min<std::ptrdiff_t>(ChartSearchedEntries, std::ssize(*minutes));
    const auto entry = std::find_if(minutes->begin(), end,
                                    [idd](const TMinuteRow& row) { return row.IDD == idd; });
    if (entry == end) {
        result.Outcome = TDayOutcome::NotFound;
        return result;
    }
    result.Outcome = TDayOutcome::Found;
    for (int m = 0; m < ChartMinutes; ++m) {
        // Minute m is bit m % 64 of word m / 64, lowest bit first: minute 70 is bit 6 of
        // Minutes[1]. The shift binds tighter than the mask.
        result.Bars[static_cast<std::size_t>(m)] =
            static_cast<std::uint8_t>(entry->Minutes[m / 64] >> (m % 64) & 1u);
    }
    return result;
}

// A missing path or a non-regular file returns the default TDayBars.
TDayBars ReadDayBars(const fs::path& file, std::int64_t idd) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return {};
    }
    // One byte more than a minute file is enough to tell a longer file from a whole one.
    const auto bytes = ReadWholeFile(file, MinuteFileSize + 1);
    if (!bytes) {
        TDayBars result;
        result.Outcome = TDayOutcome::Unreadable;
        return result;
    }
    return DayBarsFromImage(*bytes, idd);
}

TConnectionChart::TConnectionChart(fs::path home) : Home(std::move(home)) {}

void TConnectionChart::SetTitleFormats(std::string chart, std::string noData) {
    TitleFormat = std::move(chart);
    NoDataFormat = std::move(noData);
}

// Text that is not hex leaves the previous gateway chosen.
bool TConnectionChart::ChooseGateway(std::string_view gridText) {
    const auto idd = GatewayFromGridText(gridText);
    if (!idd) {
        return false;
    }
    ChosenGateway = *idd;
    return true;
}

// OpenMonth sets ArchiveOpen: the live Log for the current month, the extracted copy for any other
// month.
fs::path TConnectionChart::DataFolder() const {
    return ArchiveOpen ? Home / "Temp" / "Log" : Home / "Log";
}

// The title is set first. NoFile and Unreadable keep it and leave Visibility and Bars at their
// defaults; NotFound swaps in the no-data title and hides the chart.
TChartBuild TConnectionChart::Build(const TDayDate& date) const {
    TChartBuild build;
    build.Title = ChartTitle(ChosenGateway, date, TitleFormat);
    const TDayBars bars = ReadDayBars(DataFolder() / DayFileName(date), ChosenGateway);
    build.Outcome = bars.Outcome;
    switch (bars.Outcome) {
    case TDayOutcome::NoFile:
    case TDayOutcome::Unreadable:
        break;
    case TDayOutcome::NotFound:
        build.Title = NoDataTitle(ChosenGateway, date, NoDataFormat);
        build.Visibility = TChartBuild::TVisibility::Hide;
        break;
    case TDayOutcome::Found:
        build.Visibility = TChartBuild::TVisibility::Show;
        build.Bars = bars.Bars;
        break;
    }
    return build;
}

// The old extraction is always removed and ArchiveOpen dropped first, so the current month reads
// the live Log. For other months ArchiveOpen is set before the archive is looked at, so a missing
// or bad archive shows the extracted folder rather than the live Log. Files written before a read
// failure stay.
TMonthOpening TConnectionChart::OpenMonth(int year, int month, const TDayDate& today) {
    TMonthOpening result;
    const fs::path temp = Home / "Temp";
    const fs::path log = temp / "Log";
    const bool removed = RemoveTree(log);
    std::error_code error;
    fs::create_directories(temp, error);
    ArchiveOpen = false;
    if (year == today.Year && month == today.Month) {
        return result;
    }
    error.clear();
    if (!removed || !fs::create_directory(log, error) || error) {
        result.Unavailable = true;
        result.Error = "cannot make the folder " + log.string();
        return result;
    }
    ArchiveOpen = true;
    result.ArchiveMonthOpen = true;
    const fs::path archive = Home / "Archive" / ChartArchiveName(year, month);
    if (!fs::is_regular_file(archive, error)) {
        result.Unavailable = true;
        result.Error = "no archive " + archive.string();
        return result;
    }
    const TExtractResult extracted = ReadArchive(archive, LogFolderSink(temp));
    if (!extracted.Ok) {
        result.Unavailable = true;
        result.Error = archive.string() + ": " + extracted.Error;
    }
    return result;
}

// The visible width is ChartMinutes - 2p, so p at a quarter of ChartMinutes gives "200%".
// ZoomMaxPosition must stay below half of ChartMinutes or the divisor reaches zero.
std::string TChartZoom::LabelFor(int position) {
    const int p = std::clamp(position, 0, ZoomMaxPosition);
    return std::to_string(ChartMinutes * 100 / (ChartMinutes - 2 * p)) + "%";
}

// After a wheel step, the first slider call is the slider echoing the position Wheel returned. If
// it matches, it is ignored; either way, handling is switched back on. Otherwise the window is
// recentred with half-width ChartMinutes/2 - p.
bool TChartZoom::SliderMoved(int position) {
    const int p = std::clamp(position, 0, ZoomMaxPosition);
    if (!HandleSlider) {
        HandleSlider = true;
        // The echo of the wheel's own move; any other position is the operator's.
        if (p == SliderPosition) {
            return false;
        }
    }
    SliderPosition = p;
    const double centre = (Visible.Min + Visible.Max) / 2;
    const double half = ChartMinutes / 2 - p;
    Visible = InsideTheDay(centre - half, centre + half);
    return true;
}

// v is the minute under the mouse. The edges move by v/144 and (ChartMinutes - v)/144, so with the
// mouse at the left edge only the right edge moves and the minute under the mouse stays put. If
// the result would be empty, the window is kept but the position still changes.
std::optional<int> TChartZoom::Wheel(bool forward, int plotWidth) {
    if ((forward && SliderPosition >= ZoomMaxPosition) || (!forward && SliderPosition <= 0) ||
        plotWidth <= 0) {
        return std::nullopt;
    }
    const int step = forward ? ZoomWheelStep : -ZoomWheelStep;
    SliderPosition = std::clamp(SliderPosition + step, 0, ZoomMaxPosition);
    HandleSlider = false;
    const double v = std::clamp(static_cast<double>(LastMouseX) * ChartMinutes / plotWidth, 0.0,
                                double{ChartMinutes});
    const double left = v / 144;
    const double right = (ChartMinutes - v) / 144;
    const double min = forward ? Visible.Min + left : Visible.Min - left;
    const double max = forward ? Visible.Max - right : Visible.Max + right;
    const TAxisWindow next = InsideTheDay(min, max);
    if (next.Min < next.Max) {
        Visible = next;
    }
    return SliderPosition;
}

// std::clamp needs width ≤ ChartMinutes, which InsideTheDay keeps. The width stays fixed and the
// start is held inside the day.
void TChartZoom::Pan(double minutes) {
    const double width = Visible.Max - Visible.Min;
    const double min = std::clamp(Visible.Min + minutes, 0.0, ChartMinutes - width);
    Visible = {min, min + width};
}

// Every member goes back to its default, HandleSlider and the window included.
void TChartZoom::Reset() {
    *this = TChartZoom();
}

// Bars are centred on whole minutes, so [0, 60] becomes [-0.5, 59.5].
std::pair<double, double> BarAxisRange(const TAxisWindow& window) {
    return {window.Min - 0.5, window.Max - 0.5};
}

// The smallest step whose label count fits is taken: a 120-minute window, a 600-wide plot and
// 50-wide labels give room for 12; step 10 needs 13, step 15 needs 9, so 15 is used. Labels are
// placed at m - 0.5 to line up with BarAxisRange.
std::vector<TAxisLabel> AxisLabels(const TAxisWindow& window, int plotWidth, int labelWidth) {
    static constexpr std::array<int, 9> Steps = {1, 2, 5, 10, 15, 30, 60, 120, 180};
    const double width = std::max(window.Max - window.Min, 1.0);
    const double fitting = std::max(plotWidth, 1) / static_cast<double>(std::max(labelWidth, 1));
    int step = Steps.back();
    for (const int s : Steps) {
        if (width / s + 1 <= fitting) {
            step = s;
            break;
        }
    }
    std::vector<TAxisLabel> labels;
    const int first = static_cast<int>(std::ceil(std::max(window.Min, 0.0) / step)) * step;
    const int last = static_cast<int>(std::min(window.Max, double{ChartMinutes}));
    for (int m = first; m <= last; m += step) {
        labels.push_back({m - 0.5, MinuteLabel(m)});
    }
    return labels;
}

} // namespace vexa
