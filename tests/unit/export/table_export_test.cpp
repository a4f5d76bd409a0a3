// The export of the gateway grid: the file-name rules, the exact CSV bytes, the HTML page and
// the workbook read back by readers that share no code with the writers, and the promise
// that a failed or cancelled export leaves no file (and an old file untouched).
#include "modules/frame/import_rows.h"
#include "modules/frame/spreadsheet.h"
#include "platform/codepage.h"
#include "platform/file_util.h"
#include "platform/process_list.h"
#include "server/export/grid_export.h"
#include "server/export/table_export.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace vexa {
namespace {

using test_support::TTempFolder;

// A header and lines with Cyrillic, empty cells, a separator, quotes, markup and a line break.
TExportTable SmallTable() {
    TExportTable table;
    table.Header = {"Шлюз №", "Связь", "Описание"};
    table.Lines = {
        {"0000ABCD", "1", "Подстанция №5"},
        {"00000010", "", ""},
        {"00000011", "2", "a;b \"c\" <d> & e"},
        {"00000012", "1", "P1 :1\nP2: 2"},
        {"00000013"}, // a short line: the cells it lacks are empty
    };
    return table;
}

// ExportFileName compares the format's extension without regard to case and keeps the chosen
// name's own case. Any other extension stays, and the format's extension is added after it. For
// the workbook formats a final .xls is widened to .xlsx in the same case, so "report.XLS" becomes
// "report.XLSX". An empty name still gets the extension.
TEST(ExportFileName, AddsTheFormatsExtensionUnlessTheNameEndsWithIt) {
    // One case: the name the user chose, the format, and the name the file must be written under.
    struct TCase {
        std::string Chosen;
        TExportFormat Format;
        std::string Written;
    };
    const std::vector<TCase> cases = {
        {"/tmp/report", TExportFormat::Html, "/tmp/report.html"},
        {"/tmp/Report.HTML", TExportFormat::Html, "/tmp/Report.HTML"},
        {"/tmp/report.htm", TExportFormat::Html, "/tmp/report.htm.html"},
        {"/tmp/report", TExportFormat::Csv, "/tmp/report.csv"},
        {"/tmp/report.Csv", TExportFormat::Csv, "/tmp/report.Csv"},
        {"/tmp/report.csv.txt", TExportFormat::Csv, "/tmp/report.csv.txt.csv"},
        {"/tmp/отчёт", TExportFormat::Spreadsheet, "/tmp/отчёт.xlsx"},
        // The workbook commands write .xlsx content, and the name says so.
        {"/tmp/report.XLS", TExportFormat::Spreadsheet, "/tmp/report.XLSX"},
        {"/tmp/report.xls", TExportFormat::Spreadsheet, "/tmp/report.xlsx"},
        {"/tmp/report.xlsx", TExportFormat::Spreadsheet, "/tmp/report.xlsx"},
        {"/tmp/report.ods", TExportFormat::Spreadsheet, "/tmp/report.ods.xlsx"},
        {"/tmp/descriptions", TExportFormat::Descriptions, "/tmp/descriptions.xlsx"},
        {"/tmp/descriptions.xls", TExportFormat::Descriptions, "/tmp/descriptions.xlsx"},
        {"/tmp/descriptions.XLSX", TExportFormat::Descriptions, "/tmp/descriptions.XLSX"},
        {"/tmp/descriptions.txt", TExportFormat::Descriptions, "/tmp/descriptions.txt.xlsx"},
        {"", TExportFormat::Csv, ".csv"},
    };
    for (const TCase& c : cases) {
        // The chosen name is streamed with a failure so the message tells which case broke.
        EXPECT_EQ(ExportFileName(c.Chosen, c.Format), c.Written) << c.Chosen;
    }
}

TEST(CsvExport, SeparatesCellsBySemicolonsAndLeavesEmptyCellsUnquoted) {
    // Lines end in CRLF. A cell is quoted only when it holds a semicolon, a quote or a line break,
    // and inner quotes are doubled. A break inside a quoted cell stays a bare LF. Markup and
    // ampersands pass as they are. The short last line gets two empty cells, so every line has the
    // header's three.
    const std::string expected = "Шлюз №;Связь;Описание\r\n"
                                 "0000ABCD;1;Подстанция №5\r\n"
                                 "00000010;;\r\n"
                                 "00000011;2;\"a;b \"\"c\"\" <d> & e\"\r\n"
                                 "00000012;1;\"P1 :1\nP2: 2\"\r\n"
                                 "00000013;;\r\n";
    EXPECT_EQ(CsvText(SmallTable()), expected);

    TTempFolder folder("vexa-export");
    const auto path = folder / "table.csv";
    ASSERT_TRUE(WriteExport(path, SmallTable(), TExportFormat::Csv, "t").Written());
    // The file holds exactly those bytes: UTF-8, no byte-order mark.
    EXPECT_EQ(ReadTextFile(path).value_or(""), expected);
}

// Runs the reader script on an exported file; its lines, or nothing when it failed.
std::optional<std::string> ReadBack(const char* kind, const std::filesystem::path& file,
                                    const TTempFolder& folder) {
    // One output file per reader kind, inside the test's temporary folder.
    const auto out = folder / (std::string(kind) + ".out");
    // Removed first so that output left by an earlier run cannot pass as this run's answer when
    // the script writes nothing.
    std::filesystem::remove(out);
    const int pid = StartProcess("/usr/bin/python3", {VEXA_READ_TABLE_SCRIPT, kind, file, out});
    // A process that did not start (pid zero or below) or whose wait fails gives nothing, and the
    // caller's assertion reports it.
    if (pid <= 0 || !WaitProcess(pid, 60000)) {
        return std::nullopt;
    }
    // ReadTextFile yields an optional, so a script that exited without writing its file also gives
    // nothing.
    return ReadTextFile(out);
}

// Builds the text the reader scripts are expected to print: one text line per table line, cells
// joined by tabs and padded to `width`, with each line break inside a cell written as backslash-n
// so a cell never splits a line. For example, {"00000013"} at width 3 gives "00000013\t\t\n".
std::string Lines(const TExportTable& table, std::size_t width) {
    std::string text;
    const auto add = [&](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < width; ++i) {
            // A tab goes before every cell but the first, including cells past the end of a short
            // line.
            text += i > 0 ? "\t" : "";
            // Cells a short line lacks stay empty but keep their place.
            if (i < cells.size()) {
                for (const char c : cells[i]) {
                    text += c == '\n' ? std::string("\\n") : std::string(1, c);
                }
            }
        }
        text += '\n';
    };
    add(table.Header);
    for (const auto& line : table.Lines) {
        add(line);
    }
    return text;
}

