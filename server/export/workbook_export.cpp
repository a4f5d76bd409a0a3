// The spreadsheet export: one sheet, the header line in bold, numbers and dates as typed
// cells (a date with its own format, so it shows as one), every other cell a text, written
// through libxlsxwriter in its constant-memory mode (rows streamed to a temporary file, so
// 40000 lines cost no more memory than one). The workbook is written beside the chosen name
// and renamed into place only when libxlsxwriter reports it complete.
#include "platform/codepage.h"
#include "server/export/table_export.h"

#include <algorithm>
#include <system_error>
#include <xlsxwriter.h>

namespace vexa {

namespace {

// The progress callback is asked once per 500 written lines, and a false answer cancels. For
// example, 1200 lines ask at 500 and 1000, then once more with 1200 of 1200 after the rename.
constexpr std::size_t ProgressStep = 500;
constexpr std::size_t MaxSheetNameLength = 31;
constexpr double MinColumnWidth = 6;
constexpr double MaxColumnWidth = 60;

// Characters, not bytes: the width a column needs for its longest text.
std::size_t TextWidth(std::string_view text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). A two-byte "é" therefore
    // counts once.
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

TExportResult Failed(std::string error) {
    // Only Error is set; the Outcome is left as the result type gives it.
    TExportResult result;
    result.Error = std::move(error);
    return result;
}

} // namespace

// Keeps code points of U+0020 and above, dropping []:*?/\. For example, "'Q1/Q2'" becomes
// "'Q1Q2'", then "Q1Q2'", then "Q1Q2".
std::string SheetName(std::string_view wanted) {
    std::u32string name;
    for (const char32_t c : Utf8ToCodePoints(wanted)) {
        if (std::u32string_view(U"[]:*?/\\").find(c) == std::u32string_view::npos && c >= 0x20) {
            name += c;
        }
    }
    while (!name.empty() && name.front() == U'\'') {
        name.erase(name.begin());
    }
    // Truncation counts code points, so a multibyte character is never split. It runs before the
    // trailing apostrophes are stripped, so a cut that ends on one loses it too.
    if (name.size() > MaxSheetNameLength) {
        name.resize(MaxSheetNameLength);
    }
    while (!name.empty() && name.back() == U'\'') {
        name.pop_back();
    }
    // A name that nothing survives falls back to a fixed one, because a sheet needs a name.
    if (name.empty()) {
        return "Sheet1";
    }
    std::string out;
    for (const char32_t c : name) {
        AppendUtf8(out, c);
    }
    return out;
}

TExportResult WriteWorkbook(const std::filesystem::path& path, const TExportTable& table,
                            std::string_view sheetName, const TExportProgress& progress) {
    std::filesystem::path temporary = path;
    // report.xlsx is written as report.xlsx.new. A file already at path is left alone until the
    // rename.
    temporary += ".new";
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* workbook = workbook_new_opt(temporary.c_str(), &options);
    if (!workbook) {
        return Failed("cannot create a workbook");
    }
    const std::string sheet = SheetName(sheetName);
    lxw_worksheet* worksheet = workbook_add_worksheet(workbook, sheet.c_str());
    lxw_format* bold = workbook_add_format(workbook);
    lxw_format* date = workbook_add_format(workbook);
    if (!worksheet || !bold || !date) {
        // Closing frees the workbook even here; the partial temporary file is then removed.
        workbook_close(workbook);
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return Failed("cannot create a sheet");
    }
    format_set_bold(bold);
    format_set_num_format(date, "dd.mm.yyyy hh:mm:ss");

    // Lines may be ragged, so the column count is the longest of the header and all lines.
    std::size_t width = table.Header.size();
    for (const auto& line : table.Lines) {
        width = std::max(width, line.size());
    }
    // Columns are set before any cell, as the streaming mode requires.
    for (std::size_t column = 0; column < width; ++column) {
        std::size_t chars = column < table.Header.size() ? TextWidth(table.Header[column]) : 0;
        for (const auto& line : table.Lines) {
            if (column < line.size()) {
                chars = std::max(chars, TextWidth(line[column]));
            }
        }
        // The longest text plus one, clamped: 3 characters give 6, 10 give 11, and 100 give 60.
        const double columnWidth =
            std::clamp(static_cast<double>(chars) + 1, MinColumnWidth, MaxColumnWidth);
        worksheet_set_column(worksheet, static_cast<lxw_col_t>(column),
                             static_cast<lxw_col_t>(column), columnWidth, nullptr);
    }

    // Shared with writeLine. The first failing write stops both its cell loop and the line loop
    // below.
    lxw_error error = LXW_NO_ERROR;
    static const std::vector<TExportValue> NoValues;
    const auto writeLine = [&](lxw_row_t row, const std::vector<std::string>& cells,
                               const std::vector<TExportValue>& values, lxw_format* format) {
        for (std::size_t column = 0; column < cells.size() && error == LXW_NO_ERROR; ++column) {
            const auto at = static_cast<lxw_col_t>(column);
            // Cells past the end of a line's values take a default-constructed value.
            const TExportValue value = column < values.size() ? values[column] : TExportValue{};
            // An empty cell stays blank rather than holding an empty text.
            if (cells[column].empty()) {
                continue;
            }
            switch (value.Kind) {
            case TExportValue::TKind::Number:
                error = worksheet_write_number(worksheet, row, at, value.Value, format);
                break;
            case TExportValue::TKind::Date:
                // The date format is used instead of the line's format; it is what makes the
                // number show as a date.
                error = worksheet_write_number(worksheet, row, at, value.Value, date);
                break;
            case TExportValue::TKind::Text:
                // Only text cells write the cell string. Numbers and dates write value.Value and
                // ignore the string.
                error = worksheet_write_string(worksheet, row, at, cells[column].c_str(), format);
                break;
            }
        }
    };
    // The header is row 0, so line i goes to row i + 1.
    writeLine(0, table.Header, NoValues, bold);
    bool cancelled = false;
    const std::size_t total = table.Lines.size();
    for (std::size_t i = 0; i < total && error == LXW_NO_ERROR; ++i) {
        writeLine(static_cast<lxw_row_t>(i + 1), table.Lines[i],
                  i < table.Values.size() ? table.Values[i] : NoValues, nullptr);
        // Asked after the line is written. The modulo is checked first, so a missing callback is
        // never reached between steps.
        if ((i + 1) % ProgressStep == 0 && progress && !progress(i + 1, total)) {
            cancelled = true;
            break;
        }
    }

    // Closed before any outcome is chosen, since closing both completes the file and frees the
    // workbook.
    const lxw_error closed = workbook_close(workbook);
    std::error_code ignored;
    if (cancelled) {
        std::filesystem::remove(temporary, ignored);
        TExportResult result;
        result.Outcome = TExportResult::TOutcome::Cancelled;
        return result;
    }
    if (error != LXW_NO_ERROR || closed != LXW_NO_ERROR) {
        std::filesystem::remove(temporary, ignored);
        return Failed(std::string("cannot write ") + path.string() + ": " +
                      lxw_strerror(error != LXW_NO_ERROR ? error : closed));
    }
    std::error_code renamed;
    std::filesystem::rename(temporary, path, renamed);
    if (renamed) {
        std::filesystem::remove(temporary, ignored);
        return Failed("cannot write " + path.string() + ": " + renamed.message());
    }
    if (progress) {
        // The file is already in place, so the answer to this last call is ignored.
        progress(total, total);
    }
    TExportResult result;
    result.Outcome = TExportResult::TOutcome::Written;
    return result;
}

} // namespace vexa
