// The connection chart without its window: names of day files and archives, day marks from
// odd file names, one gateway's bars from whole, short and long minute files, the titles,
// opening a past month from the archive the backup made, and the zoom arithmetic.
#include "log_test_folder.h"
#include "platform/datetime.h"
#include "server/logs/backup.h"
#include "server/logs/connection_chart.h"
#include "server/tables/table_file.h"
#include "zip_maker.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::MakeZip;
using test::TLogTestFolder;

// One gateway entry: an 8-byte number, then 23 eight-byte words of minute bits (1440 / 64 = 22.5,
// rounded up), 8 + 184 = 192 bytes.
constexpr std::size_t EntrySize = 192;

} // namespace

// Lets gtest print a TDayDate in failure messages as day.month.year; it is outside the unnamed
// namespace so that lookup by argument type finds it in vexa.
void PrintTo(const TDayDate& d, std::ostream* out) {
    *out << d.Day << "." << d.Month << "." << d.Year;
}

namespace {

// A minute file built byte by byte, independently of the server's own encoder.
class TMinuteFileBytes {
  public:
    // MinuteFileSize zero bytes: no gateway numbers and no minutes set.
    TMinuteFileBytes() : Bytes(MinuteFileSize, 0) {}
    void SetGateway(std::size_t entry, std::int64_t idd) {
        // The number goes into the entry's first 8 bytes, low byte first.
        Put(entry * EntrySize, static_cast<std::uint64_t>(idd));
    }
    void MarkMinute(std::size_t entry, int minute) {
        // Word minute / 64, then byte (minute % 64) / 8 within that word. For minute 600: word 9
        // at 8 + 72 = 80, byte 24 / 8 = 3, so byte 83, bit 0.
        const std::size_t at = entry * EntrySize + 8 + static_cast<std::size_t>(minute / 64) * 8 +
                               static_cast<std::size_t>(minute % 64) / 8;
        Bytes[at] = static_cast<char>(Bytes[at] | (1 << (minute % 8)));
    }
    std::string Text() const { return Bytes; }
    std::span<const std::uint8_t> Span() const {
        return {reinterpret_cast<const std::uint8_t*>(Bytes.data()), Bytes.size()};
    }

  private:
    void Put(std::size_t at, std::uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            // Little-endian, the lowest byte at the lowest address.
            Bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xFF);
        }
    }
    std::string Bytes;
};

// The minutes whose bar is not zero, in ascending order.
std::vector<int> SetMinutes(const TDayBars& bars) {
    std::vector<int> minutes;
    for (int m = 0; m < ChartMinutes; ++m) {
        if (bars.Bars[static_cast<std::size_t>(m)] != 0) {
            minutes.push_back(m);
        }
    }
    return minutes;
}

TEST(ChartNames, DayFilesAndTheArchiveOfAMonth) {
    EXPECT_EQ(DayFileName({2021, 3, 5}), "log__05-03-2021_00-00.tlg");
    // The same name the minute log writes.
    EXPECT_EQ("Log/" + DayFileName({2021, 3, 5}), MinuteLogName(EncodeDate(2021, 3, 5)));
    // The archive that holds a month is made on the 1st of the following month, so December 2020
    // maps to 01-01-2021.
    const std::vector<std::pair<std::pair<int, int>, std::string>> archives = {
        {{2021, 2}, "VexaLogs__01-03-2021_00-00.zip"},
        {{2020, 12}, "VexaLogs__01-01-2021_00-00.zip"},
        {{2021, 1}, "VexaLogs__01-02-2021_00-00.zip"},
        {{2021, 11}, "VexaLogs__01-12-2021_00-00.zip"},
    };
    for (const auto& [month, name] : archives) {
        EXPECT_EQ(ChartArchiveName(month.first, month.second), name)
            << month.first << "-" << month.second;
    }
}

