// The .xlsx reader of the reader process. Programs lay a workbook package out in more than
// one way (relationship targets relative to their part or absolute from the package root,
// strings shared or inline, dates as numbers with a date style), and every one of them must
// read alike. The package's zip and XML are parsed by liborcus's zip and SAX parsers; what
// the parts mean is read here. It never throws past ReadXlsx.
#include "modules/frame/xlsx_reader.h"

#include "modules/frame/workbook_cells.h"
#include "modules/frame/zip_directory.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <map>
#include <optional>
#include <orcus/sax_parser.hpp>
#include <orcus/zip_archive.hpp>
#include <orcus/zip_archive_stream.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {
namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

struct TXmlAttribute {
    std::string Prefix; // the namespace alias as written ("r" in r:id)
    std::string Name;
    std::string Value;
};
using TXmlAttributes = std::vector<TXmlAttribute>;

// The value of the attribute with this local name; with prefixed, only one that has a
// namespace alias (r:id, not id).
std::string_view AttributeOf(const TXmlAttributes& attributes, std::string_view name,
                             bool prefixed = false) {
    for (const TXmlAttribute& attribute : attributes) {
        if (attribute.Name == name && (!prefixed || !attribute.Prefix.empty())) {
            return attribute.Value;
        }
    }
    return {};
}

// What a part's reader hears of its XML: elements by their local names (writers differ in
// namespace prefixes), attributes with them, and text.
class TXmlEvents {
  public:
    virtual ~TXmlEvents() = default;
    virtual void Start(std::string_view name, const TXmlAttributes& attributes) = 0;
    virtual void End(std::string_view name) = 0;
    virtual void Text(std::string_view) {}
};

// orcus calls attribute() for each attribute before start_element() of its element.
class TSaxAdapter {
  public:
    explicit TSaxAdapter(TXmlEvents& events) : Events(events) {}
    void doctype(const orcus::sax::doctype_declaration&) {}
    void start_declaration(std::string_view) {}
    void end_declaration(std::string_view) { Pending.clear(); }
    void start_element(const orcus::sax::parser_element& element) {
        Events.Start(element.name, Pending);
        Pending.clear();
    }
    void end_element(const orcus::sax::parser_element& element) { Events.End(element.name); }
    void characters(std::string_view text, bool) { Events.Text(text); }
    void attribute(const orcus::sax::parser_attribute& attribute) {
        Pending.push_back(
            {std::string(attribute.ns), std::string(attribute.name), std::string(attribute.value)});
    }

  private:
    TXmlEvents& Events;
    TXmlAttributes Pending;
};

// Throws on malformed XML. liborcus's parser peeks at the character after the last one when
// a part ends inside a tag (a declaration's or an element's attributes): the part gets a
// few NUL bytes past its end, which the parser is not told of, so that the peek reads one
// of them and fails the parse instead of reading outside the buffer.
void ParseXml(std::vector<unsigned char>& xml, TXmlEvents& events) {
    constexpr std::size_t Padding = 16;
    const std::size_t size = xml.size();
    xml.resize(size + Padding, 0);
    TSaxAdapter adapter(events);
    orcus::sax_parser<TSaxAdapter> parser(reinterpret_cast<const char*>(xml.data()), size, adapter);
    parser.parse();
}

// The zip with its part names found in any letter case, as the package format names them.
class TPackage {
  public:
    explicit TPackage(std::span<const std::uint8_t> bytes)
        : Size(bytes.size()), Stream(bytes.data(), bytes.size()), Zip(&Stream) {
        auto sizes = ZipEntrySizes(bytes);
        if (!sizes) {
            throw std::runtime_error("not a zip package, or its directory is damaged");
        }
        Sizes = std::move(*sizes);
        Zip.load();
        for (std::size_t i = 0; i < Zip.get_file_entry_count(); ++i) {
            const std::string name(Zip.get_file_entry_name(i));
            Names.emplace(Lower(name), name);
        }
    }
    // False when there is no such part, it claims more than a part may hold, or it cannot
    // be unpacked.
    bool Read(std::string_view part, std::vector<unsigned char>& bytes) const {
        const auto found = Names.find(Lower(part));
        if (found == Names.end()) {
            return false;
        }
        const auto sizes = Sizes.find(found->second);
        if (sizes == Sizes.end() || sizes->second.Compressed > Size ||
            sizes->second.Unpacked > MaxPartBytes) {
            return false;
        }
        try {
            return Zip.read_file_entry(found->second, bytes);
        } catch (const std::exception&) {
            return false;
        }
    }