TEST(HtmlExport, IsAWellFormedPageWithEveryCell) {
    TTempFolder folder("vexa-export");
    const auto path = folder / "table.html";
    // The title holds <, & and >, so the page only parses if the writer escapes them.
    ASSERT_TRUE(WriteExport(path, SmallTable(), TExportFormat::Html, "Шлюзы <&>").Written());
    const auto cells = ReadBack("html", path, folder);
    ASSERT_TRUE(cells) << "the page is not well-formed XML";
    // Every cell comes back as text from the parsed page, including those with markup, quotes and
    // line breaks.
    EXPECT_EQ(*cells, Lines(SmallTable(), 3));
    const std::string page = ReadTextFile(path).value_or("");
    EXPECT_NE(page.find("<title>Шлюзы &lt;&amp;&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("<meta charset=\"UTF-8\"/>"), std::string::npos);
}

TEST(WorkbookExport, OpenpyxlReadsEveryCellBack) {
    TTempFolder folder("vexa-export");
    // The XLS command's name: a newer workbook under the older extension still opens.
    for (const char* name : {"table.xlsx", "table.xls"}) {
        const auto path = folder / name;
        // The sheet title holds a colon and brackets, which SheetName removes, as the expected
        // first line shows.
        ASSERT_TRUE(
            WriteExport(path, SmallTable(), TExportFormat::Spreadsheet, "Шлюзы: [все]").Written());
        const auto cells = ReadBack("xlsx", path, folder);
        ASSERT_TRUE(cells) << name << " does not open";
        // The first line is the sheet's name, cleaned of what a sheet name may not hold.
        EXPECT_EQ(*cells, "Шлюзы все\n" + Lines(SmallTable(), 3)) << name;
    }
}