TEST(ChartMarks, DatesFromFileNames) {
    struct TCase {
        std::string Name;
        std::optional<TDayDate> Date;
    };
    const std::vector<TCase> cases = {
        {"log__05-03-2021_00-00.tlg", TDayDate{2021, 3, 5}},
        {"log__29-02-2020_00-00.tlg", TDayDate{2020, 2, 29}},
        // A part that is not a number counts as 1.
        {"log__xx-03-2021_00-00.tlg", TDayDate{2021, 3, 1}},
        {"log__05-0x-2021_00-00.tlg", TDayDate{2021, 1, 5}},
        {"log__05-03-20a1_00-00.tlg", TDayDate{1, 3, 5}},
        {"log__+5-03-2021_00-00.tlg", TDayDate{2021, 3, 1}},
        // Too short for its parts: what is missing counts as 1 too, never read past the end.
        {"log__.tlg", TDayDate{1, 1, 1}},
        {"log__07.tlg", TDayDate{1, 1, 7}},
        {"log__07-12.tlg", TDayDate{1, 12, 7}},
        {"log__07-12-1.tlg", TDayDate{1, 12, 7}},
        {"log__07-12-2021.tlg", TDayDate{2021, 12, 7}},
        {"log__07-12-2021_anything at all, даже по-русски.tlg", TDayDate{2021, 12, 7}},
        // No real date: no mark.
        {"log__31-02-2021_00-00.tlg", std::nullopt},
        {"log__29-02-2021_00-00.tlg", std::nullopt},
        {"log__00-03-2021_00-00.tlg", std::nullopt},
        {"log__05-13-2021_00-00.tlg", std::nullopt},
        {"log__05-03-0000_00-00.tlg", std::nullopt},
        // Not a minute file name.
        {"log__05-03-2021_00-00.tlg.new", std::nullopt},
        {"xlog__05-03-2021_00-00.tlg", std::nullopt},
        {"log_05-03-2021_00-00.tlg", std::nullopt},
        {"log__.tl", std::nullopt},
        {"", std::nullopt},
    };
    for (const TCase& c : cases) {
        // Compared as optionals, so a mark where none is expected fails too.
        EXPECT_EQ(MarkFromFileName(c.Name), c.Date) << c.Name;
    }
}

TEST(ChartMarks, OnlyRegularFilesOfTheFolderCount) {
    TLogTestFolder home;
    home.Put("Log/log__05-03-2021_00-00.tlg", "x");
    home.Put("Log/log__01-03-2021_00-00.tlg", "");
    // 31 February is no real date, so this file gives no mark.
    home.Put("Log/log__31-02-2021_00-00.tlg", "x");
    home.Put("Log/main_new.log", "x");
    home.Put("Log/MainTab/main_new__05-03-2021.bup", "x");
    // A folder with a minute file's name: only regular files give marks.
    fs::create_directories(home / "Log/log__09-03-2021_00-00.tlg");
    // Sorted by date, no matter the order in which the files were written.
    const std::vector<TDayDate> expected = {{2021, 3, 1}, {2021, 3, 5}};
    EXPECT_EQ(DayMarks(home / "Log"), expected);
    // A missing folder gives no marks rather than an error.
    EXPECT_TRUE(DayMarks(home / "missing").empty());
}

TEST(ChartGateway, NumbersFromTheGridAndBack) {
    // Up to 16 hex digits in either case, nothing else around them; 16 F's wrap to -1 as a signed
    // 64-bit number, while 17 digits, spaces, a "$" or a sign are refused.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"1000000A", 0x1000000A},
        {"ffffffff", 0xFFFFFFFF},
        {"0", 0},
        {"7FFFFFFFFFFFFFFF", INT64_MAX},
        {"FFFFFFFFFFFFFFFF", -1},
        {"10000000000000000", std::nullopt},
        {"", std::nullopt},
        {" 1000000A", std::nullopt},
        {"1000000G", std::nullopt},
        {"$1000000A", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& [text, idd] : cases) {
        EXPECT_EQ(GatewayFromGridText(text), idd) << text;
    }
    // At least 8 upper-case hex digits, zero-padded on the left; longer numbers are not cut.
    EXPECT_EQ(GatewayNumberText(0xA), "0000000A");
    EXPECT_EQ(GatewayNumberText(0x1000000A), "1000000A");
    EXPECT_EQ(GatewayNumberText(0x123456789), "123456789");

    // Choosing a gateway does not read any file, so a home folder that does not exist is enough.
    TConnectionChart chart("/nonexistent");
    EXPECT_TRUE(chart.ChooseGateway("1000000A"));
    EXPECT_FALSE(chart.ChooseGateway("not a number"));
    // The failed choice left the previous gateway in place.
    EXPECT_EQ(chart.Gateway(), 0x1000000A);
}

