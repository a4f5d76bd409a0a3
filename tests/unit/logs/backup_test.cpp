// The monthly backup: archive names, pruning to 12, the archive's content and the emptied
// Log folder, failures that must keep the logs, and the half-minute tick's decisions.
#include "log_test_folder.h"
#include "platform/datetime.h"
#include "server/logs/backup.h"
#include "server/tables/shared_flags.h"
#include "zip_maker.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::TLogTestFolder;

// Twenty seconds into the first minute of April 2021, inside the minute that the monthly backup
// runs in.
const TDateTime FirstOfApril = EncodeDateTime({2021, 4, 1, 0, 0, 20, 0});

// Sorted, with folders marked by a trailing "/", so the results can be compared with fixed lists
// whatever order the directory iteration gives; a missing folder makes directory_iterator throw.
std::vector<std::string> FilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ArchiveNames, NameAndDateInIt) {
    // The name holds the backup's day, month and year and always "00-00" as the time, whatever the
    // seconds are.
    EXPECT_EQ(ArchiveName(EncodeDateTime({2022, 1, 1, 0, 0, 10, 0})),
              "VexaLogs__01-01-2022_00-00.zip");
    EXPECT_EQ(ArchiveName(FirstOfApril), "VexaLogs__01-04-2021_00-00.zip");

    // ArchiveNameDate gives the date as yyyymmdd, e.g. 01-04-2021 becomes 20210401, or -1. Text
    // after the time part, as in " (copy)", is allowed; a day that the month lacks, a zero or
    // one-digit field, letters or a single underscore give -1.
    const std::vector<std::pair<std::string, int>> cases = {
        {"VexaLogs__01-04-2021_00-00.zip", 20210401},
        {"VexaLogs__29-02-2020_00-00.zip", 20200229},
        {"VexaLogs__31-12-1999_00-00 (copy).zip", 19991231},
        {"VexaLogs__29-02-2021_00-00.zip", -1}, // not a leap year
        {"VexaLogs__31-04-2021_00-00.zip", -1},
        {"VexaLogs__00-04-2021_00-00.zip", -1},
        {"VexaLogs__01-13-2021_00-00.zip", -1},
        {"VexaLogs__1-4-2021_00-00.zip", -1},
        {"VexaLogs__aa-04-2021_00-00.zip", -1},
        {"VexaLogs_01-04-2021_00-00.zip", -1},
        {"VexaLogs.zip", -1},
        {"", -1},
    };
    for (const auto& [name, date] : cases) {
        EXPECT_EQ(ArchiveNameDate(name), date) << name;
    }
}

// Each test gets its own TLogTestFolder; BackUp and CatchUpBackups read and write the "Log" and
// "Archive" folders under it.
class BackupTest : public ::testing::Test {
  protected:
    // Only the names matter for pruning, so each file just holds its own name.
    void PutArchives(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            Home.Put("Archive/" + name, name);
        }
    }
    TLogTestFolder Home;
};

TEST_F(BackupTest, PrunesToTwelveByTheDateInTheName) {
    // Name order and date order differ: the earliest date (2019) is listed in the middle.
    std::vector<std::string> names;
    for (int month = 1; month <= 12; ++month) {
        names.push_back("VexaLogs__01-" + std::string(month < 10 ? "0" : "") +
                        std::to_string(month) + "-2020_00-00.zip");
    }
    names.push_back("VexaLogs__15-06-2019_00-00.zip");
    // Thirteen dated archives before the backup; only the one from 2019 is removed.
    PutArchives(names);
    // A single underscore: ArchiveNameDate gives -1, so this file is never counted or pruned.
    Home.Put("Archive/VexaLogs_mine.zip", "not ours");

    const TBackupResult result = BackUp(FirstOfApril);
    EXPECT_TRUE(result.Archived);
    EXPECT_EQ(result.ArchivesDeleted, 1);
    EXPECT_FALSE(fs::exists(Home / "Archive/VexaLogs__15-06-2019_00-00.zip"));
    EXPECT_TRUE(fs::exists(Home / "Archive/VexaLogs_mine.zip"));
    EXPECT_TRUE(fs::exists(Home / "Archive/VexaLogs__01-04-2021_00-00.zip"));
    // Twelve older archives survive beside the new one: 13 dated before the backup, one deleted.
    EXPECT_EQ(FilesIn(Home / "Archive").size(), 14u); // 12 + the new one + the stranger
}

