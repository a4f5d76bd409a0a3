#include "modules/frame/spreadsheet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <freexl.h>
#include <fstream>
#include <memory>
#include <orcus/orcus_ods.hpp>
#include <orcus/orcus_xlsx.hpp>
#include <orcus/spreadsheet/import_interface.hpp>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace vexa {
namespace {

namespace ss = orcus::spreadsheet;

// The largest sheet a workbook format allows; a file that claims more is damaged.
constexpr ss::row_t MaxRows = 1048576;

std::string NumberText(double value) {
    if (!std::isfinite(value)) {
        return {};
    }
    char text[64];
    // Ports and counts come as numbers: "20000", not "20000.0".
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.15g", value);
    }
    return text;
}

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
    std::size_t commit_segments() override {
        const std::size_t index = append(Segments);
        Segments.clear();
        return index;
    }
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
    TSheetImport(TSheet& sheet, const TStrings& strings) : Sheet(sheet), Strings(strings) {}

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
    void set_date_time(ss::row_t row, ss::col_t col, int year, int month, int day, int hour,
                       int minute, double second) override {
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                      minute, static_cast<int>(second));
        Put(row, col, text);
    }
    void set_format(ss::row_t, ss::col_t, std::size_t) override {}
    void set_format(ss::row_t, ss::col_t, ss::row_t, ss::col_t, std::size_t) override {}
    void fill_down_cells(ss::row_t row, ss::col_t col, ss::row_t count) override {
        if (row < 0 || col < 0 || static_cast<std::size_t>(col) >= MaxColumns || count <= 0) {
            return;
        }
        const std::string text =
            Sheet.Cell(static_cast<std::size_t>(row), static_cast<std::size_t>(col));
        for (ss::row_t i = 1; i <= count && row + i < MaxRows; ++i) {
            Put(row + i, col, text);
        }
    }
    ss::range_size_t get_sheet_size() const override { return {MaxRows, 16384}; }

  private:
    void Put(ss::row_t row, ss::col_t col, std::string text) {
        if (row < 0 || row >= MaxRows || col < 0 || static_cast<std::size_t>(col) >= MaxColumns ||
            text.empty()) {
            return;
        }
        auto& rows = Sheet.Rows;
        if (rows.size() <= static_cast<std::size_t>(row)) {
            rows.resize(static_cast<std::size_t>(row) + 1);
        }
        auto& cells = rows[static_cast<std::size_t>(row)];
        if (cells.size() <= static_cast<std::size_t>(col)) {
            cells.resize(static_cast<std::size_t>(col) + 1);
        }
        cells[static_cast<std::size_t>(col)] = std::move(text);
    }

    TSheet& Sheet;
    const TStrings& Strings;
};

// Cell places in A1 form ("B12"), as .xlsx names them; the reader skips cells without one.
class TA1Resolver final : public ss::iface::import_reference_resolver {
  public:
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
    ss::iface::import_reference_resolver*
    get_reference_resolver(ss::formula_ref_context_t) override {
        return &Resolver;
    }
    ss::iface::import_sheet* append_sheet(ss::sheet_t index, std::string_view name) override {
        if (index < 0 || static_cast<std::size_t>(index) != Sheets.size()) {
            return nullptr;
        }
        Sheets.push_back(std::make_unique<TSheet>(TSheet{std::string(name), {}}));
        Imports.push_back(std::make_unique<TSheetImport>(*Sheets.back(), Strings));
        return Imports.back().get();
    }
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
    void finalize() override {}

    void MoveInto(TWorkbook& workbook) {
        Imports.clear();
        for (auto& sheet : Sheets) {
            workbook.Sheets.push_back(std::move(*sheet));
        }
        Sheets.clear();
    }

  private:
    TStrings Strings;
    TA1Resolver Resolver;
    std::vector<std::unique_ptr<TSheet>> Sheets;
    std::vector<std::unique_ptr<TSheetImport>> Imports;
};

