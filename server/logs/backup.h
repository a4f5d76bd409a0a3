// The monthly backup: the "Log" folder zipped into "Archive", the oldest archives pruned
// to 12, and the files directly in "Log" deleted. Files in "Log" are deleted only after
// the archive holding them was completely written; nothing here throws to its caller.
#pragma once

#include "platform/datetime.h"

#include <string>
#include <string_view>
#include <vector>

namespace vexa {

inline constexpr int KeptArchives = 12;

// "VexaLogs__DD-MM-YYYY_00-00.zip" for the local date of t.
std::string ArchiveName(TDateTime t);

// The date written into an archive name as year * 10000 + month * 100 + day, or -1 when
// the name does not carry "VexaLogs__DD-MM-YYYY" with a valid calendar date.
int ArchiveNameDate(std::string_view fileName);

struct TBackupResult {
    bool Archived = false;    // the archive was written completely and renamed into place
    bool LogCleared = false;  // every file directly in "Log" was deleted
    bool AlreadyMade = false; // this month's archive existed: nothing was done
    int ArchivesDeleted = 0;
};

// The archive step, run with the services stopped. Sets BackupPause for its duration
// (cleared however it ends). Archives whose name carries no readable date are neither
// counted nor deleted: they are not ours to judge. An archive of today's name is never
// replaced (AlreadyMade): Log then keeps its files for the next month's archive.
TBackupResult BackUp(TDateTime now);

// The month a minute file's name says it holds, as year * 12 + month - 1; -1 when the name
// is not "log__DD-MM-YYYY_00-00.tlg".
int MinuteFileMonth(std::string_view fileName);

struct TCatchUpResult {
    std::vector<std::string> Archives; // names of the archives made, oldest month first
    bool Failed = false;               // an archive could not be written; the rest waits
};

// The monthly backups that were missed (the server was down, or its services stopped, in
// the first minute of a month), made late: for every month before now's whose minute files
// still lie in "Log" and whose archive (named for the 1st of the month after it) does not
// exist, an archive as the monthly backup makes it, holding that month's minute files,
// a copy of the table file and the snapshots; then those minute files are deleted. Files of
// the current month stay. Run with the services stopped; sets BackupPause meanwhile.
TCatchUpResult CatchUpBackups(TDateTime now);
// Whether CatchUpBackups(now) has an archive to make (a listing of "Log", nothing written).
bool BackupCatchUpDue(TDateTime now);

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
