// The text formats of the export and the file-name rules; the workbook is in
// workbook_export.cpp. Texts are built whole in memory (40000 lines are a few megabytes)
// and written crash-safely, so a failed or cancelled export never leaves a partial file.
#include "server/export/table_export.h"

#include "platform/file_util.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace vexa {

namespace {

// How many lines pass between two progress calls.
constexpr std::size_t ProgressStep = 500;

// Compares the tail byte by byte through toupper. The unsigned char cast keeps bytes above 127
// from being passed as negative values.
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    const std::string_view tail = text.substr(text.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) ==
               std::toupper(static_cast<unsigned char>(b));
    });
}

bool NeedsQuotes(std::string_view cell) {
    // ';' is the separator, and a quote, CR or LF would split or confuse the cell, so any one of
    // them forces quoting.
    return cell.find_first_of(";\"\r\n") != std::string_view::npos;
}

void AppendCsvCell(std::string& out, std::string_view cell) {
    if (!NeedsQuotes(cell)) {
        out += cell;
        return;
    }
    out += '"';
    for (const char c : cell) {
        // Each quote inside a quoted cell is doubled, so a"b is written as "a""b".
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

void AppendCsvLine(std::string& out, const std::vector<std::string>& cells, std::size_t width) {
    // Every line is written to the full width, so a short line gets trailing empty cells and the
    // same number of separators as the header.
    for (std::size_t i = 0; i < width; ++i) {
        if (i > 0) {
            out += ';';
        }
        if (i < cells.size()) {
            AppendCsvCell(out, cells[i]);
        }
    }
    out += "\r\n";
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\r':
            // CR LF is one break; a lone CR is one too.
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                // Skipping the LF keeps a CR LF pair from giving two breaks.
                ++i;
            }
            out += "<br/>";
            break;
        case '\n':
            out += "<br/>";
            break;
        default:
            // Other control characters are not allowed in XML at all.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                out += ' ';
            } else {
                // Tab, every byte from 0x20 up and the bytes of UTF-8 sequences pass unchanged.
                out += c;
            }
            break;
        }
    }
}

void AppendHtmlLine(std::string& out, const std::vector<std::string>& cells, std::size_t width,
                    std::string_view tag) {
    out += "<tr>";
    // Empty cells are still written, so every row has width cells.
    for (std::size_t i = 0; i < width; ++i) {
        out += '<';
        out += tag;
        out += '>';
        if (i < cells.size()) {
            AppendHtmlEscaped(out, cells[i]);
        }
        out += "</";
        out += tag;
        out += '>';
    }
    out += "</tr>\n";
}

std::size_t TableWidth(const TExportTable& table) {
    // The widest of the header and all lines, so no cell is lost when a line is longer than the
    // header.
    std::size_t width = table.Header.size();
    for (const auto& line : table.Lines) {
        width = std::max(width, line.size());
    }
    return width;
}

bool Tell(const TExportProgress& progress, std::size_t done, std::size_t total) {
    // An empty callback never stops the export.
    return !progress || progress(done, total);
}

// Builds the text line by line, telling the progress; nothing when it was stopped.
template <typename TAppendLine>
std::optional<std::string> BuildText(const TExportTable& table, std::string head,
                                     std::string_view tail, const TExportProgress& progress,
                                     TAppendLine appendLine) {
    std::string out = std::move(head);
    const std::size_t total = table.Lines.size();
    for (std::size_t i = 0; i < total; ++i) {
        appendLine(out, table.Lines[i]);
        if ((i + 1) % ProgressStep == 0 && !Tell(progress, i + 1, total)) {
            // The partial text is discarded; WriteText turns the empty result into Cancelled
            // without touching the file.
            return std::nullopt;
        }
    }
    out += tail;
    return out;
}

std::optional<std::string> BuildCsv(const TExportTable& table, const TExportProgress& progress) {
    const std::size_t width = TableWidth(table);
    std::string head;
    // The header is padded to the table width like every line, so a table wider than its header
    // gets empty header cells.
    AppendCsvLine(head, table.Header, width);
    return BuildText(table, std::move(head), {}, progress,
                     [width](std::string& out, const std::vector<std::string>& cells) {
                         AppendCsvLine(out, cells, width);
                     });
}