TEST_F(BackupTest, TwelveOrFewerAreAllKept) {
    std::vector<std::string> names;
    // Days 10 to 21 give exactly twelve archives, which is still within the limit.
    for (int day = 10; day < 22; ++day) {
        names.push_back("VexaLogs__" + std::to_string(day) + "-01-2020_00-00.zip");
    }
    PutArchives(names);
    const TBackupResult result = BackUp(FirstOfApril);
    EXPECT_EQ(result.ArchivesDeleted, 0);
    EXPECT_EQ(FilesIn(Home / "Archive").size(), 13u);
}

TEST_F(BackupTest, EqualDatesGoInNameOrder) {
    std::vector<std::string> names;
    for (int day = 10; day < 21; ++day) {
        names.push_back("VexaLogs__" + std::to_string(day) + "-01-2020_00-00.zip");
    }
    names.push_back("VexaLogs__01-01-2020_00-00.zip");
    names.push_back("VexaLogs__01-01-2020_00-00 (copy).zip");
    names.push_back("VexaLogs__01-01-2020_00-00 (copy 2).zip");
    // Two names sort before the plain one because after "00-00" a space (0x20) comes before "."
    // (0x2E), and " (copy 2)" sorts before " (copy)" because a space comes before ")" (0x29).
    PutArchives(names); // 14: two go, both of 01-01-2020, " (copy 2)" and " (copy)" first
    const TBackupResult result = BackUp(FirstOfApril);
    EXPECT_EQ(result.ArchivesDeleted, 2);
    EXPECT_TRUE(fs::exists(Home / "Archive/VexaLogs__01-01-2020_00-00.zip"));
    EXPECT_FALSE(fs::exists(Home / "Archive/VexaLogs__01-01-2020_00-00 (copy).zip"));
    EXPECT_FALSE(fs::exists(Home / "Archive/VexaLogs__01-01-2020_00-00 (copy 2).zip"));
}

TEST_F(BackupTest, ArchiveHoldsTheLogFolderAndLogIsEmptiedButMainTab) {
    Home.Put("main_new.log", "table bytes");
    Home.Put("Log/log__30-03-2021_00-00.tlg", "march 30");
    Home.Put("Log/log__31-03-2021_00-00.tlg", "march 31");
    Home.Put("Log/log__01-04-2021_00-00.tlg", "april 1");
    Home.Put("Log/MainTab/main_new__31-03-2021.bup", "snapshot 31");
    Home.Put("Log/MainTab/main_new__01-04-2021.bup", "snapshot 1");

    const TBackupResult result = BackUp(FirstOfApril);
    EXPECT_TRUE(result.Archived);
    EXPECT_TRUE(result.LogCleared);
    // BackupPause is a shared flag that must be clear once BackUp returns; the failing cases below
    // check this too.
    EXPECT_FALSE(BackupPause.load());

    const auto entries = test::ReadZip(Home / "Archive/VexaLogs__01-04-2021_00-00.zip");
    const std::map<std::string, std::string> content(entries.begin(), entries.end());
    const std::map<std::string, std::string> expected = {
        {"Log/", ""},
        {"Log/MainTab/", ""},
        {"Log/MainTab/main_new__01-04-2021.bup", "snapshot 1"},
        {"Log/MainTab/main_new__31-03-2021.bup", "snapshot 31"},
        {"Log/log__01-04-2021_00-00.tlg", "april 1"},
        {"Log/log__30-03-2021_00-00.tlg", "march 30"},
        {"Log/log__31-03-2021_00-00.tlg", "march 31"},
        {"Log/main_new.log", "table bytes"},
    };
    EXPECT_EQ(content, expected);
    // Log keeps only its MainTab folder: the minute files and the table copy went into the archive
    // and were removed.
    EXPECT_EQ(FilesIn(Home / "Log"), std::vector<std::string>{"MainTab/"});
    // The snapshots stay in MainTab even though the archive also holds copies of them.
    EXPECT_EQ(FilesIn(Home / "Log/MainTab").size(), 2u);
    EXPECT_EQ(FilesIn(Home / "Archive"),
              std::vector<std::string>{"VexaLogs__01-04-2021_00-00.zip"});
}

