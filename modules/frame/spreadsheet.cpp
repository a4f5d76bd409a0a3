/*
 * Holds lookups on a workbook already held in memory, picks a workbook's format from its first
 * bytes, and carries a read result between processes as a little-endian byte stream.
 * EncodeOpenResult writes the magic, then a status byte, then either a fault with its text or the
 * format followed by every sheet's name, fault and rows of length-prefixed cells. DecodeOpenResult
 * walks the same order through TResultReader. Any bad value, broken limit or leftover byte becomes
 * a Damaged failure there. The sheet-list helpers turn offered sheets into sorted entries, and
 * SheetOfEntry takes the name back out of one.
 */
#include "modules/frame/spreadsheet.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vexa {
namespace {

// Treats the raw bytes as characters and searches them, so a name is found even among binary data
// such as compressed entries.
bool HasText(std::span<const std::uint8_t> bytes, std::string_view text) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    return std::string_view(begin, bytes.size()).find(text) != std::string_view::npos;
}

} // namespace

// The empty string is function-static, so a reference returned for a place outside the sheet stays
// valid. Rows may differ in length, so a short row also yields it for a column past its end.
const std::string& TSheet::Cell(std::size_t row, std::size_t column) const {
    static const std::string none;
    if (row >= Rows.size() || column >= Rows[row].size()) {
        return none;
    }
    return Rows[row][column];
}

// Returns the first sheet with exactly this name. The pointer points into Sheets and is only good
// while that vector is not changed.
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
    // A zip starts with the local header signature 'P','K',3,4. Fewer than four bytes, or any
    // other start that is not OLE2, gives Unknown.
    if (head.size() < 4 || head[0] != 'P' || head[1] != 'K' || head[2] != 3 || head[3] != 4) {
        return TWorkbookFormat::Unknown;
    }
    // An OpenDocument file names its type in its first entry, stored uncompressed.
    if (HasText(head.first(std::min<std::size_t>(head.size(), 256)),
                "application/vnd.oasis.opendocument.spreadsheet")) {
        // The .ods test comes before the .xlsx one. A zip that names neither entry within the
        // bytes given stays Unknown, so the result depends on how much of the file head the caller
        // passes in.
        return TWorkbookFormat::Ods;
    }
    // The entry names of a zip are plain text in its local and central headers.
    if (HasText(head, "xl/workbook.xml") || HasText(head, "[Content_Types].xml")) {
        return TWorkbookFormat::Xlsx;
    }
    return TWorkbookFormat::Unknown;
}

namespace {

// Every encoded result starts with these four bytes, and the decoder refuses input without them.
constexpr char ResultMagic[4] = {'V', 'X', 'W', 'B'};
// The decoder refuses a sheet count above this before it resizes anything.
constexpr std::uint32_t MaxSheets = 4096;

// Writes the lowest byte first: 0x01020304 becomes 04 03 02 01, which U32 reads back.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A 32-bit length, then the raw bytes with no terminator.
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
    // The mirror of PutU32, filling the value from its lowest byte up.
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
        // A length larger than the bytes left is refused, so a forged size never reaches assign.
        if (!U32(size) || size > Left()) {
            return false;
        }
        text.assign(reinterpret_cast<const char*>(Bytes.data() + At), size);
        At += size;
        return true;
    }
    // A count of items that take at least minBytes each.
    bool Count(std::uint32_t& count, std::uint32_t limit, std::size_t minBytes) {
        // With 100 bytes left and minBytes 4, any count above 25 fails. A forged count therefore
        // cannot make the decoder allocate more items than the input could describe.
        return U32(count) && count <= limit && count <= Left() / minBytes;
    }
    // At never passes the span's end, because each read checks Left before it advances.
    std::size_t Left() const { return Bytes.size() - At; }

  private:
    std::span<const std::uint8_t> Bytes;
    std::size_t At = 0;
};

} // namespace

// Turns None into Damaged and an empty text into a default. A failure therefore always has a
// nonzero fault and some text, which is what DecodeOpenResult requires of status 1.
TOpenResult WorkbookFailure(TWorkbookFault fault, std::string error) {
    TOpenResult result;
    result.Fault = fault == TWorkbookFault::None ? TWorkbookFault::Damaged : fault;
    result.Error = error.empty() ? std::string("the workbook cannot be read") : std::move(error);
    return result;
}