TEST(ChartTitles, TitleNoDataTextAndMinuteLabels) {
    EXPECT_EQ(ChartTitle(0x1000000A, {2021, 3, 5}),
              "Поминутный график выхода шлюза № 1000000A на связь за 05.03.2021");
    // The number is padded in titles too: 0xBEEF prints as 0000BEEF.
    EXPECT_EQ(NoDataTitle(0xBEEF, {2020, 12, 31}), "Нет данных по шлюзу № 0000BEEF за 31.12.2020");
    EXPECT_EQ(MinuteLabel(0), "00:00");
    EXPECT_EQ(MinuteLabel(600), "10:00");
    EXPECT_EQ(MinuteLabel(1439), "23:59");
    // 1440 prints as "24:00", the end of the day, not "00:00".
    EXPECT_EQ(MinuteLabel(1440), "24:00");
}

TEST(ChartBars, AGatewayConnectedFromTenToTwoPastTen) {
    TMinuteFileBytes file;
    file.SetGateway(3, 0x10000002);
    for (int m = 600; m <= 602; ++m) {
        file.MarkMinute(3, m);
    }
    // A later entry of the same gateway is not looked at.
    file.SetGateway(7, 0x10000002);
    // The same gateway again in entry 7: the search stops at entry 3, so minute 0 here never
    // shows.
    file.MarkMinute(7, 0);
    // Another gateway's minutes at both ends of the day and across word boundaries.
    file.SetGateway(4, 0x10000003);
    // The first and last minutes of the day and both sides of the 63/64 and 1407/1408 word
    // boundaries (1408 = 22 * 64).
    for (int m : {0, 63, 64, 1407, 1408, 1439}) {
        file.MarkMinute(4, m);
    }

    const TDayBars bars = DayBarsFromImage(file.Span(), 0x10000002);
    EXPECT_EQ(bars.Outcome, TDayOutcome::Found);
    EXPECT_EQ(SetMinutes(bars), (std::vector<int>{600, 601, 602}));

    const TDayBars other = DayBarsFromImage(file.Span(), 0x10000003);
    EXPECT_EQ(other.Outcome, TDayOutcome::Found);
    EXPECT_EQ(SetMinutes(other), (std::vector<int>{0, 63, 64, 1407, 1408, 1439}));
}

TEST(ChartBars, NotFoundShortLongAndMissingFiles) {
    TMinuteFileBytes file;
    file.SetGateway(1, 0x10000001);
    // The last entry is not searched.
    file.SetGateway(40001, 0x10000099);
    file.MarkMinute(40001, 5);
    file.SetGateway(40000, 0x10000098);
    file.MarkMinute(40000, 6);
    EXPECT_EQ(DayBarsFromImage(file.Span(), 0x10000099).Outcome, TDayOutcome::NotFound);
    EXPECT_EQ(DayBarsFromImage(file.Span(), 0x10000077).Outcome, TDayOutcome::NotFound);
    EXPECT_EQ(SetMinutes(DayBarsFromImage(file.Span(), 0x10000098)), std::vector<int>{6});

    TLogTestFolder home;
    const std::string whole = file.Text();
    home.Put("whole.tlg", whole);
    home.Put("short.tlg", whole.substr(0, whole.size() - 1));
    home.Put("long.tlg", whole + "x");
    home.Put("empty.tlg", "");
    fs::create_directories(home / "folder.tlg");
    // Only a file of exactly MinuteFileSize bytes is read.
    EXPECT_EQ(ReadDayBars(home / "whole.tlg", 0x10000001).Outcome, TDayOutcome::Found);
    for (const char* name : {"short.tlg", "long.tlg", "empty.tlg"}) {
        const TDayBars bars = ReadDayBars(home / name, 0x10000001);
        // One byte short, one byte long or empty is Unreadable, and no bars come back.
        EXPECT_EQ(bars.Outcome, TDayOutcome::Unreadable) << name;
        EXPECT_TRUE(SetMinutes(bars).empty()) << name;
    }
    EXPECT_EQ(ReadDayBars(home / "missing.tlg", 0x10000001).Outcome, TDayOutcome::NoFile);
    // A folder in place of the file counts as no file at all.
    EXPECT_EQ(ReadDayBars(home / "folder.tlg", 0x10000001).Outcome, TDayOutcome::NoFile);
}