TEST_F(BackupTest, ALeftOverTableCopyIsArchivedUnchanged) {
    Home.Put("main_new.log", "new table");
    Home.Put("Log/main_new.log", "left by an interrupted backup");
    ASSERT_TRUE(BackUp(FirstOfApril).Archived);
    const auto entries = test::ReadZip(Home / "Archive/VexaLogs__01-04-2021_00-00.zip");
    const std::map<std::string, std::string> content(entries.begin(), entries.end());
    // A table copy already in Log is archived as it was found, not replaced by the current
    // "main_new.log".
    EXPECT_EQ(content.at("Log/main_new.log"), "left by an interrupted backup");
    // The left-over copy is removed with the rest of Log's files.
    EXPECT_FALSE(fs::exists(Home / "Log/main_new.log"));
}

TEST_F(BackupTest, NoLogFolderAndNoTableStillGiveAnArchive) {
    const TBackupResult result = BackUp(FirstOfApril);
    EXPECT_TRUE(result.Archived);
    const auto entries = test::ReadZip(Home / "Archive/VexaLogs__01-04-2021_00-00.zip");
    // With nothing to archive the zip still holds its "Log/" folder entry, and only that.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "Log/");
}

TEST_F(BackupTest, AnArchiveThatCannotBeWrittenKeepsTheLogs) {
    Home.Put("main_new.log", "table");
    Home.Put("Log/log__31-03-2021_00-00.tlg", "march 31");
    // The archive's name is taken by a folder with something in it: the rename fails.
    Home.Put("Archive/VexaLogs__01-04-2021_00-00.zip/inside", "x");

    const TBackupResult result = BackUp(FirstOfApril);
    EXPECT_FALSE(result.Archived);
    EXPECT_FALSE(result.LogCleared);
    EXPECT_FALSE(BackupPause.load());
    EXPECT_EQ(Home.Get("Log/log__31-03-2021_00-00.tlg"), "march 31");
    // The temporary ".new" file that the archive is written to before its rename is deleted when
    // the rename fails.
    EXPECT_FALSE(fs::exists(Home / "Archive/VexaLogs__01-04-2021_00-00.zip.new"));
}

TEST_F(BackupTest, AnUnarchivableFolderFailsCleanly) {
    // A file named "Archive" blocks the archive folder, so the backup fails before anything in Log
    // is touched.
    Home.Put("Archive", "a file where the folder should be");
    Home.Put("Log/log__31-03-2021_00-00.tlg", "march 31");
    const TBackupResult result = BackUp(FirstOfApril);
    EXPECT_FALSE(result.Archived);
    EXPECT_FALSE(BackupPause.load());
    EXPECT_EQ(Home.Get("Log/log__31-03-2021_00-00.tlg"), "march 31");
}

using TAction = TBackupTrigger::TAction;

// Times on a day of April 2021, for the trigger tests.
TDateTime At(int day, int hour, int minute, int second) {
    return EncodeDateTime({2021, 4, day, hour, minute, second, 0});
}

// A month whose first minute the server missed (down, or its services stopped) is archived
// at the next start, under the name the monthly backup would have given it, with its own
// days only: the days of the month now running stay in Log for their own archive.
TEST_F(BackupTest, AMissedMonthIsArchivedAtTheNextStart) {
    Home.Put("main_new.log", "table bytes");
    Home.Put("Log/log__30-01-2021_00-00.tlg", "january 30");
    Home.Put("Log/log__27-02-2021_00-00.tlg", "february 27");
    Home.Put("Log/log__28-02-2021_00-00.tlg", "february 28");
    Home.Put("Log/log__02-04-2021_00-00.tlg", "april 2");
    Home.Put("Log/MainTab/main_new__28-02-2021.bup", "snapshot 28");
    // January's archive was made on February 1st; the day written after it stays for a
    // regular archive, as it always has.
    PutArchives({"VexaLogs__01-02-2021_00-00.zip"});

    // 3 April 2021, 09:15: past the first minute of April and of March.
    const TDateTime start = EncodeDateTime({2021, 4, 3, 9, 15, 0, 0});
    EXPECT_TRUE(BackupCatchUpDue(start));
    const TCatchUpResult caught = CatchUpBackups(start);
    EXPECT_FALSE(caught.Failed);
    EXPECT_FALSE(BackupPause.load());
    // Only February lacks its archive (the server was down on March 1st).
    EXPECT_EQ(caught.Archives, std::vector<std::string>{"VexaLogs__01-03-2021_00-00.zip"});
    const auto entries = test::ReadZip(Home / "Archive/VexaLogs__01-03-2021_00-00.zip");
    const std::map<std::string, std::string> content(entries.begin(), entries.end());
    const std::map<std::string, std::string> expected = {
        {"Log/", ""},
        {"Log/MainTab/", ""},
        {"Log/MainTab/main_new__28-02-2021.bup", "snapshot 28"},
        {"Log/log__27-02-2021_00-00.tlg", "february 27"},
        {"Log/log__28-02-2021_00-00.tlg", "february 28"},
        {"Log/main_new.log", "table bytes"},
    };
    EXPECT_EQ(content, expected);
    // The 30 January file stays because January already has its archive, and the 2 April file
    // stays because April is still running.
    EXPECT_EQ(FilesIn(Home / "Log"),
              (std::vector<std::string>{"MainTab/", "log__02-04-2021_00-00.tlg",
                                        "log__30-01-2021_00-00.tlg"}));
    // Done once: the next start finds nothing to make.
    EXPECT_FALSE(BackupCatchUpDue(start));
    EXPECT_TRUE(CatchUpBackups(start).Archives.empty());
}