std::vector<std::uint8_t> EncodeOpenResult(const TOpenResult& result) {
    std::vector<std::uint8_t> out(std::begin(ResultMagic), std::end(ResultMagic));
    if (!result.Workbook) {
        // The failure is normalized before it is written, so the decoder's checks (fault nonzero,
        // text non-empty) accept what is encoded here.
        const TOpenResult failure = WorkbookFailure(result.Fault, result.Error);
        out.push_back(1);
        out.push_back(static_cast<std::uint8_t>(failure.Fault));
        PutText(out, failure.Error);
        return out;
    }
    const TWorkbook& book = *result.Workbook;
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(book.Format));
    PutU32(out, static_cast<std::uint32_t>(book.Sheets.size()));
    for (const TSheet& sheet : book.Sheets) {
        PutText(out, sheet.Name);
        out.push_back(static_cast<std::uint8_t>(sheet.Fault));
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

// Any departure from EncodeOpenResult's layout returns the same Damaged failure, and a half-built
// workbook is never returned.
TOpenResult DecodeOpenResult(std::span<const std::uint8_t> bytes) {
    TOpenResult result;
    const auto damaged = [] {
        return WorkbookFailure(TWorkbookFault::Damaged, "the reader's answer is damaged");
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
    // A failure must carry a fault from 1 to LastWorkbookFault and a non-empty text, with nothing
    // after it.
    if (status == 1) {
        std::uint8_t fault = 0;
        if (!in.U8(fault) || fault == 0 || fault > static_cast<std::uint8_t>(LastWorkbookFault) ||
            !in.Text(result.Error) || result.Error.empty() || in.Left() != 0) {
            return damaged();
        }
        result.Fault = static_cast<TWorkbookFault>(fault);
        return result;
    }
    std::uint8_t format = 0;
    std::uint32_t sheets = 0;
    // A status other than 0 or 1 is refused. Each sheet takes at least nine bytes: a 4-byte name
    // length, the fault byte and a 4-byte row count.
    if (status != 0 || !in.U8(format) || format > static_cast<std::uint8_t>(TWorkbookFormat::Xls) ||
        !in.Count(sheets, MaxSheets, 9)) {
        return damaged();
    }
    TWorkbook book;
    book.Format = static_cast<TWorkbookFormat>(format);
    // Safe to resize here because Count has already bounded sheets by the bytes left.
    book.Sheets.resize(sheets);
    for (TSheet& sheet : book.Sheets) {
        std::uint8_t fault = 0;
        std::uint32_t rows = 0;
        if (!in.Text(sheet.Name) || !in.U8(fault) ||
            fault > static_cast<std::uint8_t>(TSheetFault::PartUnreadable) ||
            !in.Count(rows, static_cast<std::uint32_t>(MaxSheetRows), 4)) {
            return damaged();
        }
        sheet.Fault = static_cast<TSheetFault>(fault);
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
    // Trailing bytes mean the stream does not match what was encoded, so they are refused too.
    if (in.Left() != 0) {
        return damaged();
    }
    result.Workbook = std::move(book);
    return result;
}

// "Servers" is offered, while "Data_raw" and "Hosts (old)" are not.
bool OfferedSheet(std::string_view name) {
    return name.find('_') == std::string_view::npos && name.find('(') == std::string_view::npos;
}

// A sheet "Hosts" holding 11 rows, with rowsWord " rows", gives "Hosts | 10 rows", because
// DataRows leaves out the title row. Sorting compares whole entries byte by byte.
std::vector<std::string> SheetListEntries(const TWorkbook& workbook, std::string_view rowsWord) {
    std::vector<std::string> entries;
    for (const TSheet& sheet : workbook.Sheets) {
        if (OfferedSheet(sheet.Name)) {
            entries.push_back(sheet.Name + " | " + std::to_string(sheet.DataRows()) +
                              std::string(rowsWord));
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Cutting at the last " | " means "A | B | 10 rows" gives "A | B". Text without " | " makes rfind
// return npos, so the whole entry comes back.
std::string SheetOfEntry(std::string_view entry) {
    // Up to the last " | ": a sheet name may hold one itself.
    return std::string(entry.substr(0, entry.rfind(" | ")));
}

} // namespace vexa