  private:
    std::size_t Size;
    orcus::zip_archive_stream_blob Stream;
    orcus::zip_archive Zip;
    std::map<std::string, std::string> Names;
    std::map<std::string, TEntrySizes> Sizes;
};

// The folder of a part, with its trailing "/" ("xl/" for "xl/workbook.xml").
std::string FolderOf(std::string_view part) {
    const std::size_t slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship's target as a part name: from the package root when it begins with "/",
// else from the folder of the part that names it; "." and ".." resolved, "\" read as "/".
std::string ResolveTarget(std::string_view folder, std::string_view target) {
    std::string path = !target.empty() && (target[0] == '/' || target[0] == '\\')
                           ? std::string(target.substr(1))
                           : std::string(folder) + std::string(target);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<std::string> segments;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string segment = path.substr(at, slash - at);
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        at = slash + 1;
    }
    std::string resolved;
    for (const std::string& segment : segments) {
        if (!resolved.empty()) {
            resolved += '/';
        }
        resolved += segment;
    }
    return resolved;
}

struct TRelationship {
    std::string Type;
    std::string Part; // resolved
};

class TRelationships final : public TXmlEvents {
  public:
    explicit TRelationships(std::string folder) : Folder(std::move(folder)) {}
    void Start(std::string_view name, const TXmlAttributes& attributes) override {
        if (name != "Relationship" || Lower(AttributeOf(attributes, "TargetMode")) == "external") {
            return;
        }
        ById[std::string(AttributeOf(attributes, "Id"))] = {
            std::string(AttributeOf(attributes, "Type")),
            ResolveTarget(Folder, AttributeOf(attributes, "Target"))};
    }
    void End(std::string_view) override {}

    // The part of the first relationship whose type ends with typeTail ("/styles").
    std::string PartOfType(std::string_view typeTail) const {
        for (const auto& [id, relationship] : ById) {
            if (EndsWith(relationship.Type, typeTail)) {
                return relationship.Part;
            }
        }
        return {};
    }

    std::string Folder;
    std::map<std::string, TRelationship, std::less<>> ById;
};