TEST(ChartBuild, TitleVisibilityAndBarsOfADay) {
    TLogTestFolder home;
    TMinuteFileBytes file;
    file.SetGateway(1, 0x10000002);
    file.MarkMinute(1, 600);
    file.MarkMinute(1, 601);
    file.MarkMinute(1, 602);
    home.Put("Log/log__05-03-2021_00-00.tlg", file.Text());
    // A day file with the wrong size, for the Unreadable case.
    home.Put("Log/log__06-03-2021_00-00.tlg", "too short");

    TConnectionChart chart(home.Path());
    ASSERT_TRUE(chart.ChooseGateway("10000002"));
    const TChartBuild found = chart.Build({2021, 3, 5});
    EXPECT_EQ(found.Outcome, TDayOutcome::Found);
    EXPECT_EQ(found.Visibility, TChartBuild::TVisibility::Show);
    EXPECT_EQ(found.Title, "Поминутный график выхода шлюза № 10000002 на связь за 05.03.2021");
    EXPECT_EQ(found.Bars[599], 0);
    EXPECT_EQ(found.Bars[600], 1);
    EXPECT_EQ(found.Bars[602], 1);
    EXPECT_EQ(found.Bars[603], 0);

    const TChartBuild noFile = chart.Build({2021, 3, 4});
    EXPECT_EQ(noFile.Outcome, TDayOutcome::NoFile);
    // Without a file the chart keeps what it showed, but the title names the new day.
    EXPECT_EQ(noFile.Visibility, TChartBuild::TVisibility::Keep);
    EXPECT_EQ(noFile.Title, "Поминутный график выхода шлюза № 10000002 на связь за 04.03.2021");

    const TChartBuild unreadable = chart.Build({2021, 3, 6});
    EXPECT_EQ(unreadable.Outcome, TDayOutcome::Unreadable);
    EXPECT_EQ(unreadable.Visibility, TChartBuild::TVisibility::Keep);

    ASSERT_TRUE(chart.ChooseGateway("1000000F"));
    const TChartBuild noData = chart.Build({2021, 3, 5});
    EXPECT_EQ(noData.Outcome, TDayOutcome::NotFound);
    // A readable file without this gateway hides the chart and says so in the title.
    EXPECT_EQ(noData.Visibility, TChartBuild::TVisibility::Hide);
    EXPECT_EQ(noData.Title, "Нет данных по шлюзу № 1000000F за 05.03.2021");
}

