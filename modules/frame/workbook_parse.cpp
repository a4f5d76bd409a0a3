// The reader process's side: the spreadsheet libraries turn a workbook's bytes into sheets
// of text cells. Only VexaWorkbookReader links this.
#include "modules/frame/spreadsheet.h"
#include "modules/frame/workbook_cells.h"
#include "modules/frame/xlsx_reader.h"
#include "modules/frame/zip_directory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <freexl.h>
#include <memory>
#include <orcus/orcus_ods.hpp>
#include <orcus/spreadsheet/factory.hpp>
#include <orcus/spreadsheet/import_interface.hpp>
#include <orcus/spreadsheet/styles.hpp>
#include <orcus/string_pool.hpp>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace vexa {
namespace {

namespace ss = orcus::spreadsheet;

// The row limit in the library's row type, used for the sheet size reported to the parser and for
// clamping rows.
constexpr ss::row_t MaxRows = MaxSheetRows;

// Index i names the i-th string appended. add does not look for duplicates, so an equal string
// gets a new index. Formatting calls are dropped, and a rich-text string becomes its segments
// joined together.
class TStrings final : public ss::iface::import_shared_strings {
  public:
    std::size_t append(std::string_view s) override {
        Texts.emplace_back(s);
        return Texts.size() - 1;
    }
    std::size_t add(std::string_view s) override { return append(s); }
    void set_segment_font(std::size_t) override {}
    void set_segment_bold(bool) override {}
    void set_segment_italic(bool) override {}
    void set_segment_font_name(std::string_view) override {}
    void set_segment_font_size(double) override {}
    void set_segment_font_color(ss::color_elem_t, ss::color_elem_t, ss::color_elem_t,
                                ss::color_elem_t) override {}
    void append_segment(std::string_view s) override { Segments.append(s); }
    // Stores the joined segments as one string and clears the buffer, ready for the next rich
    // string.
    std::size_t commit_segments() override {
        const std::size_t index = append(Segments);
        Segments.clear();
        return index;
    }
    // An index no string was stored under reads as empty, and Put then drops that cell.
    const std::string& Text(std::size_t index) const {
        static const std::string none;
        return index < Texts.size() ? Texts[index] : none;
    }

  private:
    std::vector<std::string> Texts;
    std::string Segments;
};

// Cells land in the sheet as they come; only the first MaxColumns columns are kept.
class TSheetImport final : public ss::iface::import_sheet {
  public:
    // Sheet is read for fill-downs, while Fill does all the writing and counting.
    TSheetImport(TSheet& sheet, const TStrings& strings)
        : Sheet(sheet), Fill(sheet), Strings(strings) {}

    void set_auto(ss::row_t row, ss::col_t col, std::string_view s) override {
        Put(row, col, std::string(s));
    }
    void set_string(ss::row_t row, ss::col_t col, ss::string_id_t index) override {
        Put(row, col, Strings.Text(index));
    }
    void set_value(ss::row_t row, ss::col_t col, double value) override {
        Put(row, col, NumberText(value));
    }
    void set_bool(ss::row_t row, ss::col_t col, bool value) override {
        Put(row, col, value ? "TRUE" : "FALSE");
    }
    // Seconds are cut to whole ones, so 59.9 becomes 59. The value always counts as having a date.
    void set_date_time(ss::row_t row, ss::col_t col, int year, int month, int day, int hour,
                       int minute, double second) override {
        Put(row, col, DateTimeText(year, month, day, hour, minute, static_cast<int>(second), true));
    }
    void set_format(ss::row_t, ss::col_t, std::size_t) override {}
    void set_format(ss::row_t, ss::col_t, ss::row_t, ss::col_t, std::size_t) override {}
    // Copies the cell at (row, col) into the count rows below it. Columns past MaxColumns would
    // never be stored, so they are skipped.
    void fill_down_cells(ss::row_t row, ss::col_t col, ss::row_t count) override {
        if (row < 0 || col < 0 || static_cast<std::size_t>(col) >= MaxColumns || count <= 0) {
            return;
        }
        // Copied, not referenced, because Put may resize Sheet.Rows, which would leave a reference
        // dangling.
        const std::string text =
            Sheet.Cell(static_cast<std::size_t>(row), static_cast<std::size_t>(col));
        // Stops at MaxRows. An empty source cell makes every Put a no-op.
        for (ss::row_t i = 1; i <= count && row + i < MaxRows; ++i) {
            Put(row + i, col, text);
        }
    }
    ss::range_size_t get_sheet_size() const override { return {MaxRows, 16384}; }

