// The monthly backup: the "Log" folder zipped into "Archive", the oldest archives pruned
// to 12, and the files directly in "Log" deleted. Files in "Log" are deleted only after
// the archive holding them was completely written; nothing here throws to its caller.
#pragma once

#include "platform/datetime.h"

#include <string>
#include <string_view>

namespace vexa {

inline constexpr int KeptArchives = 12;

// "VexaLogs__DD-MM-YYYY_00-00.zip" for the local date of t.
std::string ArchiveName(TDateTime t);

// The date written into an archive name as year * 10000 + month * 100 + day, or -1 when
// the name does not carry "VexaLogs__DD-MM-YYYY" with a valid calendar date.
int ArchiveNameDate(std::string_view fileName);

struct TBackupResult {
    bool Archived = false;   // the archive was written completely and renamed into place
    bool LogCleared = false; // every file directly in "Log" was deleted
    int ArchivesDeleted = 0;
};

// The archive step, run with the services stopped. Sets BackupPause for its duration
// (cleared however it ends). Archives whose name carries no readable date are neither
// counted nor deleted: they are not ours to judge.
TBackupResult BackUp(TDateTime now);

// The half-minute tick's decision, kept apart from the timers so it can be tested alone.
class TBackupTrigger {
  public:
    enum class TAction { None, Save, Backup };

    // One tick of the half-minute timer at local time now. Backup on the first day of a
    // month in the minute 00:00 while armed (and disarms); otherwise Save on every fourth
    // tick counted from start unless a save is still in progress. Any tick whose minute
    // is not 0 re-arms.
    TAction Tick(TDateTime now, bool saveInProgress);

    bool Armed() const { return IsArmed; }

  private:
    bool IsArmed = true;
    long long Ticks = 0;
};

} // namespace vexa