// The relationships a part names, from "<folder>/_rels/<name>.rels"; none when absent or
// damaged (the caller then falls back to the usual names).
TRelationships RelationshipsOf(const TPackage& package, std::string_view part) {
    const std::string folder = FolderOf(part);
    TRelationships relationships(folder);
    std::vector<unsigned char> xml;
    if (package.Read(folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels", xml)) {
        try {
            ParseXml(xml, relationships);
        } catch (const std::exception&) {
            relationships.ById.clear();
        }
    }
    return relationships;
}

struct TSheetEntry {
    std::string Name;
    std::string RelationshipId;
};

class TWorkbookPart final : public TXmlEvents {
  public:
    void Start(std::string_view name, const TXmlAttributes& attributes) override {
        if (name == "sheet") {
            Sheets.push_back({std::string(AttributeOf(attributes, "name")),
                              std::string(AttributeOf(attributes, "id", true))});
        } else if (name == "workbookPr") {
            const std::string_view base = AttributeOf(attributes, "date1904");
            Date1904 = base == "1" || Lower(base) == "true";
        }
    }
    void End(std::string_view) override {}

    std::vector<TSheetEntry> Sheets;
    bool Date1904 = false;
};

// Texts of <si> items: their <t> texts joined, phonetic runs (<rPh>) left out. The same
// rule reads an inline string's <is>.
class TRichText {
  public:
    void Start(std::string_view name) {
        if (name == "rPh") {
            ++Phonetic;
        } else if (name == "t" && Phonetic == 0) {
            InText = true;
        }
    }
    void End(std::string_view name) {
        if (name == "rPh" && Phonetic > 0) {
            --Phonetic;
        } else if (name == "t") {
            InText = false;
        }
    }
    void Text(std::string_view text) {
        if (InText) {
            Collected += text;
        }
    }
    std::string Take() {
        std::string text = std::move(Collected);
        Collected.clear();
        Phonetic = 0;
        InText = false;
        return text;
    }

  private:
    std::string Collected;
    int Phonetic = 0;
    bool InText = false;
};

class TSharedStrings final : public TXmlEvents {
  public:
    void Start(std::string_view name, const TXmlAttributes&) override {
        if (name == "si") {
            Item.Take();
        } else {
            Item.Start(name);
        }
    }
    void End(std::string_view name) override {
        if (name == "si") {
            Texts.push_back(Item.Take());
        } else {
            Item.End(name);
        }
    }
    void Text(std::string_view text) override { Item.Text(text); }

    std::vector<std::string> Texts;

  private:
    TRichText Item;
};

int IntegerOf(std::string_view text, int fallback = -1) {
    int value = fallback;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : fallback;
}

// Which cell styles (<cellXfs> entries, by index) show numbers as dates.
class TStyles final : public TXmlEvents {
  public:
    void Start(std::string_view name, const TXmlAttributes& attributes) override {
        if (name == "numFmt") {
            Codes[IntegerOf(AttributeOf(attributes, "numFmtId"))] =
                std::string(AttributeOf(attributes, "formatCode"));
        } else if (name == "cellXfs") {
            InCellStyles = true;
        } else if (name == "xf" && InCellStyles) {
            FormatIds.push_back(IntegerOf(AttributeOf(attributes, "numFmtId"), 0));
        }
    }
    void End(std::string_view name) override {
        if (name == "cellXfs") {
            InCellStyles = false;
        }
    }

    std::vector<bool> DateStyles() const {
        std::vector<bool> dates;
        dates.reserve(FormatIds.size());
        for (const int id : FormatIds) {
            const auto code = Codes.find(id);
            dates.push_back(IsDateFormat(id, code == Codes.end() ? "" : code->second));
        }
        return dates;
    }

  private:
    std::map<int, std::string> Codes;
    std::vector<int> FormatIds;
    bool InCellStyles = false;
};

// A cell place in A1 form ("B12") as 0-based row and column; false when it is not one.
bool CellPlace(std::string_view place, std::int64_t& row, std::int64_t& column) {
    std::size_t i = 0;
    std::int64_t letters = 0;
    for (; i < place.size() && i < 3 && std::isalpha(static_cast<unsigned char>(place[i])); ++i) {
        letters = letters * 26 + (std::toupper(static_cast<unsigned char>(place[i])) - 'A' + 1);
    }
    const std::size_t digitsAt = i;
    std::int64_t number = 0;
    for (;
         i < place.size() && i - digitsAt < 8 && std::isdigit(static_cast<unsigned char>(place[i]));
         ++i) {
        number = number * 10 + (place[i] - '0');
    }
    if (digitsAt == 0 || i == digitsAt || i != place.size() || number < 1) {
        return false;
    }
    row = number - 1;
    column = letters - 1;
    return true;
}

// One worksheet part. Rows and cells without their place follow the one before.
class TWorksheet final : public TXmlEvents {
  public:
    TWorksheet(TSheetFill& fill, const std::vector<std::string>& strings,
               const std::vector<bool>& dateStyles, bool date1904)
        : Fill(fill), Strings(strings), DateStyles(dateStyles), Date1904(date1904) {}

    void Start(std::string_view name, const TXmlAttributes& attributes) override {
        if (name == "row") {
            const int number = IntegerOf(AttributeOf(attributes, "r"));
            Row = number >= 1 ? number - 1 : Row + 1;
            Column = -1;
        } else if (name == "c") {
            std::int64_t row = 0;
            std::int64_t column = 0;
            if (CellPlace(AttributeOf(attributes, "r"), row, column)) {
                Row = row;
                Column = column;
            } else {
                Column += 1;
            }
            Type = std::string(AttributeOf(attributes, "t"));
            Style = IntegerOf(AttributeOf(attributes, "s"), 0);
            Value.clear();
            Inline.Take();
            InCell = true;
        } else if (InCell && name == "v") {
            InValue = true;
        } else if (InCell && name == "is") {
            InInline = true;
        } else if (InInline) {
            Inline.Start(name);
        }
    }

    void End(std::string_view name) override {
        if (name == "c" && InCell) {
            InCell = false;
            PutCell();
        } else if (name == "v") {
            InValue = false;
        } else if (name == "is") {
            InInline = false;
        } else if (InInline) {
            Inline.End(name);
        }
    }

    void Text(std::string_view text) override {
        if (InValue) {
            Value += text;
        } else if (InInline) {
            Inline.Text(text);
        }
    }

  private:
    void PutCell() {
        if (Type == "inlineStr") {
            Fill.Put(Row, Column, Inline.Take());
            return;
        }
        if (Value.empty()) {
            return; // a styled cell that holds nothing
        }
        if (Type == "s") {
            const int index = IntegerOf(Value);
            if (index < 0 || static_cast<std::size_t>(index) >= Strings.size()) {
                Fill.Unreadable();
                return;
            }
            Fill.Put(Row, Column, Strings[static_cast<std::size_t>(index)]);
        } else if (Type == "str" || Type == "e") {
            Fill.Put(Row, Column, Value);
        } else if (Type == "b") {
            Fill.Put(Row, Column, Value == "1" || Lower(Value) == "true" ? "TRUE" : "FALSE");
        } else if (Type == "d") {
            // An ISO 8601 date, as a few writers store it: "2024-03-05T12:30:15".
            std::string text = Value.substr(0, 19);
            std::replace(text.begin(), text.end(), 'T', ' ');
            if (EndsWith(text, " 00:00:00")) {
                text.resize(10);
            }
            Fill.Put(Row, Column, text);
        } else if (Type.empty() || Type == "n") {
            double number = 0;
            const auto [end, error] =
                std::from_chars(Value.data(), Value.data() + Value.size(), number);
            if (error != std::errc() || end != Value.data() + Value.size()) {
                Fill.Unreadable();
                return;
            }
            const bool date = Style >= 0 && static_cast<std::size_t>(Style) < DateStyles.size() &&
                              DateStyles[static_cast<std::size_t>(Style)];
            Fill.Put(Row, Column,
                     date ? DateText(Date1904 ? number + 1462 : number) : NumberText(number));
        } else {
            Fill.Unreadable();
        }
    }

    TSheetFill& Fill;
    const std::vector<std::string>& Strings;
    const std::vector<bool>& DateStyles;
    const bool Date1904;
    std::int64_t Row = -1;
    std::int64_t Column = -1;
    std::string Type;
    int Style = 0;
    std::string Value;
    TRichText Inline;
    bool InCell = false;
    bool InValue = false;
    bool InInline = false;
};

// A part read whole into events; false when it is missing or malformed.
bool ReadPart(const TPackage& package, const std::string& part, TXmlEvents& events) {
    std::vector<unsigned char> xml;
    if (part.empty() || !package.Read(part, xml)) {
        return false;
    }
    try {
        ParseXml(xml, events);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace

TOpenResult ReadXlsx(std::span<const std::uint8_t> bytes) {
    try {
        const TPackage package(bytes);
        std::string workbookPart = RelationshipsOf(package, "").PartOfType("/officeDocument");
        if (workbookPart.empty()) {
            workbookPart = "xl/workbook.xml";
        }
        TWorkbookPart workbookXml;
        if (!ReadPart(package, workbookPart, workbookXml)) {
            return WorkbookFailure(TWorkbookFault::Damaged,
                                   "the workbook part " + workbookPart + " cannot be read");
        }
        const TRelationships parts = RelationshipsOf(package, workbookPart);
        TSharedStrings strings;
        // A workbook without shared strings is usual (inline strings, numbers only).
        ReadPart(package, parts.PartOfType("/sharedStrings"), strings);
        TStyles styles;
        ReadPart(package, parts.PartOfType("/styles"), styles);
        const std::vector<bool> dateStyles = styles.DateStyles();

        TWorkbook workbook;
        workbook.Format = TWorkbookFormat::Xlsx;
        for (const TSheetEntry& entry : workbookXml.Sheets) {
            if (workbook.Sheets.size() >= 4096) {
                break;
            }
            TSheet& sheet = workbook.Sheets.emplace_back();
            sheet.Name = entry.Name;
            const auto found = parts.ById.find(entry.RelationshipId);
            TSheetFill fill(sheet);
            TWorksheet worksheet(fill, strings.Texts, dateStyles, workbookXml.Date1904);
            if (found == parts.ById.end() || !ReadPart(package, found->second.Part, worksheet)) {
                // What was read before the damage is not offered as the sheet.
                sheet.Rows.clear();
                sheet.Fault = TSheetFault::PartUnreadable;
            }
            fill.Finish();
        }
        TOpenResult result;
        result.Workbook = std::move(workbook);
        return result;
    } catch (const std::exception& e) {
        return WorkbookFailure(TWorkbookFault::Damaged,
                               *e.what() ? e.what() : "the workbook package is damaged");
    }
}

} // namespace vexa
