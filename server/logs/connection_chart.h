// What the connection chart window shows, without the window: the day marks of a folder of
// minute files, one gateway's 1440 minute bars of a day, the titles, the opening of a past
// month's archive into "Temp/Log" and the zoom of the time axis. Never trusts a file name,
// a minute file or an archive: odd ones give a clear outcome, never a crash or an overrun.
#pragma once

#include "platform/datetime.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

inline constexpr int ChartMinutes = 1440;
// Slider positions: p stands for a visible window of 1440 - 2p minutes.
inline constexpr int ZoomMaxPosition = 715;
inline constexpr int ZoomWheelStep = 5;
// Entries searched for the gateway in a minute file (the last entry is never looked at).
inline constexpr int ChartSearchedEntries = 40001;

struct TDayDate {
    int Year = 0;
    int Month = 0;
    int Day = 0;
    auto operator<=>(const TDayDate&) const = default;
};

// A real calendar date of the years 1..9999.
bool ValidDayDate(const TDayDate& date);
TDayDate DayDateOf(TDateTime time);

// "log__DD-MM-YYYY_00-00.tlg", the name of the date's minute file in a data folder.
std::string DayFileName(const TDayDate& date);
// "VexaLogs__01-MM-YYYY_00-00.zip": the backup made on the first day of the month after the
// displayed one, which holds the displayed month's days (December 2020 is in the archive of
// 01-01-2021).
std::string ChartArchiveName(int year, int month);

// The date a minute file name stands for: characters 6-7 (day), 9-10 (month) and 12-15
// (year), counted from 1, of a name that starts with "log__" and ends with ".tlg". A part
// that is not all digits (or lies beyond the end of the name) counts as 1. Nothing when the
// name does not match or the parts make no real date (day 0, 31 February).
std::optional<TDayDate> MarkFromFileName(std::string_view name);
// The dates of the regular files in folder whose names give a mark, sorted, each once. A
// missing or unreadable folder has none.
std::vector<TDayDate> DayMarks(const std::filesystem::path& folder);

// The grid's gateway number text (hexadecimal, 1 to 16 digits, either case) as IDD;
// nothing for anything else (empty, blanks, other characters, too long).
std::optional<std::int64_t> GatewayFromGridText(std::string_view text);
// IDD as at least 8 upper-case hexadecimal digits (its two's complement when negative).
std::string GatewayNumberText(std::int64_t idd);
std::string ChartDateText(const TDayDate& date); // "dd.MM.yyyy"
// The titles' built-in formats: "%1" is the gateway's number, "%2" the date.
inline constexpr std::string_view ChartTitleFormat =
    "Поминутный график выхода шлюза № %1 на связь за %2";
inline constexpr std::string_view NoDataTitleFormat = "Нет данных по шлюзу № %1 за %2";
// "Поминутный график выхода шлюза № 1000000A на связь за 05.03.2021" with the built-in
// format; a language's format (from its file, never used as a printf format) otherwise.
std::string ChartTitle(std::int64_t idd, const TDayDate& date,
                       std::string_view format = ChartTitleFormat);
// "Нет данных по шлюзу № 1000000A за 05.03.2021"
std::string NoDataTitle(std::int64_t idd, const TDayDate& date,
                        std::string_view format = NoDataTitleFormat);
// "HH:MM" of minute m of the day.
std::string MinuteLabel(int minute);

enum class TDayOutcome {
    NoFile,     // no minute file of that day in the folder
    Unreadable, // not a minute file (another size) or it could not be read
    NotFound,   // a minute file without an entry of the gateway
    Found,      // Bars hold the gateway's minutes
};

struct TDayBars {
    TDayOutcome Outcome = TDayOutcome::NoFile;
    // 1 where the minute's bit is set in the gateway's first entry; all 0 unless Found.
    std::array<std::uint8_t, ChartMinutes> Bars{};
};

// The bars of the first of entries 0..40000 whose IDD is idd, from the bytes of a minute
// file; any size other than a whole minute file is Unreadable.
TDayBars DayBarsFromImage(std::span<const std::uint8_t> bytes, std::int64_t idd);
// The same from a file; NoFile when it is missing or not a regular file.
TDayBars ReadDayBars(const std::filesystem::path& file, std::int64_t idd);

// What the chart of one day looks like.
struct TChartBuild {
    enum class TVisibility { Keep, Show, Hide };
    std::string Title;
    TDayOutcome Outcome = TDayOutcome::NoFile;
    // A missing or unreadable file leaves the chart as it was (shown or hidden), empty.
    TVisibility Visibility = TVisibility::Keep;
    std::array<std::uint8_t, ChartMinutes> Bars{};
};

struct TMonthOpening {
    bool ArchiveMonthOpen = false;
    // "Архив с данными недоступен" is due: the folder could not be made, the archive is
    // missing or could not be extracted.
    bool Unavailable = false;
    std::string Error; // why, for a log; empty when all went well
};