TEST(WorkbookExport, SheetNamesAreCutToWhatAWorkbookAccepts) {
    EXPECT_EQ(SheetName("Таблица шлюзов"), "Таблица шлюзов");
    EXPECT_EQ(SheetName("a/b\\c?d*e:f[g]h"), "abcdefgh");
    EXPECT_EQ(SheetName("'quoted'"), "quoted");
    EXPECT_EQ(SheetName(""), "Sheet1");
    // A name left empty once the forbidden characters are gone falls back like an empty name.
    EXPECT_EQ(SheetName("[]"), "Sheet1");
    // 31 characters, counted as characters, not bytes.
    EXPECT_EQ(SheetName(std::string(40, 'x')), std::string(31, 'x'));
    // Forty two-byte characters (80 bytes): a cut made by bytes would give a different count or
    // split a character, so the result is decoded and must hold exactly 31 code points.
    std::string cyrillic;
    for (int i = 0; i < 40; ++i) {
        cyrillic += "ж";
    }
    EXPECT_EQ(Utf8ToCodePoints(SheetName(cyrillic)).size(), 31u);
}

// A two-column table of `count` lines with a Cyrillic cell, sized by the callers to cross the
// progress steps of 500.
TExportTable ManyLines(std::size_t count) {
    TExportTable table;
    table.Header = {"a", "b"};
    for (std::size_t i = 0; i < count; ++i) {
        table.Lines.push_back({std::to_string(i), "строка"});
    }
    return table;
}

// Each failure and progress test runs against all four writers.
constexpr TExportFormat AllFormats[] = {TExportFormat::Html, TExportFormat::Csv,
                                        TExportFormat::Spreadsheet, TExportFormat::Descriptions};

TEST(ExportFailures, AFolderThatIsNotThereGivesAReasonAndNoFile) {
    TTempFolder folder("vexa-export");
    for (const TExportFormat format : AllFormats) {
        // The file would go into a subfolder that does not exist.
        const auto path = folder / "missing" / "table";
        const TExportResult result = WriteExport(path, SmallTable(), format, "t");
        EXPECT_EQ(result.Outcome, TExportResult::TOutcome::Failed);
        EXPECT_FALSE(result.Error.empty());
        // The writer must not create the missing folder on its way to failing.
        EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
    }
}

TEST(ExportFailures, ACancelledExportLeavesTheOldFileAsItWas) {
    TTempFolder folder("vexa-export");
    for (const TExportFormat format : AllFormats) {
        const auto path = folder / "table";
        // An existing file under the target name, which the cancelled export must not touch.
        ASSERT_TRUE(WriteFileAtomic(path, std::string_view("old")));
        std::vector<std::size_t> told;
        // The callback receives lines done and lines in all; it returns true at 500 and false at
        // 1000, so the export stops there. With 1200 lines the end call is never reached, and
        // `told` holds just {500, 1000}.
        const TExportResult result =
            WriteExport(path, ManyLines(1200), format, "t", [&](std::size_t done, std::size_t) {
                told.push_back(done);
                return done < 1000;
            });
        EXPECT_EQ(result.Outcome, TExportResult::TOutcome::Cancelled);
        EXPECT_EQ(told, (std::vector<std::size_t>{500, 1000}));
        EXPECT_EQ(ReadTextFile(path).value_or(""), "old");
        // The folder holds only the old file, so the cancelled export left no partial or temporary
        // file behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1);
    }
}

