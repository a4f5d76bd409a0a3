// The monthly archive step and the decision of the half-minute tick. The archive is built
// under a temporary name and only a completely written, synced archive takes the real name;
// only then are the files of "Log" deleted.
#include "server/logs/backup.h"

#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "server/logs/general_list.h"
#include "server/tables/shared_flags.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zip.h>

namespace vexa {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view ArchivePrefix = "VexaLogs__";

// Set for the whole archive step, cleared however it ends.
class TBackupPauseGuard {
  public:
    TBackupPauseGuard() { BackupPause.store(true); }
    ~TBackupPauseGuard() { BackupPause.store(false); }
    TBackupPauseGuard(const TBackupPauseGuard&) = delete;
    TBackupPauseGuard& operator=(const TBackupPauseGuard&) = delete;
};

// An archive being written; discarded unless Close succeeded.
class TZipWriter {
  public:
    explicit TZipWriter(const fs::path& file) {
        int error = 0;
        Zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    }
    ~TZipWriter() {
        if (Zip != nullptr) {
            zip_discard(Zip);
        }
    }
    TZipWriter(const TZipWriter&) = delete;
    TZipWriter& operator=(const TZipWriter&) = delete;

    bool Open() const { return Zip != nullptr; }

    bool AddFolder(const std::string& name) { return zip_dir_add(Zip, name.c_str(), 0) >= 0; }

    // The file is read when the archive is closed, so it must stay until then.
    bool AddFile(const std::string& name, const fs::path& file) {
        zip_source_t* source = zip_source_file(Zip, file.c_str(), 0, -1);
        if (source == nullptr) {
            return false;
        }
        if (zip_file_add(Zip, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            return false;
        }
        return true;
    }

    // True only when every entry was read and written.
    bool Close() {
        if (zip_close(Zip) != 0) {
            return false;
        }
        Zip = nullptr;
        return true;
    }

  private:
    zip_t* Zip = nullptr;
};

bool SyncPath(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Prunes the archives with a readable date down to KeptArchives, earliest date first; of
// equal dates the first in name order.
int PruneArchives(const fs::path& folder) {
    std::vector<std::pair<std::string, int>> archives;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 12 || name.rfind("VexaLogs", 0) != 0 ||
            name.compare(name.size() - 4, 4, ".zip") != 0) {
            continue;
        }
        const int date = ArchiveNameDate(name);
        if (date >= 0) {
            archives.emplace_back(name, date);
        }
    }
    std::sort(archives.begin(), archives.end());
    int deleted = 0;
    const int surplus = static_cast<int>(archives.size()) - KeptArchives;
    for (int round = 0; round < surplus; ++round) {
        const auto oldest =
            std::min_element(archives.begin(), archives.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        std::error_code removeError;
        if (fs::remove(folder / oldest->first, removeError)) {
            ++deleted;
        }
        // A file that could not be deleted stays; the next backup tries again.
        archives.erase(oldest);
    }
    return deleted;
}

// Zips logFolder with its subfolders as "Log/..." into target, through target + ".new".
// Of the files lying directly in logFolder only those `take` accepts go in (all, when it is
// empty); subfolders go in whole.
bool WriteArchive(const fs::path& logFolder, const fs::path& target,
                  const std::function<bool(const fs::path&)>& take = {}) {
    fs::path temp = target;
    temp += ".new";
    std::error_code error;
    fs::remove(temp, error);

    std::vector<std::pair<std::string, fs::path>> folders;
    std::vector<std::pair<std::string, fs::path>> files;
    for (fs::recursive_directory_iterator it(logFolder, error), end; it != end;
         it.increment(error)) {
        if (error) {
            return false;
        }
        const fs::file_status status = it->symlink_status(error);
        if (error) {
            return false;
        }
        const std::string name = "Log/" + it->path().lexically_relative(logFolder).generic_string();
        if (fs::is_directory(status)) {
            folders.emplace_back(name + "/", it->path());
        } else if (fs::is_regular_file(status)) {
            if (take && it->path().parent_path() == logFolder && !take(it->path())) {
                continue;
            }
            files.emplace_back(name, it->path());
        }
    }
    if (error) {
        return false;
    }
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());