void TrimTrailingEmptyRows(TWorkbook& workbook) {
    for (TSheet& sheet : workbook.Sheets) {
        while (!sheet.Rows.empty() &&
               std::all_of(sheet.Rows.back().begin(), sheet.Rows.back().end(),
                           [](const std::string& cell) { return cell.empty(); })) {
            sheet.Rows.pop_back();
        }
    }
}

TOpenResult ReadWithOrcus(std::span<const std::uint8_t> bytes, TWorkbookFormat format) {
    TOpenResult result;
    TWorkbook workbook;
    workbook.Format = format;
    try {
        TFactory factory;
        const std::string_view stream(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (format == TWorkbookFormat::Xlsx) {
            orcus::orcus_xlsx reader(&factory);
            reader.read_stream(stream);
        } else {
            orcus::orcus_ods reader(&factory);
            reader.read_stream(stream);
        }
        factory.MoveInto(workbook);
    } catch (const std::exception& e) {
        // Some of the reader's errors carry no text.
        result.Error = *e.what() ? e.what() : "the workbook is damaged";
        return result;
    }
    TrimTrailingEmptyRows(workbook);
    result.Workbook = std::move(workbook);
    return result;
}

struct TXlsCloser {
    void operator()(const void* handle) const { freexl_close(handle); }
};

TOpenResult ReadXlsFile(const char* path) {
    TOpenResult result;
    const void* raw = nullptr;
    if (freexl_open(path, &raw) != FREEXL_OK) {
        if (raw) {
            freexl_close(raw);
        }
        result.Error = "not a readable .xls workbook";
        return result;
    }
    std::unique_ptr<const void, TXlsCloser> handle(raw);
    unsigned int count = 0;
    if (freexl_get_info(raw, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) {
        result.Error = "no sheets";
        return result;
    }
    TWorkbook workbook;
    workbook.Format = TWorkbookFormat::Xls;
    for (unsigned short i = 0; i < count && i < 4096; ++i) {
        const char* name = nullptr;
        if (freexl_get_worksheet_name(raw, i, &name) != FREEXL_OK ||
            freexl_select_active_worksheet(raw, i) != FREEXL_OK) {
            result.Error = "a sheet cannot be read";
            return result;
        }
        TSheet sheet;
        sheet.Name = name ? name : "";
        unsigned int rows = 0;
        unsigned short columns = 0;
        if (freexl_worksheet_dimensions(raw, &rows, &columns) != FREEXL_OK) {
            result.Error = "a sheet cannot be read";
            return result;
        }
        rows = std::min<unsigned int>(rows, MaxRows);
        const unsigned short kept = std::min<unsigned short>(columns, MaxColumns);
        sheet.Rows.resize(rows);
        for (unsigned int r = 0; r < rows; ++r) {
            auto& cells = sheet.Rows[r];
            for (unsigned short c = 0; c < kept; ++c) {
                FreeXL_CellValue value{};
                if (freexl_get_cell_value(raw, r, c, &value) != FREEXL_OK) {
                    continue;
                }
                std::string text;
                switch (value.type) {
                case FREEXL_CELL_INT:
                    text = std::to_string(value.value.int_value);
                    break;
                case FREEXL_CELL_DOUBLE:
                    text = NumberText(value.value.double_value);
                    break;
                case FREEXL_CELL_TEXT:
                case FREEXL_CELL_SST_TEXT:
                case FREEXL_CELL_DATE:
                case FREEXL_CELL_DATETIME:
                case FREEXL_CELL_TIME:
                    text = value.value.text_value ? value.value.text_value : "";
                    break;
                default:
                    break;
                }
                if (!text.empty()) {
                    cells.resize(static_cast<std::size_t>(c) + 1);
                    cells[c] = std::move(text);
                }
            }
        }
        workbook.Sheets.push_back(std::move(sheet));
    }
    TrimTrailingEmptyRows(workbook);
    result.Workbook = std::move(workbook);
    return result;
}

bool HasText(std::span<const std::uint8_t> bytes, std::string_view text) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    return std::string_view(begin, bytes.size()).find(text) != std::string_view::npos;
}

} // namespace

