// The table file (every gateway row, one fixed-size block) and the daily minute file: their
// byte images, the crash-safe writer and the start-up load. Never casts file bytes to
// records, never writes a table file in place, never holds TablesLock across file I/O.
#pragma once

#include "common/gate_desc.h"
#include "platform/datetime.h"
#include "server/tables/tables.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

inline constexpr std::size_t TableFileSize = 13920696; // RowTotal rows of GateDescSize bytes
inline constexpr std::size_t MinuteFileSize = 7680384; // RowTotal minute rows of 192 bytes
static_assert(TableFileSize == RowTotal * GateDescSize);
static_assert(MinuteFileSize == RowTotal * sizeof(TMinuteRow));

inline constexpr const char* TableFileName = "main_new.log";
inline constexpr const char* TableBackupName = "main_new.bup";
// An earlier table format that is no longer read; found at start-up, it is deleted.
inline constexpr const char* OldTableFileName = "main.log";
inline constexpr const char* OldTableBackupName = "main.bup";
// The log converter companion program, relative to the installation folder.
inline constexpr const char* ConverterName = "Logmorph";

// Word and bit of a minute of the local day in a TMinuteRow: m = hour * 60 + minute,
// word m / 64, bit m % 64 (bit 0 = least significant).
struct TMinutePosition {
    int Word = 0;
    int Bit = 0;
};
TMinutePosition MinutePosition(TDateTime time);

// Relative names below the installation folder for the local date of day:
// "Log/log__DD-MM-YYYY_00-00.tlg" and "Log/MainTab/main_new__DD-MM-YYYY.bup".
std::string MinuteLogName(TDateTime day);
std::string SnapshotName(TDateTime day);

using TRowImage = std::vector<TGateDesc>;     // RowTotal rows
using TMinuteImage = std::vector<TMinuteRow>; // RowTotal minute rows

// Row 0 holds Count in its Row field; a saved file also holds it in row 40001.
int StoredCount(const TRowImage& rows);

// --- Byte images ----------------------------------------------------------------------
// The file image of RowTotal rows, with row 40001 replaced by a copy of row 0 (the load
// compares the two to tell a whole save from an interrupted one). rows.size() must be
// RowTotal; any other size gives an empty image.
std::vector<std::uint8_t> TableImage(const TRowImage& rows);
// Decodes a table file. Accepts exactly TableFileSize bytes of any content (short strings
// are clamped when read); anything else is refused with nothing.
std::optional<TRowImage> RowsFromImage(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> MinuteImage(const TMinuteImage& minutes);
// Decodes a minute file: exactly MinuteFileSize bytes, little-endian words; else nothing.
std::optional<TMinuteImage> MinutesFromImage(std::span<const std::uint8_t> bytes);

// A decoded table is taken as a whole save when Count (the raw row-0 value, at most
// 40000) equals the Row of row 40001, or (allowUpgradeMark) that of row 10001, the mark
// of tables written by older versions with fewer rows.
bool TableConsistent(const TRowImage& rows, bool allowUpgradeMark);

// The ID of the header row in every table this server saves. Rows of such a table hold
// the description in Info1 and the note in Info2 exactly as the dialog and the imports put
// them; a table without it was saved by a version that kept the description in Info1 only.
// Nothing else reads the header's ID, and older versions ignore it.
inline constexpr std::string_view RowLayoutMark = "Info1+Info2";
bool HasRowLayoutMark(const TGateDesc& header);
void SetRowLayoutMark(TGateDesc& header);

// The one-time conversions of a loaded table, for rows 1..40001 with month the current
// month (1..12): nothing connected or at work, no packet seen, every row to be redrawn, no
// descriptor of the saving process kept, the traffic counters of rows without month marker
// (Disconnect below 13) zeroed and marked with this month, and, only in a table without
// RowLayoutMark, a description left in Info1 moved to an empty Info2. Afterwards rows[0]
// carries the mark, so the next save tells the rows apart from an older version's.
void ConvertLoadedRows(TRowImage& rows, int month);

// --- Writing ----------------------------------------------------------------------------
// Writes the table as one block to path + ".new", fsyncs it, renames it over path and
// fsyncs the folder: a crash at any moment leaves the old file or the new one, never a
// torn one. False (old file untouched) on any failure.
bool WriteTableFile(const std::filesystem::path& path, const TRowImage& rows);
// Copies RegTable under TablesLock and writes it to path with the lock released.
bool SaveRegTable(const std::filesystem::path& path);

// RegTable and MinuteTab copied under one hold of TablesLock, and Count at that moment.
struct TTablesCopy {
    TRowImage Rows;
    TMinuteImage Minutes;
    int Count = 0;
};
TTablesCopy CopyTables(bool withMinutes);

// Clears the minute rows and gives entries 1..count the IDD of their row.
void SeedMinutes(TMinuteImage& minutes, const TRowImage& rows, int count);

// --- Start-up -------------------------------------------------------------------------
// The converter and the pauses around it, replaceable by tests.
struct TTableLoadHooks {
    // Runs the converter with these arguments (argv[0] excluded) in the installation
    // folder and returns when it has ended. Default: starts it and checks every second
    // whether it still runs.
    std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)>
        RunConverter;
    // Waits the given milliseconds. Default: sleeps.
    std::function<void(int milliseconds)> Pause;
};

// Where the rows in RegTable came from after the start-up load.
enum class TTableSource {
    Created, // neither file existed: an empty table was written
    Main,    // main_new.log
    Backup,  // main_new.bup (main_new.log was missing, unreadable or inconsistent)
    Reset,   // nothing usable: the table was reset to empty
};

struct TLoadReport {
    TTableSource Source = TTableSource::Created;
    bool ConverterRun = false;    // the converter was present and run
    bool MinutesFromFile = false; // today's minute file was read; else MinuteTab was seeded
    bool FilesWritten = true;     // every file write of the load succeeded
    // Table files of the right size that could not be read (another owner, an I/O error),
    // renamed to these names before their place was written.
    std::vector<std::filesystem::path> KeptAside;
};

// The name a table file that cannot be read is kept under when the load must write its
// place: "main_new.log" -> "main_new.log.unreadable-DD-MM-YYYY_HH-MM-SS".
std::filesystem::path UnreadableName(const std::filesystem::path& path, TDateTime now);

// The start-up load: old files, converter, table file or backup or an empty table, today's
// minute file, the one-time row conversions, TabChanged. A table file of the right size
// that cannot be read is never overwritten: it is renamed aside (KeptAside) first, and
// when that fails its place is left alone (FilesWritten false). Reads and writes files below
// Paths() without TablesLock, then fills RegTable and MinuteTab under it and rebuilds the
// number index. Called once before the services start; never fails: whatever the files
// hold, the tables end consistent (possibly empty) and both table files exist unless the
// folder cannot be written (FilesWritten false).
TLoadReport StartLoadInSocket(const TTableLoadHooks& hooks = {});

// Clears every row, resets the header row and writes the empty table to main_new.log.
// Takes TablesLock for the tables; writes with it released. False when the write failed.
bool ResetTable();

} // namespace vexa
