// The periodic save, the day change and the retention of the daily files, each in its own
// installation folder with a fixed clock. Files are checked as bytes at the offsets of the
// formats, not through the code that wrote them.
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "server/logs/minute_log.h"
#include "server/net/taps.h"
#include "server/tables/table_file.h"
#include "server/tables/tables.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

constexpr std::size_t RowSize = 348;
constexpr std::size_t RowOffset = 209;
constexpr std::size_t MinuteRowSize = 192;

template <typename T>
T Val(T value) {
    return value;
}

class TMinuteLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SavedPaths = Paths();
        SetPaths(TPaths(Home));
        SetClock(&Clock);
        ResetTables();
        // A started server: both table files exist, today's map is seeded.
        StartLoadInSocket();
        AddRow(0x12345678);
        AddRow(0x22222222);
        Saver.SetLastDay(5);
    }
    void TearDown() override {
        ResetTables();
        SetClock(nullptr);
        SetPaths(SavedPaths);
    }

    // Appends a row the way the synchronisation does: row, number, minute entry.
    static void AddRow(std::int64_t idd) {
        TTablesGuard guard;
        const int r = Count() + 1;
        SetRowIDD(r, idd);
        RegTable[r].Row = static_cast<std::uint16_t>(r);
        MinuteTab[r] = TMinuteRow{};
        MinuteTab[r].IDD = idd;
        SetCount(r);
    }
    static void Mark(int row, TDateTime time) {
        const TMinutePosition p = MinutePosition(time);
        TTablesGuard guard;
        MinuteTab[row].Minutes[p.Word] |= std::uint64_t{1} << p.Bit;
    }

    fs::path MainFile() const { return Home / "main_new.log"; }
    fs::path BackupFile() const { return Home / "main_new.bup"; }
    fs::path MinuteFile(const char* date) const {
        return Home / "Log" / (std::string("log__") + date + "_00-00.tlg");
    }
    fs::path Snapshot(const char* date) const {
        return Home / "Log/MainTab" / (std::string("main_new__") + date + ".bup");
    }

    TFixedClock Clock{EncodeDateTime({2021, 3, 5, 12, 30, 0, 0})};
    test_support::TTempFolder Temp{"vexa-minutelog"};
    const fs::path Home = Temp.Path();
    TPaths SavedPaths;
    TTableSaver Saver;
};

TEST_F(TMinuteLogTest, ForcedSaveWritesMapSnapshotBackupAndTable) {
    const TBytes before = FileBytes(MainFile());
    ASSERT_EQ(before.size(), TableFileSize);
    Mark(1, Now());

    EXPECT_TRUE(Saver.RecordLog(true)) << Saver.LastFailure();
    EXPECT_FALSE(Saver.SaveInProgress());
    EXPECT_EQ(Saver.LastSavedCount(), 2);

    const TBytes minutes = FileBytes(MinuteFile("05-03-2021"));
    ASSERT_EQ(minutes.size(), MinuteFileSize);
    EXPECT_EQ(Le64(minutes, MinuteRowSize), 0x12345678u);
    // 12:30 is minute 750: bit 46 of word 11.
    EXPECT_EQ(Le64(minutes, MinuteRowSize + 8 + 11 * 8), std::uint64_t{1} << 46);
    EXPECT_EQ(Le64(minutes, 2 * MinuteRowSize), 0x22222222u);
    EXPECT_EQ(Le64(minutes, 2 * MinuteRowSize + 8 + 11 * 8), 0u);

    // Snapshot and backup hold the table file as the previous save left it.
    EXPECT_EQ(FileBytes(Snapshot("05-03-2021")), before);
    EXPECT_EQ(FileBytes(BackupFile()), before);

    const TBytes table = FileBytes(MainFile());
    ASSERT_EQ(table.size(), TableFileSize);
    EXPECT_EQ(Le16(table, RowOffset), 2);
    EXPECT_EQ(Le16(table, 40001 * RowSize + RowOffset), 2);
    EXPECT_EQ(Le64(table, 2 * RowSize), 0x22222222u);
}

TEST_F(TMinuteLogTest, UnforcedSaveWithTheSameCountOnlyBacksUpAndRewritesTheTable) {
    ASSERT_TRUE(Saver.RecordLog(true));
    fs::remove_all(Home / "Log");
    const TBytes before = FileBytes(MainFile());
    {
        TTablesGuard guard;
        RegTable[2].RSSI = 31;
    }

    EXPECT_TRUE(Saver.RecordLog(false)) << Saver.LastFailure();
    EXPECT_FALSE(fs::exists(MinuteFile("05-03-2021")));
    EXPECT_FALSE(fs::exists(Snapshot("05-03-2021")));
    EXPECT_EQ(FileBytes(BackupFile()), before);
    EXPECT_EQ(FileBytes(MainFile()).at(2 * RowSize + 65), 31);

    // A new row changes Count: the map is written without force.
    AddRow(0x33333333);
    EXPECT_TRUE(Saver.RecordLog(false));
    EXPECT_TRUE(fs::exists(MinuteFile("05-03-2021")));
    EXPECT_EQ(Saver.LastSavedCount(), 3);
}

