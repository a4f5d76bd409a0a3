// The table file and the minute file on disk, and the start-up load that turns whatever is
// found there into consistent tables. Files are read and written without TablesLock; the
// lock is held only to copy the tables in or out.
#include "server/tables/table_file.h"

#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/process_list.h"
#include "platform/text_format.h"
#include "server/tables/shared_flags.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

namespace vexa {
namespace {

// Row of the mark that tables of older versions carry where this one keeps row 40001.
constexpr int UpgradeMarkRow = 10001;

// The files are little-endian, as is every machine this runs on; the words are copied
// whole because the minute file is 960,000 of them.
static_assert(std::endian::native == std::endian::little);

void PutWord(std::uint8_t* out, std::uint64_t value) {
    std::memcpy(out, &value, sizeof value);
}

// bytes holds at least 8 bytes (the caller checked the whole image's size).
std::uint64_t GetWord(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.first(sizeof value).data(), sizeof value);
    return value;
}

bool Exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

void RemoveFile(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
}

std::optional<std::vector<std::uint8_t>> ReadTableBytes(const std::filesystem::path& path) {
    auto bytes = ReadWholeFile(path, TableFileSize);
    if (!bytes || bytes->size() != TableFileSize) {
        return std::nullopt;
    }
    return bytes;
}

// An empty table as the reset leaves it: every row zero, the header row reset.
TRowImage EmptyRows(int month) {
    TRowImage rows(RowTotal);
    std::memset(static_cast<void*>(rows.data()), 0, rows.size() * sizeof(TGateDesc));
    TGateDesc& header = rows[0];
    header.PacketType = ResetPacketType;
    header.Disconnect = month + 12;
    header.Change = 1;
    SetRowLayoutMark(header);
    return rows;
}

void DefaultRunConverter(const std::filesystem::path& program,
                         const std::vector<std::string>& args) {
    const int pid = StartProcess(program, args, Paths().Home());
    if (pid <= 0) {
        return;
    }
    // The converter rewrites the table files we are about to read: wait as long as it runs.
    while (!WaitProcess(pid, 1000)) {
    }
}

void DefaultPause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Runs the converter twice (plain, then "-zip") with the pauses the converter expects.
// Nothing is run and nothing waited for when it is not installed.
bool RunConverterTwice(const TTableLoadHooks& hooks) {
    const std::filesystem::path program = Paths().Join(ConverterName);
    if (!Exists(program)) {
        return false;
    }
    const auto run = hooks.RunConverter ? hooks.RunConverter : DefaultRunConverter;
    const auto pause = hooks.Pause ? hooks.Pause : DefaultPause;
    run(program, {});
    pause(2000);
    run(program, {"-zip"});
    pause(2000);
    return true;
}

} // namespace

bool HasRowLayoutMark(const TGateDesc& header) {
    return header.ID == RowLayoutMark;
}

void SetRowLayoutMark(TGateDesc& header) {
    header.ID.Assign(RowLayoutMark);
}

void ConvertLoadedRows(TRowImage& rows, int month) {
    if (rows.empty()) {
        return;
    }
    // A row the dialog saved with a description and no note looks exactly like a row of
    // the older layout; only the table's mark tells them apart.
    const bool olderLayout = !HasRowLayoutMark(rows[0]);
    for (std::size_t r = 1; r < rows.size(); ++r) {
        TGateDesc& row = rows[r];
        row.Change = 1;
        row.Use = 0;
        row.OnWork = 0;
        row.PacketType = ResetPacketType;
        // Descriptors are numbers of the process that saved them: here they could name any
        // socket, and a later close or accept on them would hit someone else's connection.
        // The ports stay; the channel listeners are opened again when the gateway connects.
        row.PortUse1 = 0;
        row.PortUse2 = 0;
        row.PortSocket = 0;
        row.PortSocket2 = 0;
        // Older versions kept descriptions in Info1; the note column Info2 holds them now.
        if (olderLayout && row.Info2.Empty() && !row.Info1.Empty()) {
            row.Info2.Assign(row.Info1.View());
            row.Info1.Clear();
        }
        // A row without month marker has counters of an unknown period.
        if (row.Disconnect < 13) {
            row.TrafficIn = 0;
            row.TrafficAllIn = 0;
            row.TrafficOut = 0;
            row.TrafficAllOut = 0;
            row.Disconnect = month + 12;
        }
    }
    SetRowLayoutMark(rows[0]);
}

std::filesystem::path UnreadableName(const std::filesystem::path& path, TDateTime now) {
    const TCalendar c = DecodeDateTime(now);
    std::filesystem::path aside = path;
    aside +=
        ".unreadable-" + FileDate(now) + StrFormat("_%.2d-%.2d-%.2d", c.Hour, c.Minute, c.Second);
    return aside;
}