TEST(ExportProgress, IsToldAlongTheWayAndAtTheEnd) {
    TTempFolder folder("vexa-export");
    for (const TExportFormat format : AllFormats) {
        std::vector<std::size_t> told;
        const auto path = folder / "table";
        const TExportResult result =
            WriteExport(path, ManyLines(1100), format, "t", [&](std::size_t done, std::size_t all) {
                EXPECT_EQ(all, 1100u);
                told.push_back(done);
                return true;
            });
        ASSERT_TRUE(result.Written());
        EXPECT_EQ(told, (std::vector<std::size_t>{500, 1000, 1100}));
        // FileSizeOf shows the file is really there and not empty.
        EXPECT_GT(FileSizeOf(path), 0);
    }
}

// A grid line with the given row fields; the operator name is converted from UTF-8 to CP1251
// before it goes into Row.Oper.
TGridLine GridLineOf(std::int64_t idd, bool use, std::int32_t ver, std::string_view operUtf8,
                     std::uint8_t rssi) {
    TGridLine line;
    line.Row.IDD = idd;
    line.Row.Use = use ? 1 : 0;
    line.Row.Ver = ver;
    line.Row.Oper.Assign(Utf8ToCp1251(operUtf8));
    line.Row.RSSI = rssi;
    return line;
}

TEST(GridExport, CellsAreTheGridsTextsOfTheChosenColumnsInLineOrder) {
    std::vector<TGridLine> lines;
    lines.push_back(GridLineOf(0xABCD, true, 17, "Tele2", 0xB4));
    lines.back().Index = 7;
    lines.back().HasAddress = true;
    lines.back().Address = 0x0100007F; // 127.0.0.1 in network order
    lines.push_back(GridLineOf(0x10, false, -13, "МТС", 0));
    lines.back().Index = 3;
    lines.back().Row.ID.Assign("D180");
    lines.back().Row.Info1.Assign(Utf8ToCp1251("Подстанция"));

    // Header texts are taken by column number, and GridColumnCount, one past the last column,
    // gives an empty header and empty cells, as the last expected entries show.
    const int columns[] = {GridRow,    GridIndex,       GridGate,       GridLink,
                           GridType,   GridNetwork,     GridLevel,      GridDisconnect,
                           GridGateIP, GridDescription, GridColumnCount};
    // Each header is "S" followed by its column number, so the expected header shows which columns
    // were chosen.
    std::array<std::string, GridColumnCount> headers;
    for (int i = 0; i < GridColumnCount; ++i) {
        headers[static_cast<std::size_t>(i)] = "S" + std::to_string(i);
    }
    const TExportTable table = GridExportTable(lines, columns, headers, ",", " ");
    EXPECT_EQ(table.Header, (std::vector<std::string>{"S0", "S1", "S2", "S3", "S4", "S5", "S6",
                                                      "S8", "S10", "S20", ""}));
    ASSERT_EQ(table.Lines.size(), 2u);
    // The first cell is the line's position counted from 1, not its Index (7 and 3 go to the
    // second column). The gate is the row's IDD in eight upper-case hex digits: 0xABCD gives
    // "0000ABCD".
    EXPECT_EQ(table.Lines[0], (std::vector<std::string>{"1", "7", "0000ABCD", "1", "17", "7", "180",
                                                        "", "127.0.0.1", "", ""}));
    EXPECT_EQ(table.Lines[1], (std::vector<std::string>{"2", "3", "00000010", "2", "13", "1", "",
                                                        "180", "", "Подстанция", ""}));
}

std::array<std::string, GridColumnCount> NumberedHeaders() {
    std::array<std::string, GridColumnCount> headers;
    for (int i = 0; i < GridColumnCount; ++i) {
        headers[static_cast<std::size_t>(i)] = "S" + std::to_string(i);
    }
    return headers;
}

// The workbook is read back by the import modules' reader.
std::optional<TSheet> FirstSheetOf(const std::filesystem::path& file) {
    // The reader program is set before each open, since OpenWorkbook runs it.
    SetWorkbookReaderProgram(VEXA_WORKBOOK_READER);
    TOpenResult opened = OpenWorkbook(file);
    // A failed open or a workbook without sheets records the reader's error as a test failure and
    // gives nothing.
    if (!opened.Workbook || opened.Workbook->Sheets.empty()) {
        ADD_FAILURE() << opened.Error;
        return std::nullopt;
    }
    return opened.Workbook->Sheets.front();
}