TEST_F(BackupTest, SeveralMissedMonthsGetAnArchiveEach) {
    Home.Put("Log/log__10-11-2020_00-00.tlg", "november");
    Home.Put("Log/log__31-12-2020_00-00.tlg", "december");
    // From 14 February 2021 the November and December files each need an archive, named for the
    // 1st of the month after.
    const TCatchUpResult caught = CatchUpBackups(EncodeDateTime({2021, 2, 14, 8, 0, 0, 0}));
    // Archives come back oldest first.
    EXPECT_EQ(caught.Archives, (std::vector<std::string>{"VexaLogs__01-12-2020_00-00.zip",
                                                         "VexaLogs__01-01-2021_00-00.zip"}));
    const auto december = test::ReadZip(Home / "Archive/VexaLogs__01-01-2021_00-00.zip");
    const std::map<std::string, std::string> content(december.begin(), december.end());
    EXPECT_EQ(content.count("Log/log__31-12-2020_00-00.tlg"), 1u);
    // Each archive holds only its own month's days: December's has no November file.
    EXPECT_EQ(content.count("Log/log__10-11-2020_00-00.tlg"), 0u);
    // With both months archived Log is left with nothing, not even a MainTab folder, because none
    // was ever made here.
    EXPECT_EQ(FilesIn(Home / "Log"), std::vector<std::string>{});
}

// A restart within the first minute of the month (or a catch-up made in it) must not have
// the monthly backup write the month's archive again from a Log that no longer holds it.
TEST_F(BackupTest, AnArchiveOfThisMonthIsNeverReplaced) {
    Home.Put("Log/log__31-03-2021_00-00.tlg", "march 31");
    ASSERT_TRUE(BackUp(FirstOfApril).Archived);
    Home.Put("Log/log__01-04-2021_00-00.tlg", "april 1");

    // Thirty seconds later, at 00:00:50, is still the first minute of April, as after a quick
    // restart.
    const TBackupResult again = BackUp(FirstOfApril + SecondsToDays(30));
    EXPECT_FALSE(again.Archived);
    // AlreadyMade rather than Archived: the existing archive keeps its March file and the April
    // file stays in Log.
    EXPECT_TRUE(again.AlreadyMade);
    const auto entries = test::ReadZip(Home / "Archive/VexaLogs__01-04-2021_00-00.zip");
    const std::map<std::string, std::string> content(entries.begin(), entries.end());
    EXPECT_EQ(content.at("Log/log__31-03-2021_00-00.tlg"), "march 31");
    EXPECT_TRUE(fs::exists(Home / "Log/log__01-04-2021_00-00.tlg"));
}

TEST(ArchiveNames, MinuteFileNamesGiveTheirMonth) {
    // Year times 12 plus the zero-based month: 5 March 2021 gives 2021 * 12 + 2 = 24254.
    EXPECT_EQ(MinuteFileMonth("log__05-03-2021_00-00.tlg"), 2021 * 12 + 2);
    EXPECT_EQ(MinuteFileMonth("log__31-12-2020_00-00.tlg"), 2020 * 12 + 11);
    for (const char* name :
         {"log__05-13-2021_00-00.tlg", "log__00-03-2021_00-00.tlg", "log__5-03-2021_00-00.tlg",
          "log__05-03-2021_00-00.tlg.new", "log__05-03-2021_01-00.tlg", "main_new.log", ""}) {
        EXPECT_EQ(MinuteFileMonth(name), -1) << name;
    }
}