TEST(ChartMonth, PastMonthsOpenTheArchivesTheBackupMade) {
    TLogTestFolder home;
    TMinuteFileBytes february;
    february.SetGateway(1, 0x10000002);
    february.MarkMinute(1, 700);
    // The backups of 1 January and 1 March 2021 archive what "Log" holds then.
    home.Put("main_new.log", "table");
    home.Put("Log/log__31-12-2020_00-00.tlg", "december");
    ASSERT_TRUE(BackUp(EncodeDateTime({2021, 1, 1, 0, 0, 10, 0})).Archived);
    home.Put("Log/log__10-02-2021_00-00.tlg", february.Text());
    home.Put("Log/log__11-02-2021_00-00.tlg", "x");
    // The March 1st backup archives February's days and empties Log, so only the 15 March file is
    // left in the live folder.
    ASSERT_TRUE(BackUp(EncodeDateTime({2021, 3, 1, 0, 0, 10, 0})).Archived);
    home.Put("Log/log__15-03-2021_00-00.tlg", "x");
    const TDayDate today{2021, 3, 15};

    TConnectionChart chart(home.Path());
    ASSERT_TRUE(chart.ChooseGateway("10000002"));
    // The live folder only has today's file.
    EXPECT_EQ(chart.Marks(), std::vector<TDayDate>{today});

    TMonthOpening opened = chart.OpenMonth(2021, 2, today);
    EXPECT_TRUE(opened.ArchiveMonthOpen);
    EXPECT_FALSE(opened.Unavailable) << opened.Error;
    // A past month is read from its archive, extracted into "Temp/Log" under the home folder.
    EXPECT_EQ(chart.DataFolder(), home / "Temp/Log");
    EXPECT_EQ(chart.Marks(), (std::vector<TDayDate>{{2021, 2, 10}, {2021, 2, 11}}));
    // The whole archive is extracted, including the table copy, not just the minute files.
    EXPECT_TRUE(fs::exists(home / "Temp/Log/main_new.log"));
    const TChartBuild build = chart.Build({2021, 2, 10});
    EXPECT_EQ(build.Outcome, TDayOutcome::Found);
    EXPECT_EQ(build.Bars[700], 1);

    // December of the year before is in the archive of 1 January; February's files go.
    opened = chart.OpenMonth(2020, 12, today);
    EXPECT_TRUE(opened.ArchiveMonthOpen);
    EXPECT_FALSE(opened.Unavailable) << opened.Error;
    // Only December's day is marked: the February files extracted before were removed first.
    EXPECT_EQ(chart.Marks(), (std::vector<TDayDate>{{2020, 12, 31}}));

    // Back to the current month: "Temp/Log" is gone and the live folder shows.
    opened = chart.OpenMonth(2021, 3, today);
    EXPECT_FALSE(opened.ArchiveMonthOpen);
    EXPECT_FALSE(opened.Unavailable);
    EXPECT_FALSE(chart.ArchiveMonthOpen());
    EXPECT_FALSE(fs::exists(home / "Temp/Log"));
    // Going back to the current month removes "Temp/Log" but leaves "Temp" itself.
    EXPECT_TRUE(fs::is_directory(home / "Temp"));
    EXPECT_EQ(chart.DataFolder(), home / "Log");
    EXPECT_EQ(chart.Marks(), std::vector<TDayDate>{today});

    // A month without an archive: open, empty, and the operator is told.
    opened = chart.OpenMonth(2021, 4, today);
    EXPECT_TRUE(opened.ArchiveMonthOpen);
    EXPECT_TRUE(opened.Unavailable);
    EXPECT_TRUE(chart.Marks().empty());
    EXPECT_EQ(chart.Build({2021, 4, 1}).Outcome, TDayOutcome::NoFile);

    // Showing the window again reads the live folder.
    chart.Show();
    EXPECT_EQ(chart.DataFolder(), home / "Log");
}

TEST(ChartMonth, ForeignArchivesWriteOnlyBelowTempLog) {
    TLogTestFolder home;
    const TDayDate today{2021, 3, 15};
    fs::create_directories(home / "Archive");
    // The lower-case "log\\" folder still gives the 10 February mark; of the rest, only what is
    // under Log is written.
    MakeZip(home / "Archive/VexaLogs__01-03-2021_00-00.zip",
            {{"log\\log__10-02-2021_00-00.tlg", "x"},
             {"Other\\note.txt", "x"},
             {"top.txt", "x"},
             {"Log\\MainTab\\main_new__10-02-2021.bup", "x"}});
    MakeZip(home / "Archive/VexaLogs__01-02-2021_00-00.zip",
            {{"Log\\log__10-01-2021_00-00.tlg", "x"}, {"Log\\..\\..\\escaped.txt", "x"}});
    // Written as a valid zip, then overwritten below with a short, broken file.
    MakeZip(home / "Archive/VexaLogs__01-01-2021_00-00.zip", {{"not a zip", "x"}});
    // Damage the last one after writing it.
    home.Put("Archive/VexaLogs__01-01-2021_00-00.zip", "PK\x03\x04 broken");

    TConnectionChart chart(home.Path());
    TMonthOpening opened = chart.OpenMonth(2021, 2, today);
    EXPECT_FALSE(opened.Unavailable) << opened.Error;
    EXPECT_EQ(chart.Marks(), std::vector<TDayDate>({{2021, 2, 10}}));
    EXPECT_TRUE(fs::exists(home / "Temp/Log/MainTab/main_new__10-02-2021.bup"));
    EXPECT_FALSE(fs::exists(home / "Temp/Other"));
    EXPECT_FALSE(fs::exists(home / "Temp/top.txt"));

    // One hostile name refuses the whole archive: nothing of it is written anywhere.
    opened = chart.OpenMonth(2021, 1, today);
    EXPECT_TRUE(opened.Unavailable);
    EXPECT_TRUE(chart.Marks().empty());
    EXPECT_FALSE(fs::exists(home / "escaped.txt"));
    // Neither the home folder nor its parent, where the climbing name would land from "Temp/Log",
    // gets the file.
    EXPECT_FALSE(fs::exists(home.Path().parent_path() / "escaped.txt"));

    opened = chart.OpenMonth(2020, 12, today);
    EXPECT_TRUE(opened.Unavailable);
    EXPECT_TRUE(chart.Marks().empty());
}