TMinutePosition MinutePosition(TDateTime time) {
    const TCalendar c = DecodeDateTime(time);
    const int m = c.Hour * 60 + c.Minute;
    return {m / 64, m % 64};
}

std::string MinuteLogName(TDateTime day) {
    return "Log/log__" + FileDate(day) + "_00-00.tlg";
}

std::string SnapshotName(TDateTime day) {
    return "Log/MainTab/main_new__" + FileDate(day) + ".bup";
}

int StoredCount(const TRowImage& rows) {
    if (rows.empty()) {
        return 0;
    }
    return std::min<int>(rows[0].Row, MaxRowCount);
}

std::vector<std::uint8_t> TableImage(const TRowImage& rows) {
    if (rows.size() != static_cast<std::size_t>(RowTotal)) {
        return {};
    }
    std::vector<std::uint8_t> image(TableFileSize);
    for (int r = 0; r < RowTotal; ++r) {
        const TGateDesc& row = rows[static_cast<std::size_t>(r == LastRow ? 0 : r)];
        const auto bytes = GateDescToBytes(row);
        std::memcpy(image.data() + static_cast<std::size_t>(r) * GateDescSize, bytes.data(),
                    bytes.size());
    }
    return image;
}

std::optional<TRowImage> RowsFromImage(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != TableFileSize) {
        return std::nullopt;
    }
    TRowImage rows(RowTotal);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!GateDescFromBytes(bytes.subspan(r * GateDescSize, GateDescSize), rows[r])) {
            return std::nullopt;
        }
    }
    return rows;
}

std::vector<std::uint8_t> MinuteImage(const TMinuteImage& minutes) {
    if (minutes.size() != static_cast<std::size_t>(RowTotal)) {
        return {};
    }
    std::vector<std::uint8_t> image(MinuteFileSize);
    std::uint8_t* out = image.data();
    for (const TMinuteRow& entry : minutes) {
        PutWord(out, static_cast<std::uint64_t>(entry.IDD));
        out += 8;
        for (const std::uint64_t word : entry.Minutes) {
            PutWord(out, word);
            out += 8;
        }
    }
    return image;
}

std::optional<TMinuteImage> MinutesFromImage(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != MinuteFileSize) {
        return std::nullopt;
    }
    TMinuteImage minutes(RowTotal);
    std::size_t at = 0;
    for (TMinuteRow& entry : minutes) {
        entry.IDD = static_cast<std::int64_t>(GetWord(bytes.subspan(at, 8)));
        at += 8;
        for (std::uint64_t& word : entry.Minutes) {
            word = GetWord(bytes.subspan(at, 8));
            at += 8;
        }
    }
    return minutes;
}

bool TableConsistent(const TRowImage& rows, bool allowUpgradeMark) {
    if (rows.size() != static_cast<std::size_t>(RowTotal)) {
        return false;
    }
    const int count = rows[0].Row;
    // Rows are appended only while Count is below 40000: a larger header is damage.
    if (count > MaxRowCount) {
        return false;
    }
    return count == rows[LastRow].Row || (allowUpgradeMark && count == rows[UpgradeMarkRow].Row);
}

bool WriteTableFile(const std::filesystem::path& path, const TRowImage& rows) {
    const std::vector<std::uint8_t> image = TableImage(rows);
    if (image.size() != TableFileSize) {
        return false;
    }
    return WriteFileAtomic(path, image);
}

TTablesCopy CopyTables(bool withMinutes) {
    TTablesCopy copy;
    copy.Rows.resize(RowTotal);
    if (withMinutes) {
        copy.Minutes.resize(RowTotal);
    }
    TTablesGuard guard;
    std::copy(RegTable.begin(), RegTable.end(), copy.Rows.begin());
    if (withMinutes) {
        std::copy(MinuteTab.begin(), MinuteTab.end(), copy.Minutes.begin());
    }
    copy.Count = Count();
    return copy;
}

bool SaveRegTable(const std::filesystem::path& path) {
    const TTablesCopy copy = CopyTables(false);
    return WriteTableFile(path, copy.Rows);
}

void SeedMinutes(TMinuteImage& minutes, const TRowImage& rows, int count) {
    minutes.assign(RowTotal, TMinuteRow{});
    const int last = std::min({count, MaxRowCount, static_cast<int>(rows.size()) - 1});
    for (int r = 1; r <= last; ++r) {
        minutes[static_cast<std::size_t>(r)].IDD = rows[static_cast<std::size_t>(r)].IDD;
    }
}