    // Must run once the parser is done, before the sheet is moved out; MoveInto does this.
    void Finish() { Fill.Finish(); }

  private:
    void Put(ss::row_t row, ss::col_t col, std::string text) {
        Fill.Put(row, col, std::move(text));
    }

    TSheet& Sheet;
    TSheetFill Fill;
    const TStrings& Strings;
};

// Cell places in A1 form ("B12"), as .xlsx names them; the reader skips cells without one.
class TA1Resolver final : public ss::iface::import_reference_resolver {
  public:
    // Takes one to three capital letters, then one to seven digits, and nothing else. "B12"
    // becomes column 1 and row 11, both counted from zero. "AA1" gives column 26. Lower case, "$",
    // row 0 and any other form throw.
    ss::src_address_t resolve_address(std::string_view address) override {
        ss::src_address_t at{0, 0, 0};
        std::size_t i = 0;
        ss::col_t column = 0;
        for (; i < address.size() && i < 3 && address[i] >= 'A' && address[i] <= 'Z'; ++i) {
            column = column * 26 + (address[i] - 'A' + 1);
        }
        const std::size_t letters = i;
        ss::row_t row = 0;
        for (; i < address.size() && i - letters < 7 && address[i] >= '0' && address[i] <= '9';
             ++i) {
            row = row * 10 + (address[i] - '0');
        }
        if (letters == 0 || i == letters || i != address.size() || row < 1) {
            throw std::invalid_argument("not a cell address");
        }
        at.row = row - 1;
        at.column = column - 1;
        return at;
    }
    // "A1:C3" resolves each half; text without a colon is a range of that one cell.
    ss::src_range_t resolve_range(std::string_view range) override {
        const std::size_t colon = range.find(':');
        if (colon == std::string_view::npos) {
            const ss::src_address_t one = resolve_address(range);
            return {one, one};
        }
        return {resolve_address(range.substr(0, colon)), resolve_address(range.substr(colon + 1))};
    }
};

// Sheets stay where they are while the reader holds their imports; the workbook takes them
// when the reading is over.
class TFactory final : public ss::iface::import_factory {
  public:
    ss::iface::import_shared_strings* get_shared_strings() override { return &Strings; }
    // The .ods reader takes styles as given (it stops on a null one at the first date
    // style); the library's own style model keeps them, and nothing here reads them back.
    ss::iface::import_styles* get_styles() override { return &StylesImport; }
    ss::iface::import_reference_resolver*
    get_reference_resolver(ss::formula_ref_context_t) override {
        return &Resolver;
    }
    // A sheet is only accepted when its index equals the number already appended, so sheets arrive
    // as 0, 1, 2. Each TSheet sits behind its own unique_ptr, so the reference its TSheetImport
    // keeps survives Sheets growing.
    ss::iface::import_sheet* append_sheet(ss::sheet_t index, std::string_view name) override {
        if (index < 0 || static_cast<std::size_t>(index) != Sheets.size()) {
            return nullptr;
        }
        Sheets.push_back(std::make_unique<TSheet>(TSheet{std::string(name), {}}));
        Imports.push_back(std::make_unique<TSheetImport>(*Sheets.back(), Strings));
        return Imports.back().get();
    }
    // Sheets and Imports share their positions, so the first sheet with this name picks its
    // import.
    ss::iface::import_sheet* get_sheet(std::string_view name) override {
        for (std::size_t i = 0; i < Sheets.size(); ++i) {
            if (Sheets[i]->Name == name) {
                return Imports[i].get();
            }
        }
        return nullptr;
    }
    ss::iface::import_sheet* get_sheet(ss::sheet_t index) override {
        return index >= 0 && static_cast<std::size_t>(index) < Imports.size()
                   ? Imports[static_cast<std::size_t>(index)].get()
                   : nullptr;
    }
    // Nothing to do here: the per-sheet finishing happens in MoveInto.
    void finalize() override {}

