// Export of a table of texts (a header line and its lines, UTF-8) to HTML, CSV and a
// spreadsheet workbook, and the file-name rules of the export commands. Plain C++; it never
// leaves a half-written file under the chosen name: every format is written beside it and
// renamed into place only when complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

enum class TExportFormat {
    Html,
    Csv,
    // The "XLS" command: an Office Open XML workbook (".xlsx").
    Spreadsheet,
    // The descriptions' save: the same workbook, the name kept exactly as chosen.
    Descriptions,
};

// What a workbook cell holds beyond its text: a number, or a date (days since 1899-12-30
// with the time of day as the fraction, as workbooks count them). The text formats write
// the text alone.
struct TExportValue {
    enum class TKind : std::uint8_t { Text, Number, Date };
    TKind Kind = TKind::Text;
    double Value = 0;
};

struct TExportTable {
    std::vector<std::string> Header;
    std::vector<std::vector<std::string>> Lines; // a short line leaves its last cells empty
    // Parallel to Lines; a cell without an entry here is a text.
    std::vector<std::vector<TExportValue>> Values;
};

// The name the export writes to. HTML and CSV append ".html" / ".csv" unless the chosen name
// already ends with it in any letter case. Both workbook commands give the file the
// extension of what they write, ".xlsx": a name ending with it (any case) is kept, one
// ending with ".xls" gets the "x" it lacks, any other gets ".xlsx" appended; a program that
// opens by extension then reads the file as what it is.
std::string ExportFileName(std::string_view chosen, TExportFormat format);

// Cells separated by ";", lines ended by CR LF, UTF-8 without a byte-order mark. An empty
// cell is nothing between two separators; a cell holding ';', '"', CR or LF is quoted with
// its quotes doubled; every other cell is written as it is.
std::string CsvText(const TExportTable& table);

// A complete XHTML page (UTF-8) with one table: the header in <th> cells, then every line.
// '&', '<', '>' and '"' are escaped and a line break in a cell becomes <br/>, so any cell
// text gives a well-formed page.
std::string HtmlText(const TExportTable& table, std::string_view title);

// Told every few hundred lines and at the end; returning false stops the export, which
// then leaves no file behind.
using TExportProgress = std::function<bool(std::size_t done, std::size_t total)>;

struct TExportResult {
    enum class TOutcome { Written, Cancelled, Failed };
    TOutcome Outcome = TOutcome::Failed;
    std::string Error; // why, when Failed (English, for the message panel)

    bool Written() const { return Outcome == TOutcome::Written; }
};

// Writes the table to `path` in the format (the name is used as given; see ExportFileName).
// `title` is the HTML page's title and the workbook's sheet name (cut to what a sheet name
// may hold). A file that cannot be written gives Failed with the reason; an existing file
// of that name is replaced only by a complete export.
TExportResult WriteExport(const std::filesystem::path& path, const TExportTable& table,
                          TExportFormat format, std::string_view title,
                          const TExportProgress& progress = {});

// The workbook alone (both spreadsheet formats).
TExportResult WriteWorkbook(const std::filesystem::path& path, const TExportTable& table,
                            std::string_view sheetName, const TExportProgress& progress);

// What a workbook accepts as a sheet name: at most 31 characters, none of []:*?/\, not
// empty, not beginning or ending with an apostrophe; "Sheet1" when nothing is left.
std::string SheetName(std::string_view wanted);

} // namespace vexa