TEST(BackupTrigger, TicksOfTheFirstMinuteRunOneBackupThenReArm) {
    TBackupTrigger trigger;
    // The first tick inside 00:00 of the 1st runs the backup and disarms the trigger, so the
    // second tick of that minute does nothing.
    EXPECT_EQ(trigger.Tick(At(1, 0, 0, 10), false), TAction::Backup);
    EXPECT_FALSE(trigger.Armed());
    EXPECT_EQ(trigger.Tick(At(1, 0, 0, 40), false), TAction::None);
    EXPECT_FALSE(trigger.Armed());
    EXPECT_EQ(trigger.Tick(At(1, 0, 1, 9), false), TAction::None);
    // A tick after the first minute arms the trigger again for the next month.
    EXPECT_TRUE(trigger.Armed());
    EXPECT_EQ(trigger.Tick(At(1, 0, 1, 39), false), TAction::Save); // fourth tick
}

TEST(BackupTrigger, OneBackupInAMonthOfTicks) {
    TBackupTrigger trigger;
    int backups = 0;
    int saves = 0;
    TDateTime backupAt = 0;
    // From 31 March 23:58 to 1 May 00:00 minus a tick, every 29.99 seconds.
    const TDateTime start = EncodeDateTime({2021, 3, 31, 23, 58, 0, 0});
    const TDateTime end = EncodeDateTime({2021, 4, 30, 23, 59, 59, 0});
    // Steps just under 30 seconds give at least two ticks in every minute, roughly 86,400 ticks in
    // all.
    for (TDateTime t = start; t < end; t += SecondsToDays(29.99)) {
        switch (trigger.Tick(t, false)) {
        case TAction::Backup:
            ++backups;
            backupAt = t;
            break;
        case TAction::Save:
            ++saves;
            break;
        case TAction::None:
            break;
        }
    }
    // Even with several ticks in the first minute of April and a whole month of ticks, exactly one
    // backup runs.
    EXPECT_EQ(backups, 1);
    const TCalendar c = DecodeDateTime(backupAt);
    EXPECT_EQ(c.Day, 1);
    EXPECT_EQ(c.Month, 4);
    EXPECT_EQ(c.Hour * 60 + c.Minute, 0);
    EXPECT_GT(saves, 0);
}

TEST(BackupTrigger, SavesEveryFourthTickUnlessOneIsInProgress) {
    TBackupTrigger trigger;
    std::vector<TAction> actions;
    for (int tick = 1; tick <= 12; ++tick) {
        // Ticks at 10:01 to 10:12 on 5 April; only the eighth one reports a save already in
        // progress.
        actions.push_back(trigger.Tick(At(5, 10, tick, 0), tick == 8));
    }
    const std::vector<TAction> expected = {
        TAction::None, TAction::None, TAction::None, TAction::Save,
        TAction::None, TAction::None, TAction::None, TAction::None, // save in progress
        TAction::None, TAction::None, TAction::None, TAction::Save};
    EXPECT_EQ(actions, expected);
}

TEST(BackupTrigger, FirstTickAfterStartDecidesWhetherThisMonthIsBackedUp) {
    TBackupTrigger stillInTime;
    // A trigger made during the first minute still backs up, at 00:00:55.
    EXPECT_EQ(stillInTime.Tick(At(1, 0, 0, 55), false), TAction::Backup);

    TBackupTrigger tooLate;
    // Starting five seconds after that minute misses the month; the trigger just stays armed.
    EXPECT_EQ(tooLate.Tick(At(1, 0, 1, 5), false), TAction::None);
    EXPECT_TRUE(tooLate.Armed());

    TBackupTrigger notTheFirst; // minute 00:00 of another day or hour
    EXPECT_EQ(notTheFirst.Tick(At(2, 0, 0, 10), false), TAction::None);
    EXPECT_EQ(notTheFirst.Tick(At(1, 1, 0, 10), false), TAction::None);
    EXPECT_TRUE(notTheFirst.Armed());
}

} // namespace
} // namespace vexa
