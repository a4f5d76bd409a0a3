/*
 * Wraps a CSimpleIniA document behind the TIniFile read and write calls, and supplies the integer
 * text parser that integer reads use. Reads return the caller's default when a key is absent or
 * its text fails ParseInt32Text. Writes flatten line breaks with OneLine before SetValue. Saving
 * serialises with ToText and hands the text to WriteFileAtomic. Each constructor and LoadFromText
 * set the Unicode and spacing options on the document.
 */
#include "platform/ini_file.h"

#include "platform/file_util.h"

#include <charconv>
#include <limits>

namespace vexa {
namespace {

// The file is written line by line with no quoting: a line break inside a value would end
// it there and let the rest add keys or whole sections (a user name "x\nPortIn=1" would
// move the gateway port). Line breaks become blanks; nothing else is touched.
std::string OneLine(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return line;
}

} // namespace

std::optional<std::int64_t> ParseIntText(std::string_view text) {
    // Only blanks and tabs are skipped, and only in front. A trailing blank ("12 ") leaves an
    // unparsed character, so the end check below rejects it.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // Example: "-$1F" sets negative, then base 16, leaving "1F" with magnitude 31, so the result
    // is -31. "0x" is only looked for when two characters remain, so "0" alone stays decimal.
    if (!text.empty() && text.front() == '$') {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // A sign or prefix with nothing after it ("-", "$", "0x") is not a number.
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    // Parsing into an unsigned type means a second sign such as "--5" is not read as a digit and
    // fails.
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // Magnitudes above the int64 maximum are refused, so the negation below cannot overflow. As a
    // result "-9223372036854775808" is refused too.
    if (error != std::errc() || end != text.data() + text.size() ||
        magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

std::optional<std::int32_t> ParseInt32Text(std::string_view text) {
    const auto value = ParseIntText(text);
    // "3000000000" parses as int64 but lies outside int32, so it counts as not a number.
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

// Files are written "key=value" as they always were, so an operator's diff stays small.
TIniFile::TIniFile() {
    Ini.SetUnicode(true);
    Ini.SetSpaces(false);
}

TIniFile::TIniFile(std::filesystem::path path) : FilePath(std::move(path)) {
    Ini.SetUnicode(true);
    Ini.SetSpaces(false);
    // A missing or unreadable file, or one over ReadTextFile's default cap, leaves IsLoaded false
    // and the document empty, so every read gives its default.
    if (auto text = ReadTextFile(FilePath)) {
        IsLoaded = LoadFromText(*text);
    }
}

bool TIniFile::LoadFromText(std::string_view text) {
    // The options are set again after Reset, as in the constructors, before the new text is
    // parsed. A negative LoadData result counts as failure.
    Ini.Reset();
    Ini.SetUnicode(true);
    Ini.SetSpaces(false);
    IsLoaded = Ini.LoadData(text.data(), text.size()) >= 0;
    return IsLoaded;
}

bool TIniFile::SectionExists(std::string_view section) const {
    return Ini.GetSection(std::string(section).c_str()) != nullptr;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    return Ini.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr) != nullptr;
}

std::vector<std::string> TIniFile::SectionKeys(std::string_view section) const {
    CSimpleIniA::TNamesDepend keys;
    Ini.GetAllKeys(std::string(section).c_str(), keys);
    // Sorting by LoadOrder returns the keys in the order they were read or added, not in the order
    // GetAllKeys yields them.
    keys.sort(CSimpleIniA::Entry::LoadOrder());
    std::vector<std::string> out;
    for (const auto& key : keys) {
        out.emplace_back(key.pItem);
    }
    return out;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
    const char* value =
        Ini.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr);
    return value ? std::string(value) : std::string(defaultValue);
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                                   std::int32_t defaultValue) const {
    const char* value =
        Ini.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr);
    if (!value) {
        return defaultValue;
    }
    // A key that is present but not a number, such as "abc", falls back to the default just like
    // an absent key.
    return ParseInt32Text(value).value_or(defaultValue);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
    // The default is mapped to 1 or 0, so an absent key returns it unchanged. Any non-zero number,
    // "0x10" included, reads as true.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    // Only writes flatten line breaks. A name holding a line break is stored with blanks instead,
    // so later reads must use the flattened name.
    Ini.SetValue(OneLine(section).c_str(), OneLine(key).c_str(), OneLine(value).c_str());
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int64_t value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
    Ini.Delete(std::string(section).c_str(), std::string(key).c_str());
}

std::string TIniFile::ToText() const {
    std::string out;
    Ini.Save(out);
    return out;
}

bool TIniFile::UpdateFile() const {
    return SaveAs(FilePath);
}

bool TIniFile::SaveAs(const std::filesystem::path& path) const {
    // An empty path, as left by the default constructor, returns false without touching the disk.
    return !path.empty() && WriteFileAtomic(path, ToText());
}

} // namespace vexa
