// The main loop's side of the minute connection log: the periodic save of the table file
// with the daily minute file and table snapshot, the day change and the retention of the
// daily files. Never holds TablesLock while writing a file; a failed save never stops the
// next one.
#pragma once

#include "platform/datetime.h"
#include "server/tables/table_file.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vexa {

// Daily files kept by CountFile: minute files in "Log" and table snapshots in "Log/MainTab".
inline constexpr int KeptDailyFiles = 31;

// Retention: when "Log" holds more than 31 files "log__*.tlg", deletes the ones with the
// oldest last-write time until 31 remain (a strictly older time replaces the candidate, so
// among equal times the first in name order goes); the same for "Log/MainTab/main_new__*.bup".
// False when a file that had to go could not be deleted.
bool CountFile();

// One object, owned by the main loop; RecordLog and DayChange are called from that one
// thread. SaveInProgress may be read from anywhere.
class TTableSaver {
  public:
    TTableSaver() = default;
    TTableSaver(const TTableSaver&) = delete;
    TTableSaver& operator=(const TTableSaver&) = delete;

    // Day of the month last seen by the day change; the start-up sets it to today's.
    void SetLastDay(int day) { LastDay = day; }
    int GetLastDay() const { return LastDay; }
    int LastSavedCount() const { return SavedCount; }
    bool SaveInProgress() const { return InProgress.load(); }

    // The periodic save. With force, or when Count changed since the last save: today's
    // minute file and the snapshot of the table file as it was after the previous save.
    // Always: main_new.log is copied to main_new.bup when it reads back as one whole table
    // block (a damaged file never replaces the last good copy), then RegTable is written to
    // main_new.log. True when every file was written; else LastFailure() says what failed.
    // A failed minute file or snapshot does not keep the table file from being written.
    bool RecordLog(bool force);

    // The file part of the minute timer's day change, for the local time now: when the day
    // of the month differs from the last seen one, the minute map goes to the previous
    // day's file, MinuteTab starts empty (seeded with the rows' numbers) and the table file
    // is copied to the new date's snapshot. A previous day's map that could not be written
    // is kept and written again on the next call. False when a file could not be written.
    bool DayChange(TDateTime now);

    const std::string& LastFailure() const { return Failure; }

  private:
    void Fail(const std::string& what);

    std::atomic<bool> InProgress{false};
    int SavedCount = 0;
    int LastDay = 0;
    std::string Failure;
    // A previous day's map whose write failed, and the file it belongs in.
    std::vector<std::uint8_t> PendingDayImage;
    std::filesystem::path PendingDayPath;
};

} // namespace vexa