TEST_F(TMinuteLogTest, AShortTableFileNeverReplacesTheBackup) {
    const TBytes good = FileBytes(BackupFile());
    ASSERT_EQ(good.size(), TableFileSize);
    WriteFileBytes(MainFile(), TBytes(good.begin(), good.begin() + 4096));

    EXPECT_TRUE(Saver.RecordLog(false)) << Saver.LastFailure();
    EXPECT_EQ(FileBytes(BackupFile()), good);
    // The table itself is written anyway.
    const TBytes table = FileBytes(MainFile());
    ASSERT_EQ(table.size(), TableFileSize);
    EXPECT_EQ(Le16(table, RowOffset), 2);
}

TEST_F(TMinuteLogTest, AFailedSaveStillWritesTheTableAndDoesNotStopTheNext) {
    // A plain file where the Log folder belongs: no minute file, no snapshot can be written.
    WriteFileBytes(Home / "Log", TBytes(3, 0));

    EXPECT_FALSE(Saver.RecordLog(true));
    EXPECT_FALSE(Saver.LastFailure().empty());
    EXPECT_FALSE(Saver.SaveInProgress());
    EXPECT_EQ(Le16(FileBytes(MainFile()), RowOffset), 2);

    fs::remove(Home / "Log");
    EXPECT_TRUE(Saver.RecordLog(true)) << Saver.LastFailure();
    EXPECT_TRUE(fs::exists(MinuteFile("05-03-2021")));
}

TEST_F(TMinuteLogTest, SavedTableLoadsAgainWithRowsCountAndMarks) {
    Mark(2, Now());
    {
        TTablesGuard guard;
        RegTable[2].Info2.Assign("note");
        RegTable[2].Disconnect = 15;
    }
    ASSERT_TRUE(Saver.RecordLog(true));
    ResetTables();

    EXPECT_TRUE(StartLoadInSocket().MinutesFromFile);
    TTablesGuard guard;
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(Val(RegTable[2].IDD), 0x22222222);
    EXPECT_EQ(RegTable[2].Info2.Str(), "note");
    EXPECT_EQ(MinuteTab[2].Minutes[11], std::uint64_t{1} << 46);
    EXPECT_EQ(FirstRowOfIDD(0x12345678), 1);
}

TEST_F(TMinuteLogTest, DayChangeWritesTheEndedDayAndStartsAnEmptyMap) {
    Mark(1, EncodeDateTime({2021, 3, 5, 23, 59, 0, 0}));
    {
        // A stale entry beyond Count must not survive into the new day.
        TTablesGuard guard;
        MinuteTab[7].IDD = 0x77777777;
        MinuteTab[7].Minutes[3] = 5;
    }
    ASSERT_TRUE(Saver.RecordLog(true));
    const TBytes table = FileBytes(MainFile());

    const TDateTime midnight = EncodeDateTime({2021, 3, 6, 0, 0, 30, 0});
    Clock.Set(midnight);
    EXPECT_TRUE(Saver.DayChange(midnight)) << Saver.LastFailure();
    EXPECT_EQ(Saver.GetLastDay(), 6);

    const TBytes ended = FileBytes(MinuteFile("05-03-2021"));
    ASSERT_EQ(ended.size(), MinuteFileSize);
    EXPECT_EQ(Le64(ended, MinuteRowSize + 8 + 22 * 8), std::uint64_t{1} << 31);
    EXPECT_EQ(FileBytes(Snapshot("06-03-2021")), table);
    {
        TTablesGuard guard;
        EXPECT_EQ(Val(MinuteTab[1].IDD), 0x12345678);
        EXPECT_EQ(Val(MinuteTab[2].IDD), 0x22222222);
        EXPECT_EQ(Val(MinuteTab[7].IDD), 0);
        for (int r = 0; r < RowTotal; ++r) {
            for (const std::uint64_t word : MinuteTab[r].Minutes) {
                ASSERT_EQ(word, 0u) << r;
            }
        }
    }

    // Later ticks of the same day change nothing.
    fs::remove(MinuteFile("05-03-2021"));
    Mark(1, midnight);
    EXPECT_TRUE(Saver.DayChange(midnight + 0.5));
    EXPECT_FALSE(fs::exists(MinuteFile("05-03-2021")));
    TTablesGuard guard;
    EXPECT_NE(MinuteTab[1].Minutes[0], 0u);
}