TLoadReport StartLoadInSocket(const TTableLoadHooks& hooks) {
    TLoadReport report;
    const TDateTime now = Now();
    const int month = DecodeDateTime(now).Month;
    const std::filesystem::path logPath = Paths().Join(TableFileName);
    const std::filesystem::path bupPath = Paths().Join(TableBackupName);
    // Files that exist with the right size but could not be read: what they hold is
    // unknown, perhaps the whole list, so their place is written only once they are aside.
    std::vector<std::filesystem::path> unreadable;
    auto write = [&](const std::filesystem::path& path, std::span<const std::uint8_t> b) {
        if (std::find(unreadable.begin(), unreadable.end(), path) != unreadable.end()) {
            const std::filesystem::path aside = UnreadableName(path, now);
            std::error_code error;
            std::filesystem::rename(path, aside, error);
            if (error) {
                report.FilesWritten = false;
                return;
            }
            report.KeptAside.push_back(aside);
            std::erase(unreadable, path);
        }
        if (!WriteFileAtomic(path, b)) {
            report.FilesWritten = false;
        }
    };
    auto read = [&](const std::filesystem::path& path) {
        auto bytes = ReadTableBytes(path);
        if (!bytes && Exists(path) &&
            std::find(unreadable.begin(), unreadable.end(), path) == unreadable.end()) {
            unreadable.push_back(path);
        }
        return bytes;
    };

    // Tables of the earlier format are not read any more.
    RemoveFile(Paths().Join(OldTableFileName));
    RemoveFile(Paths().Join(OldTableBackupName));

    if (FileSizeOf(logPath) != static_cast<std::int64_t>(TableFileSize)) {
        report.ConverterRun = RunConverterTwice(hooks);
        for (const auto& path : {logPath, bupPath}) {
            if (Exists(path) && FileSizeOf(path) != static_cast<std::int64_t>(TableFileSize)) {
                RemoveFile(path);
            }
        }
    }

    TRowImage rows;
    const bool logExists = Exists(logPath);
    if (!logExists && !Exists(bupPath)) {
        report.Source = TTableSource::Created;
        rows.assign(RowTotal, TGateDesc{});
        const auto image = TableImage(rows);
        write(logPath, image);
        write(bupPath, image);
    } else {
        if (!logExists) {
            if (const auto backup = read(bupPath)) {
                write(logPath, *backup);
            }
        }
        std::optional<TRowImage> loaded;
        if (const auto bytes = read(logPath)) {
            loaded = RowsFromImage(*bytes);
            if (loaded && TableConsistent(*loaded, true)) {
                report.Source = TTableSource::Main;
                rows = std::move(*loaded);
                // A missing or damaged backup is replaced by the table just read.
                if (FileSizeOf(bupPath) != static_cast<std::int64_t>(TableFileSize)) {
                    write(bupPath, *bytes);
                }
            }
        }
        if (rows.empty()) {
            // The main file is missing, unreadable or was cut short by an interrupted save:
            // the last good copy is the backup, and an empty table only when that fails too.
            std::optional<TRowImage> backup;
            const auto backupBytes = read(bupPath);
            if (backupBytes) {
                backup = RowsFromImage(*backupBytes);
            }
            if (backup && TableConsistent(*backup, false)) {
                report.Source = TTableSource::Backup;
                rows = std::move(*backup);
                write(logPath, *backupBytes);
            } else {
                report.Source = TTableSource::Reset;
                rows = EmptyRows(month);
                const auto image = TableImage(rows);
                write(logPath, image);
                write(bupPath, image);
            }
        }
    }

    TMinuteImage minutes;
    if (const auto bytes = ReadWholeFile(Paths().Join(MinuteLogName(now)), MinuteFileSize)) {
        if (auto decoded = MinutesFromImage(*bytes)) {
            minutes = std::move(*decoded);
            report.MinutesFromFile = true;
        }
    }
    if (!report.MinutesFromFile) {
        SeedMinutes(minutes, rows, StoredCount(rows));
    }

    ConvertLoadedRows(rows, month);

    {
        TTablesGuard guard;
        std::copy(rows.begin(), rows.end(), RegTable.begin());
        std::copy(minutes.begin(), minutes.end(), MinuteTab.begin());
        RebuildRowIndex();
    }
    TabChanged = true;
    return report;
}

bool ResetTable() {
    TRowImage rows(RowTotal);
    {
        TTablesGuard guard;
        // Listeners of channel ports belong to rows; close them before the rows vanish.
        for (int r = 0; r < RowTotal; ++r) {
            if (RegTable[r].PortSocket > 0 || RegTable[r].PortSocket2 > 0) {
                InitMultiSocket(r);
            }
        }
        std::memset(static_cast<void*>(RegTable.data()), 0, sizeof(RegTable));
        InitRegTable(0);
        SetRowLayoutMark(RegTable[0]);
        RebuildRowIndex();
        std::copy(RegTable.begin(), RegTable.end(), rows.begin());
    }
    return WriteTableFile(Paths().Join(TableFileName), rows);
}

} // namespace vexa