    // Every import finishes first (trailing rows dropped, fault set). The imports are then
    // destroyed before their sheets are moved out from under the references they hold. Sheets
    // reach the workbook in the order they were appended.
    void MoveInto(TWorkbook& workbook) {
        for (auto& import : Imports) {
            import->Finish();
        }
        Imports.clear();
        for (auto& sheet : Sheets) {
            workbook.Sheets.push_back(std::move(*sheet));
        }
        Sheets.clear();
    }

  private:
    TStrings Strings;
    ss::styles Styles;
    orcus::string_pool StylePool;
    // Declared after Styles and StylePool, because it is built from both and they must exist
    // first.
    ss::import_styles StylesImport{Styles, StylePool};
    TA1Resolver Resolver;
    std::vector<std::unique_ptr<TSheet>> Sheets;
    std::vector<std::unique_ptr<TSheetImport>> Imports;
};

// .ods only: liborcus's own .xlsx reader misses workbooks laid out as some programs write
// them, and xlsx_reader.cpp reads those.
TOpenResult ReadOds(std::span<const std::uint8_t> bytes) {
    // The zip directory must pass ZipClaimsFit before the parser sees any byte.
    if (!ZipClaimsFit(bytes)) {
        return WorkbookFailure(TWorkbookFault::Damaged,
                               "the package's zip directory is damaged or claims too much");
    }
    TWorkbook workbook;
    workbook.Format = TWorkbookFormat::Ods;
    // The factory lives inside the try, so on an exception the sheets read so far are dropped with
    // it, and the workbook never gets a partial set.
    try {
        TFactory factory;
        // A view over the caller's bytes, so the stream is not copied.
        const std::string_view stream(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        orcus::orcus_ods reader(&factory);
        reader.read_stream(stream);
        factory.MoveInto(workbook);
    } catch (const std::exception& e) {
        // Some of the reader's errors carry no text.
        return WorkbookFailure(TWorkbookFault::Damaged,
                               *e.what() ? e.what() : "the workbook is damaged");
    }
    TOpenResult result;
    result.Workbook = std::move(workbook);
    return result;
}

// The text of one .xls cell; empty for an empty one.
std::string XlsCellText(const FreeXL_CellValue& value) {
    // Whole numbers go through to_string, doubles through NumberText, and text and date types pass
    // FreeXL's text through, with a null pointer read as empty. Any other type is empty, and Put
    // then ignores it.
    switch (value.type) {
    case FREEXL_CELL_INT:
        return std::to_string(value.value.int_value);
    case FREEXL_CELL_DOUBLE:
        return NumberText(value.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME:
        // FreeXL writes dates as "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" and "HH:MM:SS", as the
        // other readers do.
        return value.value.text_value ? value.value.text_value : "";
    default:
        return {};
    }
}

struct TXlsCloser {
    void operator()(const void* handle) const { freexl_close(handle); }
};

TOpenResult ReadXlsFile(const char* path) {
    const void* raw = nullptr;
    if (freexl_open(path, &raw) != FREEXL_OK) {
        // A handle that a failed open left set is still closed.
        if (raw) {
            freexl_close(raw);
        }
        return WorkbookFailure(TWorkbookFault::Damaged, "not a readable .xls workbook");
    }
    // From here on, the handle is closed on every return.
    std::unique_ptr<const void, TXlsCloser> handle(raw);
    unsigned int count = 0;
    if (freexl_get_info(raw, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) {
        return WorkbookFailure(TWorkbookFault::Damaged, "no sheets");
    }
    TWorkbook workbook;
    workbook.Format = TWorkbookFormat::Xls;
    // The sheet limit is 4096, the same value as the decoder's MaxSheets, so the encoded result is
    // not refused for its sheet count.
    for (unsigned short i = 0; i < count && i < 4096; ++i) {
        const char* name = nullptr;
        unsigned int rows = 0;
        unsigned short columns = 0;
        // The dimensions are asked for with no sheet index, so the sheet must be made active
        // first.
        if (freexl_get_worksheet_name(raw, i, &name) != FREEXL_OK ||
            freexl_select_active_worksheet(raw, i) != FREEXL_OK ||
            freexl_worksheet_dimensions(raw, &rows, &columns) != FREEXL_OK) {
            return WorkbookFailure(TWorkbookFault::Damaged, "a sheet cannot be read");
        }
        // fill holds a reference to this sheet, and workbook.Sheets does not grow until the next
        // iteration, after Finish.
        TSheet& sheet = workbook.Sheets.emplace_back();
        sheet.Name = name ? name : "";
        TSheetFill fill(sheet);
        rows = std::min<unsigned int>(rows, MaxRows);
        const unsigned short kept = std::min<unsigned short>(columns, MaxColumns);
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < kept; ++c) {
                FreeXL_CellValue value{};
                // A cell FreeXL fails to read is skipped without being counted.
                if (freexl_get_cell_value(raw, r, c, &value) == FREEXL_OK) {
                    fill.Put(r, c, XlsCellText(value));
                }
            }
        }
        // A sheet empty in its first columns is told apart from an empty one: the first
        // cell further right is enough.
        bool found = !sheet.Rows.empty();
        // Example: a sheet with data only in its twentieth column stores nothing above. This scan
        // finds that cell, and Put counts it as seen and as beyond the columns, so Finish sets
        // BeyondColumns. The scan stops at the first non-empty cell.
        for (unsigned int r = 0; r < rows && !found; ++r) {
            for (unsigned short c = kept; c < columns && !found; ++c) {
                FreeXL_CellValue value{};
                if (freexl_get_cell_value(raw, r, c, &value) == FREEXL_OK) {
                    std::string text = XlsCellText(value);
                    found = !text.empty();
                    fill.Put(r, c, std::move(text));
                }
            }
        }
        fill.Finish();
    }
    TOpenResult result;
    result.Workbook = std::move(workbook);
    return result;
}

} // namespace

TOpenResult ReadWorkbookHere(std::span<const std::uint8_t> bytes, TWorkbookFormat format) {
    // The size limit applies before any format reader runs, whatever the format.
    if (bytes.size() > MaxFileBytes) {
        return WorkbookFailure(TWorkbookFault::TooLarge, "the file is too large");
    }
    switch (format) {
    case TWorkbookFormat::Xlsx:
        return ReadXlsx(bytes);
    case TWorkbookFormat::Ods:
        return ReadOds(bytes);
    case TWorkbookFormat::Xls: {
        // FreeXL reads files only: the bytes go into a file that lives in memory.
        const int fd = ::memfd_create("workbook", MFD_CLOEXEC);
        // Failing to create the memory file is a resource fault, not damage in the workbook.
        if (fd < 0) {
            return WorkbookFailure(TWorkbookFault::NoResources, "no memory file");
        }
        std::size_t written = 0;
        // write may write less than asked, so the loop continues from where it stopped. A zero or
        // negative return closes the file and fails.
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n <= 0) {
                ::close(fd);
                return WorkbookFailure(TWorkbookFault::NoResources, "no memory file");
            }
            written += static_cast<std::size_t>(n);
        }
        // FreeXL opens this /proc path by name, which reaches the memory file through this
        // process's descriptor.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        // The descriptor stays open until FreeXL has finished and ReadXlsFile's handle has been
        // closed.
        TOpenResult result = ReadXlsFile(path.c_str());
        ::close(fd);
        return result;
    }
    // Unknown, like any other value this switch does not name, ends in the NotWorkbook failure
    // below.
    case TWorkbookFormat::Unknown:
        break;
    }
    return WorkbookFailure(TWorkbookFault::NotWorkbook, "not a workbook (.xlsx, .ods or .xls)");
}

} // namespace vexa