// The window's state apart from the zoom: the chosen gateway, whether a past month's
// archive is open, and the folders below the installation folder. One object per window,
// used from the GUI thread only.
class TConnectionChart {
  public:
    explicit TConnectionChart(std::filesystem::path home);

    // Takes the grid's gateway text as the chosen gateway; false (nothing changes) when it
    // is not a number.
    bool ChooseGateway(std::string_view gridText);
    std::int64_t Gateway() const { return ChosenGateway; }

    // The window is shown: the live "Log" folder again.
    void Show() { ArchiveOpen = false; }
    bool ArchiveMonthOpen() const { return ArchiveOpen; }
    // "Temp/Log" while a past month is open, else "Log".
    std::filesystem::path DataFolder() const;
    std::vector<TDayDate> Marks() const { return DayMarks(DataFolder()); }

    // The title, bars and chart visibility for the chosen gateway on date.
    TChartBuild Build(const TDayDate& date) const;
    // The titles' formats of the current language (the built-in ones until set).
    void SetTitleFormats(std::string chart, std::string noData);

    // The calendar moved to month/year while today is today: "Temp/Log" is emptied and
    // removed; for a month other than today's it is made again and the month's archive
    // extracted into "Temp". Only entries below "Log" are written (nothing else is read
    // from there, and only "Temp/Log" is ever cleared); names that would leave the folder
    // refuse the whole archive. When the old folder cannot be removed the month is not
    // opened, so that files of another month never show as this month's.
    TMonthOpening OpenMonth(int year, int month, const TDayDate& today);

  private:
    std::filesystem::path Home;
    std::int64_t ChosenGateway = 0;
    bool ArchiveOpen = false;
    std::string TitleFormat{ChartTitleFormat};
    std::string NoDataFormat{NoDataTitleFormat};
};

// The visible part of the time axis in minutes of the day, 0..1440 at most.
struct TAxisWindow {
    double Min = 0;
    double Max = ChartMinutes;
    bool operator==(const TAxisWindow&) const = default;
};

// The zoom of the time axis: the slider (0..715), the wheel steps that move the bounds in
// proportion to the mouse position, and panning. The wheel moves the slider itself; the
// slider's echo of that move must not zoom a second time, so the wheel disables slider
// handling once and the echo enables it again.
class TChartZoom {
  public:
    int Position() const { return SliderPosition; }
    bool SliderHandling() const { return HandleSlider; }
    const TAxisWindow& Window() const { return Visible; }
    // "N%": the whole part of 1440 / (1440 - 2p) * 100.
    static std::string LabelFor(int position);
    std::string Label() const { return LabelFor(SliderPosition); }

    // The slider reached position. When handling is disabled and this is the wheel's own
    // move, handling is enabled again and nothing changes (false). Otherwise the window is
    // re-centred: width 2 * (720 - p) around the current centre, moved inside 0..1440 when
    // it sticks out at one end (so that p = 0 shows the whole day), cut to whole minutes
    // towards zero (true).
    bool SliderMoved(int position);

    // The last horizontal mouse position over the chart's plot area, in pixels.
    void MouseMoved(int x) { LastMouseX = x; }
    int LastMouse() const { return LastMouseX; }

    // One wheel step (forward zooms in) with the plot area plotWidth pixels wide: the
    // visible width changes by 10 minutes, split between the bounds in proportion to the
    // last mouse position; what one bound cannot take at the end of the day goes to the
    // other. Returns the slider position to show, or nothing at the bound
    // (p already 715 forward, 0 backward) or without a plot area.
    std::optional<int> Wheel(bool forward, int plotWidth);

    // Moves the window by minutes (positive: later), kept inside 0..1440 with its width.
    void Pan(double minutes);

    // Back to the whole day, slider at 0.
    void Reset();

  private:
    int SliderPosition = 0;
    bool HandleSlider = true;
    int LastMouseX = 0;
    TAxisWindow Visible;
};

// Bar m stands at axis value m; the window's minutes [Min, Max] are the axis range
// [Min - 0.5, Max - 0.5], so that a bar fills the minute it stands for.
std::pair<double, double> BarAxisRange(const TAxisWindow& window);

// Time labels of the axis: every step minutes from the first multiple inside the window to
// its end, the step chosen from 1, 2, 5, 10, 15, 30, 60, 120, 180 minutes so that labels
// labelWidth pixels wide fit plotWidth pixels. Each label stands at the start of its minute
// (axis value m - 0.5); the end of the day reads "24:00".
struct TAxisLabel {
    double At = 0;
    std::string Text;
};
std::vector<TAxisLabel> AxisLabels(const TAxisWindow& window, int plotWidth, int labelWidth);

} // namespace vexa
