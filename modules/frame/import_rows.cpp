/*
 * Turns the rows of a sheet into the lines of the configuration and notes imports, and reads
 * single fields: trimmed text, whole numbers, hexadecimal gateway numbers and port texts.
 * PortMarkersOf takes the markers from the module's messages; ReadPortLines keeps the rows whose
 * second cell holds the taken marker and splits each port text with SplitPortText. Both line
 * readers skip sheet row 0, the column titles.
 */
#include "modules/frame/import_rows.h"

#include <charconv>

namespace vexa {
namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    // With an empty pattern find would match at every position and the loop would never end.
    if (from.empty()) {
        return;
    }
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Stepping past the inserted text keeps it from being matched again, so replacing ":" with
        // "::" still ends.
        at += to.size();
    }
}

// The first count characters (not bytes) of UTF-8 text.
std::string FirstCharacters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        // UTF-8 continuation bytes have the form 10xxxxxx, so each other byte starts a character;
        // for "añb" and count 2, end stops after the two bytes of "ñ", at 3.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
    }
    return std::string(text.substr(0, end));
}

} // namespace

std::string TrimText(std::string_view text) {
    // Every byte up to the space counts as blank; the bytes of multi-byte UTF-8 characters are
    // 0x80 and above, so they are never cut.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

int FieldNumber(std::string_view text) {
    const std::string trimmed = TrimText(text);
    int value = 0;
    const auto [end, error] =
        std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // " 12 " gives 12; "12a", an empty text and values outside int give 0, as from_chars then
    // fails or stops before the end.
    return error == std::errc() && end == trimmed.data() + trimmed.size() ? value : 0;
}

TPortMarkers PortMarkersOf(const TModuleTexts& texts) {
    return {texts.Message(2), texts.Message(3), texts.Message(4)};
}

std::pair<std::string, std::string> SplitPortText(std::string_view text,
                                                  const TPortMarkers& markers) {
    std::string t(text);
    // The separator becomes ":" before blanks go, so a separator holding spaces is still found:
    // with separator " / " and removed "*", "5000 / 60012*" becomes "5000:60012" and splits into
    // "5000" and "60012".
    ReplaceAll(t, markers.Separator, ":");
    ReplaceAll(t, markers.Removed, "");
    ReplaceAll(t, " ", "");
    const std::size_t colon = t.find(':');
    if (colon == std::string::npos) {
        return {t, ""};
    }
    return {t.substr(0, colon), FirstCharacters(std::string_view(t).substr(colon + 1), 5)};
}

std::vector<TPortLine> ReadPortLines(const TSheet& sheet, const TPortMarkers& markers) {
    std::vector<TPortLine> lines;
    if (markers.Taken.empty()) {
        return lines;
    }
    for (std::size_t row = 1; row < sheet.Rows.size(); ++row) {
        const std::string& portText = sheet.Cell(row, 1);
        if (portText.find(markers.Taken) == std::string::npos) {
            continue;
        }
        auto [server, channel] = SplitPortText(portText, markers);
        // Number counts taken rows, not sheet rows, so the lines run 1, 2, 3 without gaps.
        lines.push_back({static_cast<int>(lines.size()) + 1, TrimText(sheet.Cell(row, 0)),
                         std::move(server), std::move(channel)});
    }
    return lines;
}

std::string CheckResultText(int code, const TModuleTexts& texts) {
    if (code == 0) {
        return "OK";
    }
    // Code 3 gives message 14; codes such as 6 or -1 give 17.
    return texts.Message(code >= 1 && code <= 5 ? 11 + code : 17);
}

std::vector<TNotesLine> ReadNotesLines(const TSheet& sheet, std::string_view skipMarker) {
    std::vector<TNotesLine> lines;
    for (std::size_t row = 1; row < sheet.Rows.size(); ++row) {
        const std::string& gate = sheet.Cell(row, 1);
        if (!skipMarker.empty() && gate.find(skipMarker) != std::string::npos) {
            continue;
        }
        TNotesLine line;
        for (std::size_t column = 0; column < line.size(); ++column) {
            line[column] = TrimText(sheet.Cell(row, column));
        }
        lines.push_back(std::move(line));
    }
    if (lines.empty()) {
        lines.push_back(TNotesLine{"1", "", "", "", ""});
    }
    return lines;
}

std::int64_t GatewayNumberOf(std::string_view text) {
    const std::string trimmed = TrimText(text);
    std::uint64_t value = 0;
    // More than 16 hexadecimal digits cannot fit 64 bits, so such texts are refused before
    // parsing.
    if (trimmed.empty() || trimmed.size() > 16) {
        return 0;
    }
    const auto [end, error] =
        std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value, 16);
    if (error != std::errc() || end != trimmed.data() + trimmed.size()) {
        return 0;
    }
    return static_cast<std::int64_t>(value);
}

} // namespace vexa
