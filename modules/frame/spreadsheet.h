// Workbooks the import modules read: .xlsx through our reader over liborcus's zip and XML
// parsers, .ods through liborcus, .xls through FreeXL.
// A workbook is read whole when it is opened (sheet names, and every sheet's cells as UTF-8
// text), so that listing sheets and reading one never touch the file again. The file is
// outside input, and the libraries that parse it trust it more than we do (a zip entry's
// stated size is allocated as stated, which zip_directory.h checks first; the XML parser
// peeks past a part cut inside a tag; a crafted .xls overruns a buffer in FreeXL): they run
// in a reader process of their own (VexaWorkbookReader, beside the executable), with limits
// on memory and time, and the module only decodes what that process hands back. A damaged
// file, or a reader that dies on it, ends in a failure with a reason, never in a crash of the
// server, and what is kept is bounded (the first MaxColumns columns, MaxFileBytes of file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

enum class TWorkbookFormat { Unknown, Xlsx, Ods, Xls };

// Why a sheet gave no row although its file holds something, so that the operator is told
// rather than shown an empty sheet.
enum class TSheetFault : std::uint8_t {
    None,
    BeyondColumns,   // every cell lies right of the first MaxColumns columns
    CellsUnreadable, // its cells could not be turned into text
    PartUnreadable,  // the sheet's own part of the file is missing or damaged
};

// One sheet: rows from the sheet's first row (the column titles) on, each row its cells as
// text from column A on; a row or cell that holds nothing is empty. Trailing empty rows are
// not kept. Numbers read as "20000" or "1.5", dates as "YYYY-MM-DD" (with " HH:MM:SS" when
// they hold a time of day), whatever program wrote the file.
struct TSheet {
    std::string Name;
    std::vector<std::vector<std::string>> Rows;
    TSheetFault Fault = TSheetFault::None;

    // Rows below the titles, as a reader that takes the first row as titles counts them.
    int DataRows() const { return Rows.empty() ? 0 : static_cast<int>(Rows.size()) - 1; }
    // The cell's text, empty outside the sheet.
    const std::string& Cell(std::size_t row, std::size_t column) const;
};

struct TWorkbook {
    TWorkbookFormat Format = TWorkbookFormat::Unknown;
    std::vector<TSheet> Sheets;

    const TSheet* Find(std::string_view name) const;
};

inline constexpr std::size_t MaxColumns = 16;
// The most rows a sheet of any of the formats can hold.
inline constexpr std::int32_t MaxSheetRows = 1048576;
inline constexpr std::uintmax_t MaxFileBytes = 64u << 20;

// The format by the file's first bytes (a zip holding "xl/" or an OpenDocument mimetype, or
// an OLE2 compound file), not by its name.
TWorkbookFormat DetectWorkbookFormat(std::span<const std::uint8_t> head);

// Why a workbook could not be read; the modules' language files word each one.
enum class TWorkbookFault : std::uint8_t {
    None,
    FileUnreadable, // the file cannot be opened or read
    TooLarge,       // beyond MaxFileBytes, or the reader's answer beyond MaxReaderOutput
    NotWorkbook,    // neither .xlsx, .ods nor .xls by its first bytes
    Damaged,        // the format's reader refused it, or stopped on it
    NoReader,       // the reader program cannot be started
    ReaderLate,     // the reader took longer than ReaderDeadlineMs
    NoResources,    // no pipe or memory file for the reader
};
inline constexpr auto LastWorkbookFault = TWorkbookFault::NoResources;

struct TOpenResult {
    std::optional<TWorkbook> Workbook;
    TWorkbookFault Fault = TWorkbookFault::None; // set exactly when there is no workbook
    std::string Error; // the details, in English, for the log; empty on success
};

// A failure with its fault and details.
TOpenResult WorkbookFailure(TWorkbookFault fault, std::string error);

// Through the reader process.
TOpenResult OpenWorkbook(const std::filesystem::path& file);
// Bytes read as the given format, whatever they look like, through the reader process (the
// fuzz targets).
TOpenResult ReadWorkbookAs(std::span<const std::uint8_t> bytes, TWorkbookFormat format);

// The reader program: the one set here, else $VEXA_WORKBOOK_READER, else VexaWorkbookReader
// beside the running executable.
void SetWorkbookReaderProgram(const std::filesystem::path& program);
std::filesystem::path WorkbookReaderProgram();
// The longest the reader may take, and the most it may hand back.
inline constexpr int ReaderDeadlineMs = 60000;
inline constexpr std::size_t MaxReaderOutput = 256u << 20;

// In this process, with the libraries: what the reader program does. Nothing else calls it.
TOpenResult ReadWorkbookHere(std::span<const std::uint8_t> bytes, TWorkbookFormat format);
// What the reader hands back, and its decoding. The decoder takes outside bytes: anything
// malformed, truncated or beyond the limits is a failure with a reason.
std::vector<std::uint8_t> EncodeOpenResult(const TOpenResult& result);
TOpenResult DecodeOpenResult(std::span<const std::uint8_t> bytes);

// A sheet the import modules offer: its name holds neither "_" nor "(".
bool OfferedSheet(std::string_view name);
// The entries of the sheet list: name, " | ", N and rowsWord (" строк") for every offered
// sheet, sorted.
std::vector<std::string> SheetListEntries(const TWorkbook& workbook, std::string_view rowsWord);
// The sheet name of an entry: its text up to the last " | ".
std::string SheetOfEntry(std::string_view entry);

} // namespace vexa