    {
        TZipWriter zip(temp);
        if (!zip.Open() || !zip.AddFolder("Log/")) {
            return false;
        }
        for (const auto& [name, path] : folders) {
            if (!zip.AddFolder(name)) {
                return false;
            }
        }
        for (const auto& [name, path] : files) {
            if (!zip.AddFile(name, path)) {
                return false;
            }
        }
        if (!zip.Close()) {
            fs::remove(temp, error);
            return false;
        }
    }
    // The files of Log are deleted next: the archive must be on disk before that.
    if (!SyncPath(temp, O_RDONLY)) {
        fs::remove(temp, error);
        return false;
    }
    fs::rename(temp, target, error);
    if (error) {
        fs::remove(temp, error);
        return false;
    }
    SyncPath(target.parent_path(), O_RDONLY | O_DIRECTORY);
    return true;
}

// Deletes the regular files lying directly in folder; subfolders stay.
bool DeleteFilesIn(const fs::path& folder) {
    bool all = true;
    std::error_code error;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code statusError;
        if (fs::is_regular_file(it->symlink_status(statusError))) {
            doomed.push_back(it->path());
        }
    }
    if (error) {
        all = false;
    }
    for (const fs::path& file : doomed) {
        std::error_code removeError;
        if (!fs::remove(file, removeError)) {
            all = false;
        }
    }
    return all;
}

int TwoDigits(std::string_view text) {
    if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
        return -1;
    }
    return (text[0] - '0') * 10 + (text[1] - '0');
}

// "DD-MM-YYYY" of a file name as year * 10000 + month * 100 + day; -1 for anything else or
// a date that is not in the calendar.
int FileNameDate(std::string_view date) {
    if (date.size() != 10 || date[2] != '-' || date[5] != '-') {
        return -1;
    }
    const int day = TwoDigits(date.substr(0, 2));
    const int month = TwoDigits(date.substr(3, 2));
    const int century = TwoDigits(date.substr(6, 2));
    const int yearInCentury = TwoDigits(date.substr(8, 2));
    if (day < 1 || month < 1 || month > 12 || century < 0 || yearInCentury < 0) {
        return -1;
    }
    const int year = century * 100 + yearInCentury;
    // A day past the end of its month (31-04) would otherwise roll into the next month.
    const TCalendar c = DecodeDateTime(EncodeDate(year, month, day));
    if (c.Day != day || c.Month != month || c.Year != year) {
        return -1;
    }
    return year * 10000 + month * 100 + day;
}

} // namespace

std::string ArchiveName(TDateTime t) {
    return std::string(ArchivePrefix) + FileDate(t) + "_00-00.zip";
}

int ArchiveNameDate(std::string_view fileName) {
    if (fileName.size() < ArchivePrefix.size() + 10 ||
        fileName.substr(0, ArchivePrefix.size()) != ArchivePrefix) {
        return -1;
    }
    return FileNameDate(fileName.substr(ArchivePrefix.size(), 10));
}

TBackupResult BackUp(TDateTime now) {
    TBackupResult result;
    TBackupPauseGuard pause;
    try {
        const fs::path archiveFolder = Paths().Join("Archive");
        const fs::path logFolder = Paths().Join("Log");
        std::error_code error;
        fs::create_directories(archiveFolder, error);
        if (error) {
            return result;
        }
        // This month's archive was made already (by the catch-up at start, or by a run that
        // restarted within the minute): writing it again from what Log holds now would
        // replace the ended month with a few minutes of the new one.
        if (fs::exists(archiveFolder / ArchiveName(now), error)) {
            result.AlreadyMade = true;
            return result;
        }
        result.ArchivesDeleted = PruneArchives(archiveFolder);

        fs::create_directories(logFolder, error);
        const fs::path tableCopy = logFolder / "main_new.log";
        // A copy left by an interrupted backup is archived as it is.
        if (!fs::exists(tableCopy, error)) {
            CopyFileAtomic(Paths().Join("main_new.log"), tableCopy);
        }
        result.Archived = WriteArchive(logFolder, archiveFolder / ArchiveName(now));
        if (result.Archived) {
            result.LogCleared = DeleteFilesIn(logFolder);
        }
    } catch (...) {
        // Errors of the archive step are dropped; the services are restarted regardless.
    }
    return result;
}