TEST(ChartMonth, ReadOnlyFilesAndFoldersOfTheOldMonthAreRemoved) {
    TLogTestFolder home;
    home.Put("Temp/Log/log__10-02-2021_00-00.tlg", "x");
    home.Put("Temp/Log/MainTab/main_new__10-02-2021.bup", "x");
    // A read-only file inside a folder that cannot be written to: the folder's permissions stop a
    // plain delete of its entries.
    ASSERT_EQ(::chmod((home / "Temp/Log/log__10-02-2021_00-00.tlg").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((home / "Temp/Log/MainTab").c_str(), 0555), 0);
    TConnectionChart chart(home.Path());
    const TMonthOpening opened = chart.OpenMonth(2021, 3, {2021, 3, 15});
    EXPECT_FALSE(opened.Unavailable);
    // Opening the current month still removes the whole old "Temp/Log".
    EXPECT_FALSE(fs::exists(home / "Temp/Log"));
}

TEST(ChartZoom, SliderPositionsAndLabels) {
    // The label is 1440 divided by the visible width 1440 - 2 * position, cut to a whole percent:
    // 360 gives 1440 / 720 = 200%, 715 gives 1440 / 10 = 14400%.
    EXPECT_EQ(TChartZoom::LabelFor(0), "100%");
    EXPECT_EQ(TChartZoom::LabelFor(360), "200%");
    EXPECT_EQ(TChartZoom::LabelFor(715), "14400%");
    EXPECT_EQ(TChartZoom::LabelFor(5), "100%"); // 1440 / 1430 = 1.007
    // 1440 / 1240 = 1.161, cut to 116%.
    EXPECT_EQ(TChartZoom::LabelFor(100), "116%");

    TChartZoom zoom;
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0, 1440}));
    EXPECT_TRUE(zoom.SliderMoved(360));
    // The window is centred on 720 with half-width 720 - position: 360 gives 360 to 1080.
    EXPECT_EQ(zoom.Window(), (TAxisWindow{360, 1080}));
    EXPECT_EQ(zoom.Label(), "200%");
    EXPECT_TRUE(zoom.SliderMoved(715));
    EXPECT_EQ(zoom.Window(), (TAxisWindow{715, 725}));
    EXPECT_TRUE(zoom.SliderMoved(0));
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0, 1440}));

    // Off centre, the bounds are cut to the day and to whole minutes.
    zoom.Pan(0);
    EXPECT_TRUE(zoom.SliderMoved(600));
    zoom.Pan(-1000);
    // Position 600 gives 600 to 840; a pan far to the left stops at the start of the day, still
    // 240 wide.
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0, 240}));
    // Centre 120, half 220: the window keeps its width inside the day.
    EXPECT_TRUE(zoom.SliderMoved(500));
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0, 440}));
    zoom.Pan(0.5);
    // Half a minute of pan is kept as is; only a slider move cuts the bounds to whole minutes.
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0.5, 440.5}));
    EXPECT_TRUE(zoom.SliderMoved(700)); // centre 220.5, half 20
    // 220.5 - 20 = 200.5 and 220.5 + 20 = 240.5, cut to 200 and 240.
    EXPECT_EQ(zoom.Window(), (TAxisWindow{200, 240}));
    // Back at 0 the whole day shows, wherever the window was.
    zoom.Pan(-1000);
    EXPECT_TRUE(zoom.SliderMoved(0));
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0, 1440}));
}