// The day change is also when data logs of gateways logged more than a month ago go.
TEST_F(TMinuteLogTest, DayChangeDeletesDataLogsPastTheirKeep) {
    const fs::path old = Home / "gate-12345678_01.01.2021.log";
    const fs::path recent = Home / "gate-12345678_04.03.2021.log";
    for (const fs::path& file : {old, recent}) {
        std::ofstream(file) << "G->Vexa;[00:00:01]; 01 \r\n";
    }
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(old, now - std::chrono::hours(24 * (DataLogKeepDays + 1)));
    fs::last_write_time(recent, now - std::chrono::hours(24));

    EXPECT_TRUE(Saver.DayChange(EncodeDateTime({2021, 3, 6, 0, 0, 30, 0})));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent));
}

TEST_F(TMinuteLogTest, AnEndedDayThatCouldNotBeWrittenIsWrittenOnTheNextTick) {
    Mark(1, EncodeDateTime({2021, 3, 5, 1, 4, 0, 0}));
    fs::create_directories(MinuteFile("05-03-2021")); // a folder in the file's place
    const TDateTime nextDay = EncodeDateTime({2021, 3, 6, 0, 1, 0, 0});

    EXPECT_FALSE(Saver.DayChange(nextDay));
    fs::remove(MinuteFile("05-03-2021"));
    EXPECT_TRUE(Saver.DayChange(nextDay + SecondsToDays(60))) << Saver.LastFailure();
    const TBytes ended = FileBytes(MinuteFile("05-03-2021"));
    ASSERT_EQ(ended.size(), MinuteFileSize);
    EXPECT_EQ(Le64(ended, MinuteRowSize + 8 + 8), 1u); // 01:04 = bit 0 of word 1
}

// Retention keeps the 31 files with the newest last-write times, whatever their names say.
struct TRetentionCase {
    const char* Name;
    int Files;
    // The minutes each file's stamp lies in the past; files are named day 01, 02, ...
    std::vector<int> AgeOfFile; // empty: file i is i minutes old (oldest = last by name)
    std::vector<int> Deleted;   // indexes of the files that must be gone
};

void PrintTo(const TRetentionCase& c, std::ostream* os) {
    *os << c.Name;
}

class TRetention : public TMinuteLogTest, public ::testing::WithParamInterface<TRetentionCase> {};

TEST_P(TRetention, DeletesTheOldestStampsBeyondThirtyOne) {
    const TRetentionCase& c = GetParam();
    fs::create_directories(Home / "Log/MainTab");
    const auto base = fs::file_time_type::clock::now();
    std::vector<fs::path> minuteFiles;
    std::vector<fs::path> snapshots;
    for (int i = 0; i < c.Files; ++i) {
        char date[32];
        std::snprintf(date, sizeof date, "%.2d-01-2021", i + 1);
        minuteFiles.push_back(MinuteFile(date));
        snapshots.push_back(Snapshot(date));
        const int age = c.AgeOfFile.empty() ? i : c.AgeOfFile[static_cast<std::size_t>(i)];
        for (const fs::path& path : {minuteFiles.back(), snapshots.back()}) {
            WriteFileBytes(path, TBytes(4, 0));
            fs::last_write_time(path, base - std::chrono::minutes(age));
        }
    }
    // Files of other names are never counted nor deleted.
    WriteFileBytes(Home / "Log/other.tlg", TBytes(1, 0));
    fs::last_write_time(Home / "Log/other.tlg", base - std::chrono::hours(1000));

    EXPECT_TRUE(CountFile());
    for (int i = 0; i < c.Files; ++i) {
        const bool gone = std::find(c.Deleted.begin(), c.Deleted.end(), i) != c.Deleted.end();
        EXPECT_EQ(fs::exists(minuteFiles[static_cast<std::size_t>(i)]), !gone) << i;
        EXPECT_EQ(fs::exists(snapshots[static_cast<std::size_t>(i)]), !gone) << i;
    }
    EXPECT_TRUE(fs::exists(Home / "Log/other.tlg"));
}

std::vector<int> AgesWithOldestInTheMiddle() {
    std::vector<int> ages(32, 1);
    ages[17] = 500; // named 18-01-2021, but written longest ago
    return ages;
}

INSTANTIATE_TEST_SUITE_P(
    Files, TRetention,
    ::testing::Values(
        TRetentionCase{"ThirtyOneKept", 31, {}, {}},
        TRetentionCase{"ThirtySecondDeletesOldestStamp", 32, AgesWithOldestInTheMiddle(), {17}},
        TRetentionCase{"EqualStampsFirstByNameGoes", 32, std::vector<int>(32, 10), {0}},
        TRetentionCase{"ThreeOver", 34, {}, {31, 32, 33}}),
    [](const ::testing::TestParamInfo<TRetentionCase>& info) {
        return std::string(info.param.Name);
    });

} // namespace
} // namespace vexa
