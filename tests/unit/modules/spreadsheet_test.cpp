// The workbook reader on one table written as .xlsx, .ods and .xls: sheet names and the
// offered ones, Cyrillic text, numbers as the operator typed them, empty cells and rows; and
// damaged files of each format, which must end in a failure with a reason.
#include "modules/frame/spreadsheet.h"
#include "modules/frame/workbook_cells.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace vexa {
namespace {

// Every workbook here is read through the reader program of this build.
const bool ReaderSet = [] {
    SetWorkbookReaderProgram(VEXA_WORKBOOK_READER);
    return true;
}();

std::filesystem::path Fixture(const std::string& name) {
    return std::filesystem::path(VEXA_SOURCE_DIR) / "tests/data/spreadsheets" / name;
}

std::vector<std::uint8_t> Bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WorkbookFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(WorkbookFormats, SheetsCellsAndTheOfferedList) {
    const TOpenResult opened = OpenWorkbook(Fixture(GetParam()));
    ASSERT_TRUE(opened.Workbook.has_value()) << opened.Error;
    const TWorkbook& book = *opened.Workbook;

    std::vector<std::string> names;
    for (const TSheet& sheet : book.Sheets) {
        names.push_back(sheet.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Объекты", "Объекты_old", "Лист(2)", "Лист 1"}));
    // "_" and "(" keep a sheet off the list; a blank does not.
    EXPECT_EQ(SheetListEntries(book, " строк"),
              (std::vector<std::string>{"Лист 1 | 2 строк", "Объекты | 4 строк"}));
    EXPECT_EQ(SheetOfEntry("Лист 1 | 2 строк"), "Лист 1");
    EXPECT_EQ(SheetOfEntry("a | b | 2 строк"), "a | b") << "a name that holds the separator";

    const TSheet* objects = book.Find("Объекты");
    ASSERT_NE(objects, nullptr);
    ASSERT_EQ(objects->Rows.size(), 5u);
    EXPECT_EQ(objects->Cell(0, 0), "Наименование");
    EXPECT_EQ(objects->Cell(1, 1), "порт 20000 канал 30000");
    EXPECT_EQ(objects->Cell(1, 2), "") << "an empty cell";
    EXPECT_EQ(objects->Cell(2, 0), "") << "an empty row stays a row";
    EXPECT_EQ(objects->Cell(3, 0), "  ТП-12 ввод 2 ") << "text as it stands";
    EXPECT_EQ(objects->Cell(3, 1), "20001") << "a number cell as the operator typed it";
    EXPECT_EQ(objects->Cell(3, 2), "ёЁ №5");
    EXPECT_EQ(objects->Cell(4, 2), "только третья");
    EXPECT_EQ(objects->Cell(40, 40), "") << "outside the sheet";
    EXPECT_EQ(book.Find("нет такого"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Spreadsheet, WorkbookFormats,
                         ::testing::Values("objects.xlsx", "objects.ods", "objects.xls"));

// One table of texts, numbers, dates and date-times as openpyxl (and so pandas, which
// writes through it), XlsxWriter and LibreOffice write it: every workbook reads as the same
// cells. openpyxl's package names its parts from the root and keeps its strings inline;
// before, such a workbook read as sheets without a row.
class TypedWorkbooks : public ::testing::TestWithParam<const char*> {};

TEST_P(TypedWorkbooks, ReadAlikeWhateverProgramWroteThem) {
    const TOpenResult opened = OpenWorkbook(Fixture(GetParam()));
    ASSERT_TRUE(opened.Workbook.has_value()) << opened.Error;
    const TSheet* objects = opened.Workbook->Find("Объекты");
    ASSERT_NE(objects, nullptr);
    EXPECT_EQ(objects->Fault, TSheetFault::None);
    const std::vector<std::vector<std::string>> expected = {
        {"Наименование", "Порт", "Дата", "Время", "Доля", "Флаг"},
        {"ПС Северная", "20000", "2024-03-05", "2024-03-05 12:30:15", "1.5"},
        {"ТП-12 ёЁ №5", "20001", "1999-12-31", "2000-01-01 00:00:01", "-0.25"},
    };
    ASSERT_EQ(objects->Rows.size(), expected.size());
    for (std::size_t row = 0; row < expected.size(); ++row) {
        for (std::size_t column = 0; column < expected[row].size(); ++column) {
            EXPECT_EQ(objects->Cell(row, column), expected[row][column])
                << "row " << row << " column " << column;
        }
    }
    // The boolean column: liborcus's .ods reader and FreeXL leave boolean cells out.
    if (opened.Workbook->Format == TWorkbookFormat::Xlsx) {
        EXPECT_EQ(objects->Cell(1, 5), "TRUE");
        EXPECT_EQ(objects->Cell(2, 5), "FALSE");
    }
    EXPECT_EQ(SheetListEntries(*opened.Workbook, " rows"),
              std::vector<std::string>{"Объекты | 2 rows"});
}

INSTANTIATE_TEST_SUITE_P(Spreadsheet, TypedWorkbooks,
                         ::testing::Values("typed_openpyxl.xlsx", "typed_xlsxwriter.xlsx",
                                           "typed_libreoffice.xlsx", "typed_libreoffice.ods",
                                           "typed_libreoffice.xls"));

// A sheet whose cells all lie right of the columns kept gives no row and says why; its
// neighbour reads as usual.
TEST(Spreadsheet, ASheetThatGivesNoRowSaysWhy) {
    const TOpenResult opened = OpenWorkbook(Fixture("beyond_columns.xlsx"));
    ASSERT_TRUE(opened.Workbook.has_value()) << opened.Error;
    const TSheet* right = opened.Workbook->Find("Справа");
    const TSheet* left = opened.Workbook->Find("Слева");
    ASSERT_NE(right, nullptr);
    ASSERT_NE(left, nullptr);
    EXPECT_TRUE(right->Rows.empty());
    EXPECT_EQ(right->Fault, TSheetFault::BeyondColumns);
    EXPECT_EQ(left->Fault, TSheetFault::None);
    EXPECT_EQ(left->Cell(0, 0), "в столбце A");
}

// A sheet part that ends inside a tag costs that sheet only: it is marked unreadable, the
// other sheet reads, and the reader neither reads past the part nor stops on it.
TEST(Spreadsheet, ASheetPartCutShortCostsThatSheetOnly) {
    const TOpenResult opened = OpenWorkbook(Fixture("cut_sheet.xlsx"));
    ASSERT_TRUE(opened.Workbook.has_value()) << opened.Error;
    const TSheet* whole = opened.Workbook->Find("Целый");
    const TSheet* cut = opened.Workbook->Find("Обрезанный");
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(whole->Cell(0, 0), "прочитан");
    EXPECT_EQ(cut->Fault, TSheetFault::PartUnreadable);
    EXPECT_TRUE(cut->Rows.empty());
}

// A part whose zip entry claims more than a part may unpack to is not unpacked (the zip
// library allocates what an entry claims before it reads a byte): that sheet is marked
// unreadable, the other reads.
TEST(Spreadsheet, APartClaimingTooMuchIsNotUnpacked) {
    const TOpenResult opened = OpenWorkbook(Fixture("swollen_sheet.xlsx"));
    ASSERT_TRUE(opened.Workbook.has_value()) << opened.Error;
    const TSheet* whole = opened.Workbook->Find("Целый");
    const TSheet* swollen = opened.Workbook->Find("Раздутый");
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(swollen, nullptr);
    EXPECT_EQ(whole->Cell(0, 0), "прочитан");
    EXPECT_EQ(swollen->Fault, TSheetFault::PartUnreadable);
    EXPECT_TRUE(swollen->Rows.empty());
    // An .ods keeps every sheet in one part: the workbook is refused whole.
    const TOpenResult ods = OpenWorkbook(Fixture("swollen_content.ods"));
    EXPECT_FALSE(ods.Workbook.has_value());
    EXPECT_EQ(ods.Fault, TWorkbookFault::Damaged);
}

// Numbers as typed, dates by their cell's format, whichever writer chose the format.
TEST(Spreadsheet, NumbersAndDatesAsText) {
    const struct {
        int Id;
        const char* Code;
        bool Date;
    } formats[] = {
        {0, "", false},
        {2, "", false},
        {14, "", true},
        {22, "", true},
        {46, "", true},
        {164, "yyyy-mm-dd", true},
        {165, "dd.mm.yyyy", true},
        {166, "h:mm:ss", true},
        {167, "[h]:mm", true},
        {168, "0.00%", false},
        {169, "#,##0 \"руб.\"", false},
        {170, "[$-419]General", false},
        {171, "[Red]0.00", false},
        {172, "0;[Red]-0;\"d\"", false},
        {173, "\\d0", false},
    };
    for (const auto& format : formats) {
        EXPECT_EQ(IsDateFormat(format.Id, format.Code), format.Date)
            << format.Id << " " << format.Code;
    }
    EXPECT_EQ(DateText(45356), "2024-03-05");
    EXPECT_EQ(DateText(45356.52100694444), "2024-03-05 12:30:15");
    EXPECT_EQ(DateText(36525.99999999), "2000-01-01") << "rounded to the second";
    EXPECT_EQ(DateText(0.5), "12:00:00") << "a time of day alone";
    EXPECT_EQ(DateText(-1), "-1") << "no date: the number";
    EXPECT_EQ(DateText(1e12), "1000000000000");
    EXPECT_EQ(NumberText(20000), "20000");
    EXPECT_EQ(NumberText(-0.25), "-0.25");
    EXPECT_EQ(NumberText(std::numeric_limits<double>::quiet_NaN()), "");
}

// Cut short, bytes flipped in the middle, a format's signature over garbage, an empty file,
// a missing one: each is a failure with a reason, never a crash.
TEST(Spreadsheet, DamagedFilesFailWithAReason) {
    test_support::TTempFolder temp{"vexa-workbooks"};
    // What a damaged file must end in: always a failure, or (bytes changed inside) a failure
    // or what the reader could recover, but never a failure without a reason.
    struct TDamaged {
        std::string What;
        std::vector<std::uint8_t> Bytes;
        bool MustFail = true;
    };
    std::vector<TDamaged> damaged;
    for (const char* name : {"objects.xlsx", "objects.ods", "objects.xls"}) {
        const std::vector<std::uint8_t> whole = Bytes(Fixture(name));
        ASSERT_GT(whole.size(), 600u);
        damaged.emplace_back(std::string(name) + " cut to 300 bytes",
                             std::vector<std::uint8_t>(whole.begin(), whole.begin() + 300));
        damaged.emplace_back(
            std::string(name) + " cut in half",
            std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
        std::vector<std::uint8_t> flipped = whole;
        for (std::size_t i = 64; i < flipped.size(); i += 7) {
            flipped[i] ^= 0x5A;
        }
        damaged.push_back({std::string(name) + " with flipped bytes", flipped, false});
    }
    damaged.push_back({"empty", {}});
    damaged.push_back({"zip signature only", {'P', 'K', 3, 4, 0, 0}});
    damaged.push_back({"text", {'n', 'a', 'm', 'e', ';', '1'}});

    for (const auto& [what, bytes, mustFail] : damaged) {
        const std::filesystem::path file = temp.Path() / "damaged";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        const TOpenResult opened = OpenWorkbook(file);
        if (mustFail) {
            EXPECT_FALSE(opened.Workbook.has_value()) << what;
        }
        EXPECT_EQ(opened.Workbook.has_value(), opened.Error.empty()) << what;
    }
    const TOpenResult missing = OpenWorkbook(temp.Path() / "missing.xlsx");
    EXPECT_FALSE(missing.Workbook.has_value());
    EXPECT_FALSE(missing.Error.empty());
    EXPECT_EQ(missing.Fault, TWorkbookFault::FileUnreadable);
    EXPECT_EQ(OpenWorkbook(Fixture("make_workbooks.py")).Fault, TWorkbookFault::NotWorkbook);
}

// The reader's answer is outside bytes too: what it encodes decodes to the same workbook;
// cut, padded or lying about its counts it is a failure, and a reader that is missing or
// dies is one with a reason.
TEST(Spreadsheet, TheReadersAnswerIsCheckedAndAFailedReaderIsAFailure) {
    TOpenResult good;
    good.Workbook =
        TWorkbook{TWorkbookFormat::Ods,
                  {TSheet{"Объекты", {{"a", "", "в"}, {}, {"20000"}}}, TSheet{"пусто", {}}}};
    const std::vector<std::uint8_t> bytes = EncodeOpenResult(good);
    const TOpenResult decoded = DecodeOpenResult(bytes);
    ASSERT_TRUE(decoded.Workbook.has_value()) << decoded.Error;
    ASSERT_EQ(decoded.Workbook->Sheets.size(), 2u);
    EXPECT_EQ(decoded.Workbook->Sheets[0].Rows, good.Workbook->Sheets[0].Rows);
    EXPECT_EQ(decoded.Workbook->Sheets[1].Name, "пусто");

    std::vector<std::uint8_t> padded = bytes;
    padded.push_back(0);
    std::vector<std::uint8_t> lying = bytes;
    lying[6] = 0xFF; // the sheet count's low byte: more sheets than the bytes could hold
    for (const auto& bad : {std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), padded,
                            lying, std::vector<std::uint8_t>{}}) {
        const TOpenResult failed = DecodeOpenResult(bad);
        EXPECT_FALSE(failed.Workbook.has_value());
        EXPECT_FALSE(failed.Error.empty());
    }

    TOpenResult error;
    error.Error = "broken";
    error.Fault = TWorkbookFault::ReaderLate;
    EXPECT_EQ(DecodeOpenResult(EncodeOpenResult(error)).Error, "broken");
    EXPECT_EQ(DecodeOpenResult(EncodeOpenResult(error)).Fault, TWorkbookFault::ReaderLate);

    SetWorkbookReaderProgram("/nonexistent/VexaWorkbookReader");
    const TOpenResult noReader = OpenWorkbook(Fixture("objects.xlsx"));
    SetWorkbookReaderProgram(VEXA_WORKBOOK_READER);
    EXPECT_FALSE(noReader.Workbook.has_value());
    EXPECT_NE(noReader.Error.find("cannot be started"), std::string::npos) << noReader.Error;
    EXPECT_EQ(noReader.Fault, TWorkbookFault::NoReader);
}

TEST(Spreadsheet, FormatIsToldByContentNotByName) {
    EXPECT_EQ(DetectWorkbookFormat(Bytes(Fixture("objects.xlsx"))), TWorkbookFormat::Xlsx);
    EXPECT_EQ(DetectWorkbookFormat(Bytes(Fixture("objects.ods"))), TWorkbookFormat::Ods);
    EXPECT_EQ(DetectWorkbookFormat(Bytes(Fixture("objects.xls"))), TWorkbookFormat::Xls);
    const std::vector<std::uint8_t> text = {'a', ';', 'b'};
    EXPECT_EQ(DetectWorkbookFormat(text), TWorkbookFormat::Unknown);
}

} // namespace
} // namespace vexa