const std::string& TSheet::Cell(std::size_t row, std::size_t column) const {
    static const std::string none;
    if (row >= Rows.size() || column >= Rows[row].size()) {
        return none;
    }
    return Rows[row][column];
}

const TSheet* TWorkbook::Find(std::string_view name) const {
    for (const TSheet& sheet : Sheets) {
        if (sheet.Name == name) {
            return &sheet;
        }
    }
    return nullptr;
}

TWorkbookFormat DetectWorkbookFormat(std::span<const std::uint8_t> head) {
    static constexpr std::uint8_t Ole2[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (head.size() >= sizeof Ole2 && std::memcmp(head.data(), Ole2, sizeof Ole2) == 0) {
        return TWorkbookFormat::Xls;
    }
    if (head.size() < 4 || head[0] != 'P' || head[1] != 'K' || head[2] != 3 || head[3] != 4) {
        return TWorkbookFormat::Unknown;
    }
    // An OpenDocument file names its type in its first entry, stored uncompressed.
    if (HasText(head.first(std::min<std::size_t>(head.size(), 256)),
                "application/vnd.oasis.opendocument.spreadsheet")) {
        return TWorkbookFormat::Ods;
    }
    // The entry names of a zip are plain text in its local and central headers.
    if (HasText(head, "xl/workbook.xml") || HasText(head, "[Content_Types].xml")) {
        return TWorkbookFormat::Xlsx;
    }
    return TWorkbookFormat::Unknown;
}

TOpenResult ReadWorkbookHere(std::span<const std::uint8_t> bytes, TWorkbookFormat format) {
    TOpenResult result;
    if (bytes.size() > MaxFileBytes) {
        result.Error = "the file is too large";
        return result;
    }
    switch (format) {
    case TWorkbookFormat::Xlsx:
    case TWorkbookFormat::Ods:
        return ReadWithOrcus(bytes, format);
    case TWorkbookFormat::Xls: {
        // FreeXL reads files only: the bytes go into a file that lives in memory.
        const int fd = ::memfd_create("workbook", MFD_CLOEXEC);
        if (fd < 0) {
            result.Error = "no memory file";
            return result;
        }
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n <= 0) {
                ::close(fd);
                result.Error = "no memory file";
                return result;
            }
            written += static_cast<std::size_t>(n);
        }
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        result = ReadXlsFile(path.c_str());
        ::close(fd);
        return result;
    }
    case TWorkbookFormat::Unknown:
        break;
    }
    result.Error = "not a workbook (.xlsx, .ods or .xls)";
    return result;
}