TEST(ChartZoom, WheelStepsFollowTheMouse) {
    struct TCase {
        const char* Name;
        int MouseX;
        // One wheel step is five slider positions, which takes 10 minutes off the visible width.
        TAxisWindow In;  // after one step forward from the whole day
        TAxisWindow Out; // after one step back from there
    };
    // A plot area 1000 pixels wide.
    const std::vector<TCase> cases = {
        {"left edge", 0, {0, 1430}, {0, 1440}},
        {"right edge", 1000, {10, 1440}, {0, 1440}},
        {"middle", 500, {5, 1435}, {0, 1440}},
        // 2.5 and 7.5 minutes, cut; back out, what the left bound cannot take goes right.
        {"a quarter in", 250, {2, 1432}, {0, 1440}},
        {"outside to the left", -40, {0, 1430}, {0, 1440}},
        {"outside to the right", 5000, {10, 1440}, {0, 1440}},
    };
    for (const TCase& c : cases) {
        TChartZoom zoom;
        zoom.MouseMoved(c.MouseX);
        // The step returns the slider position it moved to.
        EXPECT_EQ(zoom.Wheel(true, 1000), 5) << c.Name;
        EXPECT_EQ(zoom.Window(), c.In) << c.Name;
        EXPECT_EQ(zoom.Label(), "100%") << c.Name;
        // The slider's report of the position the wheel just set is taken as an echo and returns
        // false.
        EXPECT_FALSE(zoom.SliderMoved(5)) << c.Name; // the slider's echo zooms no further
        EXPECT_EQ(zoom.Window(), c.In) << c.Name;
        EXPECT_EQ(zoom.Wheel(false, 1000), 0) << c.Name;
        EXPECT_EQ(zoom.Window(), c.Out) << c.Name;
    }

    // Zoomed in, the step at the left edge keeps the left bound.
    TChartZoom zoom;
    ASSERT_TRUE(zoom.SliderMoved(360));
    zoom.MouseMoved(0);
    // From 360 to 1080 at the left edge, 10 minutes come off the right only: 360 to 1070.
    EXPECT_EQ(zoom.Wheel(true, 800), 365);
    EXPECT_EQ(zoom.Window(), (TAxisWindow{360, 1070}));
    zoom.MouseMoved(800);
    EXPECT_FALSE(zoom.SliderMoved(365));
    // At the right edge of the 800-pixel plot the 10 minutes come off the left instead.
    EXPECT_EQ(zoom.Wheel(true, 800), 370);
    EXPECT_EQ(zoom.Window(), (TAxisWindow{370, 1070}));
}

TEST(ChartZoom, TheBoundsOfTheWheel) {
    TChartZoom zoom;
    zoom.MouseMoved(300);
    // Nothing below the whole day.
    EXPECT_EQ(zoom.Wheel(false, 1000), std::nullopt);
    EXPECT_EQ(zoom.Position(), 0);
    EXPECT_TRUE(zoom.SliderHandling());
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0, 1440}));
    // No plot area: no step.
    EXPECT_EQ(zoom.Wheel(true, 0), std::nullopt);

    // 143 steps reach 715: ten minutes on view, and no step beyond.
    int steps = 0;
    while (const auto position = zoom.Wheel(true, 1000)) {
        EXPECT_FALSE(zoom.SliderMoved(*position));
        ASSERT_LE(++steps, 143);
    }
    EXPECT_EQ(steps, 143);
    EXPECT_EQ(zoom.Position(), 715);
    EXPECT_EQ(zoom.Label(), "14400%");
    EXPECT_TRUE(zoom.SliderHandling());
    // Cut bounds can leave the width a minute away from 10.
    EXPECT_NEAR(zoom.Window().Max - zoom.Window().Min, 10, 1);
    EXPECT_GE(zoom.Window().Min, 0);
    EXPECT_LE(zoom.Window().Max, 1440);

    // And back out to the whole day.
    zoom.MouseMoved(1000);
    while (const auto position = zoom.Wheel(false, 1000)) {
        EXPECT_FALSE(zoom.SliderMoved(*position));
    }
    EXPECT_EQ(zoom.Position(), 0);
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0, 1440}));
}