TExportResult WriteText(const std::filesystem::path& path, const std::optional<std::string>& text,
                        const TExportProgress& progress, std::size_t total) {
    TExportResult result;
    // A stopped build gives Cancelled with no Error, and nothing is written.
    if (!text) {
        result.Outcome = TExportResult::TOutcome::Cancelled;
        return result;
    }
    // On failure the Outcome keeps its default, Failed, and Error names the path.
    if (!WriteFileAtomic(path, *text)) {
        result.Error = "cannot write " + path.string();
        return result;
    }
    // Done equals total only once the file is in place; the callback's answer is ignored because
    // nothing is left to stop.
    Tell(progress, total, total);
    result.Outcome = TExportResult::TOutcome::Written;
    return result;
}

} // namespace

std::string ExportFileName(std::string_view chosen, TExportFormat format) {
    std::string name(chosen);
    switch (format) {
    case TExportFormat::Html:
        if (!EndsWithNoCase(name, ".html")) {
            name += ".html";
        }
        break;
    case TExportFormat::Csv:
        if (!EndsWithNoCase(name, ".csv")) {
            name += ".csv";
        }
        break;
    case TExportFormat::Spreadsheet:
    case TExportFormat::Descriptions:
        if (EndsWithNoCase(name, ".xls")) {
            // The added x follows the case of the last letter, so "REPORT.XLS" becomes
            // "REPORT.XLSX" and "a.xls" becomes "a.xlsx".
            name += name.back() == 'S' ? "X" : "x";
        } else if (!EndsWithNoCase(name, ".xlsx")) {
            name += ".xlsx";
        }
        break;
    }
    return name;
}

std::string CsvText(const TExportTable& table) {
    // With no callback nothing can stop the build, so the optional always holds a text.
    return *BuildCsv(table, {});
}

namespace {

std::string HtmlHead(const TExportTable& table, std::string_view title, std::size_t width) {
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE html>\n"
                       "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
                       "<head>\n<meta charset=\"UTF-8\"/>\n<title>";
    // The title is escaped like any cell, so a title with '<' or '&' still gives a well-formed
    // page.
    AppendHtmlEscaped(head, title);
    head += "</title>\n</head>\n<body>\n<table border=\"1\" cellspacing=\"0\" cellpadding=\"2\">\n"
            "<thead>\n";
    AppendHtmlLine(head, table.Header, width, "th");
    head += "</thead>\n<tbody>\n";
    return head;
}

constexpr std::string_view HtmlTail = "</tbody>\n</table>\n</body>\n</html>\n";

std::optional<std::string> BuildHtml(const TExportTable& table, std::string_view title,
                                     const TExportProgress& progress) {
    const std::size_t width = TableWidth(table);
    // The head, holding the declaration, title and header row, is built before the lines. The tail
    // is appended only when no stop came.
    return BuildText(table, HtmlHead(table, title, width), HtmlTail, progress,
                     [width](std::string& out, const std::vector<std::string>& cells) {
                         AppendHtmlLine(out, cells, width, "td");
                     });
}

} // namespace

std::string HtmlText(const TExportTable& table, std::string_view title) {
    return *BuildHtml(table, title, {});
}

TExportResult WriteExport(const std::filesystem::path& path, const TExportTable& table,
                          TExportFormat format, std::string_view title,
                          const TExportProgress& progress) {
    const std::size_t total = table.Lines.size();
    switch (format) {
    case TExportFormat::Html:
        return WriteText(path, BuildHtml(table, title, progress), progress, total);
    case TExportFormat::Csv:
        return WriteText(path, BuildCsv(table, progress), progress, total);
    case TExportFormat::Spreadsheet:
    case TExportFormat::Descriptions:
        // Both workbook formats share one writer; the title is first cut to a sheet name the
        // workbook accepts.
        return WriteWorkbook(path, table, SheetName(title), progress);
    }
    // Reached only for a value outside the enumerators; the default result is Failed with an empty
    // Error.
    return {};
}

} // namespace vexa
