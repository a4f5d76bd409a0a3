// Periodic save, day change and retention of the minute log. The tables are copied under
// TablesLock and written with it released; every file is replaced through "name.new" and a
// rename, so a crash leaves yesterday's or today's file, never half of one.
#include "server/logs/minute_log.h"

#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "server/net/taps.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

namespace vexa {
namespace {

namespace fs = std::filesystem;

struct TListedFile {
    fs::path Path;
    fs::file_time_type WriteTime;
};

// Regular files of folder whose names start with prefix and end with suffix, in name
// order, so that "first listed" does not depend on the file system's directory order.
std::vector<TListedFile> ListFiles(const fs::path& folder, std::string_view prefix,
                                   std::string_view suffix) {
    std::vector<TListedFile> files;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        return files;
    }
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix) || !entry.is_regular_file(error)) {
            continue;
        }
        const fs::file_time_type time = entry.last_write_time(error);
        if (error) {
            continue;
        }
        files.push_back({entry.path(), time});
    }
    std::sort(files.begin(), files.end(),
              [](const TListedFile& a, const TListedFile& b) { return a.Path < b.Path; });
    return files;
}

bool KeepNewest(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
    std::vector<TListedFile> files = ListFiles(folder, prefix, suffix);
    bool ok = true;
    while (files.size() > static_cast<std::size_t>(KeptDailyFiles)) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < files.size(); ++i) {
            if (files[i].WriteTime < files[oldest].WriteTime) {
                oldest = i;
            }
        }
        std::error_code error;
        if (!fs::remove(files[oldest].Path, error) || error) {
            ok = false;
        }
        // Counted as gone either way, so that one stubborn file cannot loop forever.
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(oldest));
    }
    return ok;
}

bool MakeLogFolders() {
    std::error_code error;
    fs::create_directories(Paths().Join("Log/MainTab"), error);
    return !error;
}

// The table file as the previous save left it, when it is one whole block or shorter.
std::optional<std::vector<std::uint8_t>> ReadTableFileBytes() {
    return ReadWholeFile(Paths().Join(TableFileName), TableFileSize);
}

} // namespace

bool CountFile() {
    const bool minutes = KeepNewest(Paths().Join("Log"), "log__", ".tlg");
    const bool snapshots = KeepNewest(Paths().Join("Log/MainTab"), "main_new__", ".bup");
    return minutes && snapshots;
}

void TTableSaver::Fail(const std::string& what) {
    if (!Failure.empty()) {
        Failure += "; ";
    }
    Failure += what;
}

bool TTableSaver::RecordLog(bool force) {
    InProgress = true;
    struct TClearInProgress {
        std::atomic<bool>& Flag;
        ~TClearInProgress() { Flag = false; }
    } clearInProgress{InProgress};
    Failure.clear();

    const TDateTime now = Now();
    const TTablesCopy copy = CopyTables(true);
    // Read once: it is both the snapshot and the backup, in the state of the previous save.
    const auto previous = ReadTableFileBytes();

    if (force || copy.Count != SavedCount) {
        SavedCount = copy.Count;
        if (!MakeLogFolders()) {
            Fail("cannot create the Log folders");
        }
        if (!CountFile()) {
            Fail("cannot delete old daily files");
        }
        const std::string minuteName = MinuteLogName(now);
        if (!WriteFileAtomic(Paths().Join(minuteName), MinuteImage(copy.Minutes))) {
            Fail("cannot write " + minuteName);
        }
        const std::string snapshotName = SnapshotName(now);
        if (!previous || !WriteFileAtomic(Paths().Join(snapshotName), *previous)) {
            Fail("cannot write " + snapshotName);
        }
    }

    // Only a whole table block may replace the last good copy.
    if (previous && previous->size() == TableFileSize) {
        if (!WriteFileAtomic(Paths().Join(TableBackupName), *previous)) {
            Fail(std::string("cannot write ") + TableBackupName);
        }
    }
    if (!WriteTableFile(Paths().Join(TableFileName), copy.Rows)) {
        Fail(std::string("cannot write ") + TableFileName);
    }
    return Failure.empty();
}

bool TTableSaver::DayChange(TDateTime now) {
    Failure.clear();
    if (!PendingDayImage.empty()) {
        if (WriteFileAtomic(PendingDayPath, PendingDayImage)) {
            PendingDayImage.clear();
            PendingDayImage.shrink_to_fit();
        } else {
            Fail("cannot write " + PendingDayPath.string());
        }
    }

    const int day = DecodeDateTime(now).Day;
    if (day == LastDay) {
        return Failure.empty();
    }
    LastDay = day;
    if (!MakeLogFolders()) {
        Fail("cannot create the Log folders");
    }
    if (!CountFile()) {
        Fail("cannot delete old daily files");
    }
    PruneDataLogs(std::filesystem::file_time_type::clock::now());

    // The day's map is taken and the new day's empty map installed in one hold of the
    // lock, so that a mark made meanwhile lands in exactly one of the two days.
    TMinuteImage ended(RowTotal);
    {
        TTablesGuard guard;
        std::copy(MinuteTab.begin(), MinuteTab.end(), ended.begin());
        std::memset(static_cast<void*>(MinuteTab.data()), 0, sizeof(MinuteTab));
        const int count = Count();
        for (int r = 1; r <= count; ++r) {
            MinuteTab[r].IDD = RegTable[r].IDD;
        }
    }
    const fs::path endedPath = Paths().Join(MinuteLogName(now - 1.0));
    std::vector<std::uint8_t> image = MinuteImage(ended);
    if (!WriteFileAtomic(endedPath, image)) {
        Fail("cannot write " + endedPath.string());
        PendingDayImage = std::move(image);
        PendingDayPath = endedPath;
    }

    const std::string snapshotName = SnapshotName(now);
    const auto table = ReadTableFileBytes();
    if (!table || !WriteFileAtomic(Paths().Join(snapshotName), *table)) {
        Fail("cannot write " + snapshotName);
    }
    return Failure.empty();
}

} // namespace vexa