// "Сохранение" writes the five columns "Загрузка" reads: what the notes import takes from
// the saved file is every line's number, gateway, identification, description and note.
TEST(GridExport, TheDescriptionsSaveIsWhatTheNotesImportReadsBack) {
    std::vector<TGridLine> lines;
    lines.push_back(GridLineOf(0x1000000A, true, 17, "Tele2", 0));
    lines.back().Row.IMEI.Assign("860000000000001");
    lines.back().Row.Info1.Assign(Utf8ToCp1251("Подстанция №5"));
    // A semicolon and quotes in a note, to show they come back unchanged through the workbook.
    lines.back().Row.Info2.Assign(Utf8ToCp1251("ввод 2; \"старый\""));
    lines.push_back(GridLineOf(0x90020000, false, 91, "", 0));
    lines.back().Row.IMEI.Assign("Eth: 20000");

    TTempFolder folder("vexa-export");
    const std::string name =
        ExportFileName((folder / "описания").string(), TExportFormat::Descriptions);
    const TExportTable table =
        GridExportTable(lines, DescriptionColumns, NumberedHeaders(), ",", " ");
    ASSERT_TRUE(WriteExport(name, table, TExportFormat::Descriptions, "Шлюзы").Written());
    const std::optional<TSheet> sheet = FirstSheetOf(name);
    ASSERT_TRUE(sheet);
    const std::vector<TNotesLine> read = ReadNotesLines(*sheet, "#");
    const std::vector<TNotesLine> expected = {
        {"1", "1000000A", "860000000000001", "Подстанция №5", "ввод 2; \"старый\""},
        {"2", "90020000", "Eth: 20000", "", ""},
    };
    EXPECT_EQ(read, expected);
    ASSERT_EQ(read.size(), 2u);
    // GatewayNumberOf turns the gateway text back into the number: "1000000A" gives 0x1000000A.
    EXPECT_EQ(GatewayNumberOf(read[0][1]), 0x1000000A);
    EXPECT_EQ(GatewayNumberOf(read[1][1]), 0x90020000);
}

// Numbers and dates are typed cells: the reader gives a date cell as a date and a number
// cell as a number, not the grid's texts ("05.03.2024 12:30:15", "1 234,500").
TEST(GridExport, NumbersAndDatesAreTypedCells) {
    std::vector<TGridLine> lines;
    lines.push_back(GridLineOf(0xABCD, false, 17, "", 0));
    lines.back().Index = 7;
    lines.back().Row.ConnectTime = 45356.52100694444; // 2024-03-05 12:30:15
    lines.push_back(GridLineOf(0x10, false, 17, "", 0));
    lines.back().Index = 3;
    lines.back().Row.ID.Assign("D180"); // a deletion mark: the column's text, not a date

    // Header numbers follow the column numbers: GridConnect takes S7 and GridDisconnect takes S8.
    const int columns[] = {GridRow, GridIndex, GridGate, GridConnect, GridDisconnect};
    const TExportTable table = GridExportTable(lines, columns, NumberedHeaders(), ",", " ");
    TTempFolder folder("vexa-export");
    const auto path = folder / "typed.xlsx";
    ASSERT_TRUE(WriteExport(path, table, TExportFormat::Spreadsheet, "t").Written());
    const std::optional<TSheet> sheet = FirstSheetOf(path);
    ASSERT_TRUE(sheet);
    const std::vector<std::vector<std::string>> expected = {
        {"S0", "S1", "S2", "S7", "S8"},
        {"1", "7", "0000ABCD", "2024-03-05 12:30:15"},
        {"2", "3", "00000010", "", "180"},
    };
    // The first expected row ends after its date, while the second keeps its empty connect cell
    // because "180" follows it. The table itself keeps the grid's text for the connect cell, so
    // the date typing happens in the workbook writer.
    EXPECT_EQ(sheet->Rows, expected);
    // The grid's own text goes to the text formats.
    EXPECT_EQ(table.Lines[0][3], GridExportCell(lines[0], GridConnect, 1, ",", " "));
}

} // namespace
} // namespace vexa