namespace {

constexpr char ResultMagic[4] = {'V', 'X', 'W', 'B'};
constexpr std::uint32_t MaxSheets = 4096;

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void PutText(std::vector<std::uint8_t>& out, const std::string& text) {
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Reads outside bytes; every read checks what is left, and a count is believed only as far
// as the bytes left could hold it.
class TResultReader {
  public:
    explicit TResultReader(std::span<const std::uint8_t> bytes) : Bytes(bytes) {}
    bool U8(std::uint8_t& value) {
        if (Left() < 1) {
            return false;
        }
        value = Bytes[At++];
        return true;
    }
    bool U32(std::uint32_t& value) {
        if (Left() < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(Bytes[At++]) << (8 * i);
        }
        return true;
    }
    bool Text(std::string& text) {
        std::uint32_t size = 0;
        if (!U32(size) || size > Left()) {
            return false;
        }
        text.assign(reinterpret_cast<const char*>(Bytes.data() + At), size);
        At += size;
        return true;
    }
    // A count of items that take at least minBytes each.
    bool Count(std::uint32_t& count, std::uint32_t limit, std::size_t minBytes) {
        return U32(count) && count <= limit && count <= Left() / minBytes;
    }
    std::size_t Left() const { return Bytes.size() - At; }

  private:
    std::span<const std::uint8_t> Bytes;
    std::size_t At = 0;
};

} // namespace

std::vector<std::uint8_t> EncodeOpenResult(const TOpenResult& result) {
    std::vector<std::uint8_t> out(std::begin(ResultMagic), std::end(ResultMagic));
    if (!result.Workbook) {
        out.push_back(1);
        PutText(out,
                result.Error.empty() ? std::string("the workbook cannot be read") : result.Error);
        return out;
    }
    const TWorkbook& book = *result.Workbook;
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(book.Format));
    PutU32(out, static_cast<std::uint32_t>(book.Sheets.size()));
    for (const TSheet& sheet : book.Sheets) {
        PutText(out, sheet.Name);
        PutU32(out, static_cast<std::uint32_t>(sheet.Rows.size()));
        for (const auto& row : sheet.Rows) {
            PutU32(out, static_cast<std::uint32_t>(row.size()));
            for (const std::string& cell : row) {
                PutText(out, cell);
            }
        }
    }
    return out;
}

TOpenResult DecodeOpenResult(std::span<const std::uint8_t> bytes) {
    TOpenResult result;
    const auto damaged = [&result] {
        result.Workbook.reset();
        result.Error = "the reader's answer is damaged";
        return result;
    };
    if (bytes.size() < sizeof ResultMagic ||
        std::memcmp(bytes.data(), ResultMagic, sizeof ResultMagic) != 0) {
        return damaged();
    }
    TResultReader in(bytes.subspan(sizeof ResultMagic));
    std::uint8_t status = 0;
    if (!in.U8(status)) {
        return damaged();
    }
    if (status == 1) {
        if (!in.Text(result.Error) || result.Error.empty() || in.Left() != 0) {
            return damaged();
        }
        return result;
    }
    std::uint8_t format = 0;
    std::uint32_t sheets = 0;
    if (status != 0 || !in.U8(format) || format > static_cast<std::uint8_t>(TWorkbookFormat::Xls) ||
        !in.Count(sheets, MaxSheets, 8)) {
        return damaged();
    }
    TWorkbook book;
    book.Format = static_cast<TWorkbookFormat>(format);
    book.Sheets.resize(sheets);
    for (TSheet& sheet : book.Sheets) {
        std::uint32_t rows = 0;
        if (!in.Text(sheet.Name) || !in.Count(rows, static_cast<std::uint32_t>(MaxRows), 4)) {
            return damaged();
        }
        sheet.Rows.resize(rows);
        for (auto& row : sheet.Rows) {
            std::uint32_t cells = 0;
            if (!in.Count(cells, static_cast<std::uint32_t>(MaxColumns), 4)) {
                return damaged();
            }
            row.resize(cells);
            for (std::string& cell : row) {
                if (!in.Text(cell)) {
                    return damaged();
                }
            }
        }
    }
    if (in.Left() != 0) {
        return damaged();
    }
    result.Workbook = std::move(book);
    return result;
}

bool OfferedSheet(std::string_view name) {
    return name.find('_') == std::string_view::npos && name.find('(') == std::string_view::npos;
}

std::vector<std::string> SheetListEntries(const TWorkbook& workbook) {
    std::vector<std::string> entries;
    for (const TSheet& sheet : workbook.Sheets) {
        if (OfferedSheet(sheet.Name)) {
            entries.push_back(sheet.Name + " | " + std::to_string(sheet.DataRows()) + " строк");
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string SheetOfEntry(std::string_view entry) {
    // Up to the last " | ": a sheet name may hold one itself.
    return std::string(entry.substr(0, entry.rfind(" | ")));
}

} // namespace vexa