int MinuteFileMonth(std::string_view fileName) {
    // "log__DD-MM-YYYY_00-00.tlg"
    constexpr std::string_view Prefix = "log__";
    constexpr std::string_view Suffix = "_00-00.tlg";
    if (fileName.size() != Prefix.size() + 10 + Suffix.size() || !fileName.starts_with(Prefix) ||
        !fileName.ends_with(Suffix)) {
        return -1;
    }
    const int date = FileNameDate(fileName.substr(Prefix.size(), 10));
    return date < 0 ? -1 : date / 10000 * 12 + date / 100 % 100 - 1;
}

namespace {

// A month whose minute files still lie in Log and whose archive was never made.
struct TMissedMonth {
    fs::path Target;
    std::vector<fs::path> Files;
};

std::vector<TMissedMonth> MissedMonths(TDateTime now, const fs::path& logFolder,
                                       const fs::path& archiveFolder) {
    const TCalendar today = DecodeDateTime(now);
    const int thisMonth = today.Year * 12 + today.Month - 1;
    std::map<int, std::vector<fs::path>> months; // oldest first
    std::error_code error;
    for (fs::directory_iterator it(logFolder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code statusError;
        const int month = MinuteFileMonth(it->path().filename().string());
        if (month >= 0 && month < thisMonth && it->is_regular_file(statusError)) {
            months[month].push_back(it->path());
        }
    }
    std::vector<TMissedMonth> missed;
    for (auto& [month, files] : months) {
        // The archive of a month is made on the 1st of the next one and named after it.
        const int next = month + 1;
        fs::path target = archiveFolder / ArchiveName(EncodeDate(next / 12, next % 12 + 1, 1));
        // Made already: files left beside it (the last day, written after the backup) go
        // into the next regular archive, as they always have.
        std::error_code existsError;
        if (!fs::exists(target, existsError)) {
            missed.push_back({std::move(target), std::move(files)});
        }
    }
    return missed;
}

} // namespace

bool BackupCatchUpDue(TDateTime now) {
    try {
        return !MissedMonths(now, Paths().Join("Log"), Paths().Join("Archive")).empty();
    } catch (...) {
        return false;
    }
}

TCatchUpResult CatchUpBackups(TDateTime now) {
    TCatchUpResult result;
    TBackupPauseGuard pause;
    try {
        const fs::path archiveFolder = Paths().Join("Archive");
        const fs::path logFolder = Paths().Join("Log");
        for (const TMissedMonth& month : MissedMonths(now, logFolder, archiveFolder)) {
            std::error_code error;
            fs::create_directories(archiveFolder, error);
            if (error) {
                result.Failed = true;
                break;
            }
            PruneArchives(archiveFolder);
            const fs::path tableCopy = logFolder / "main_new.log";
            if (!fs::exists(tableCopy, error)) {
                CopyFileAtomic(Paths().Join("main_new.log"), tableCopy);
            }
            const std::set<fs::path> files(month.Files.begin(), month.Files.end());
            const bool written = WriteArchive(logFolder, month.Target, [&](const fs::path& file) {
                return file == tableCopy || files.contains(file);
            });
            if (!written) {
                result.Failed = true;
                break;
            }
            result.Archives.push_back(month.Target.filename().string());
            for (const fs::path& file : month.Files) {
                fs::remove(file, error);
            }
            fs::remove(tableCopy, error);
        }
    } catch (...) {
        // As the monthly backup: nothing of this reaches the caller; what is left is tried
        // again at the next start.
        result.Failed = true;
    }
    return result;
}

TBackupTrigger::TAction TBackupTrigger::Tick(TDateTime now, bool saveInProgress) {
    ++Ticks;
    const TCalendar c = DecodeDateTime(now);
    TAction action = TAction::None;
    if (c.Day == 1 && c.Hour == 0 && c.Minute == 0 && IsArmed) {
        IsArmed = false;
        action = TAction::Backup;
    } else if (Ticks % 4 == 0 && !saveInProgress) {
        action = TAction::Save;
    }
    if (c.Minute != 0 && !IsArmed) {
        IsArmed = true;
    }
    return action;
}

} // namespace vexa