TEST(ChartZoom, ADragAfterTheWheelZoomsAgain) {
    TChartZoom zoom;
    zoom.MouseMoved(0);
    for (int i = 0; i < 10; ++i) {
        const auto position = zoom.Wheel(true, 1000);
        ASSERT_TRUE(position);
        EXPECT_FALSE(zoom.SliderMoved(*position));
    }
    // Ten steps at the left edge take 100 minutes off the right: 0 to 1340.
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0, 1340}));
    // The drag applies its own zoom step, around the current centre.
    EXPECT_TRUE(zoom.SliderMoved(100));
    // Around the centre 670 with half-width 720 - 100 = 620: 50 to 1290.
    EXPECT_EQ(zoom.Window(), (TAxisWindow{50, 1290}));

    // A wheel step whose echo never came does not swallow the operator's next move.
    ASSERT_TRUE(zoom.Wheel(true, 1000));
    // The slider's echo is still outstanding after a wheel step.
    EXPECT_FALSE(zoom.SliderHandling());
    EXPECT_TRUE(zoom.SliderMoved(300));
    EXPECT_TRUE(zoom.SliderHandling());
    // A different position is taken as the operator's own move, zooms to it and ends the wait for
    // the echo.
    EXPECT_EQ(zoom.Position(), 300);
}

TEST(ChartZoom, PanningKeepsTheWidthInsideTheDay) {
    TChartZoom zoom;
    zoom.Pan(100);
    // At the whole day panning has no room and does nothing.
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0, 1440}));
    ASSERT_TRUE(zoom.SliderMoved(360));
    zoom.Pan(-100.5);
    // From 360 to 1080, 100.5 minutes left: 259.5 to 979.5.
    EXPECT_EQ(zoom.Window(), (TAxisWindow{259.5, 979.5}));
    zoom.Pan(-500);
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0, 720}));
    zoom.Pan(2000);
    EXPECT_EQ(zoom.Window(), (TAxisWindow{720, 1440}));
    zoom.Reset();
    EXPECT_EQ(zoom.Window(), (TAxisWindow{0, 1440}));
    EXPECT_EQ(zoom.Position(), 0);
}

TEST(ChartAxis, BarsFillTheirMinutesAndLabelsFit) {
    // Bars stand on whole minutes, so the axis is shifted half a minute left to make bar m fill m
    // - 0.5 to m + 0.5.
    EXPECT_EQ(BarAxisRange({0, 1440}), std::make_pair(-0.5, 1439.5));
    EXPECT_EQ(BarAxisRange({600, 603}), std::make_pair(599.5, 602.5));

    const std::vector<TAxisLabel> day = AxisLabels({0, 1440}, 1000, 40);
    ASSERT_EQ(day.size(), 25u);
    EXPECT_EQ(day.front().Text, "00:00");
    EXPECT_EQ(day.front().At, -0.5);
    // Hourly labels for a 1000-pixel plot with 40 pixels each, 25 in all; each sits at its minute
    // minus half, the left edge of that bar.
    EXPECT_EQ(day[10].Text, "10:00");
    EXPECT_EQ(day.back().Text, "24:00");

    const std::vector<TAxisLabel> tenMinutes = AxisLabels({600, 610}, 1000, 40);
    ASSERT_EQ(tenMinutes.size(), 11u);
    EXPECT_EQ(tenMinutes[2].Text, "10:02");
    EXPECT_EQ(tenMinutes[2].At, 601.5);

    // A narrow plot takes wider steps, and labels never crowd it.
    for (const int width : {10, 200, 580, 1100, 4000}) {
        const std::vector<TAxisLabel> labels = AxisLabels({0, 1440}, width, 40);
        EXPECT_FALSE(labels.empty()) << width;
        // Never more labels than fit at 40 pixels each, except that a narrow plot may still get up
        // to 9.
        EXPECT_LE(static_cast<int>(labels.size()), std::max(width / 40, 9)) << width;
    }
    // The bar axis for 7.5 to 22.5 is 7 to 22, and labels at m - 0.5 inside it cover minutes 8 to
    // 22.
    const std::vector<TAxisLabel> inside = AxisLabels({7.5, 22.5}, 1000, 40);
    EXPECT_EQ(inside.front().Text, "00:08");
    EXPECT_EQ(inside.back().Text, "00:22");
}

} // namespace
} // namespace vexa
