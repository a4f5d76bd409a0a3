// Code page 1251 and UTF-8/UTF-16 conversions, including every kind of broken input.
#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vexa {
namespace {

TEST(Codepage, Cp1251ToUtf8) {
    // Each pair is checked in both directions; the embedded NUL needs an explicit length because a
    // plain literal would end at it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xCF\xF0\xE8\xEC\xE5\xF7\xE0\xED\xE8\xE5", "Примечание"},
        {"\xC0\xDF\xE0\xFF", "АЯая"},
        {"\xA8\xB8", "Ёё"},
        {"\xB9 5", "№ 5"},
        {"\x88", "€"},
        {"\xA5\xB4\xAA\xBA\xAF\xBF\xB2\xB3", "ҐґЄєЇїІі"},
        {"\x98", "\u0098"}, // the unassigned byte is carried through
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [cp, utf8] : cases) {
        EXPECT_EQ(Cp1251ToUtf8(cp), utf8);
        EXPECT_EQ(Utf8ToCp1251(utf8), cp);
    }
}

// Converting all 256 bytes to UTF-8 and back proves that no byte is lost, the unassigned one
// included.
TEST(Codepage, EveryByteRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
}

// A valid character outside code page 1251 gives one '?' however long it is; for invalid input
// each rejected byte gives its own '?', so a truncated lead gives one and an overlong or surrogate
// sequence one per byte.
TEST(Codepage, Utf8ToCp1251Replacements) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"中文", "??"},                             // no code page 1251 form
        {"\U0001F600", "?"},     {"a\xFFz", "a?z"}, // invalid byte
        {"\xC3", "?"},                              // truncated sequence
        {"\xC0\x80", "??"},                         // overlong NUL: two invalid bytes
        {"\xED\xA0\x80", "???"},                    // encoded surrogate
    };
    for (const auto& [utf8, cp] : cases) {
        EXPECT_EQ(Utf8ToCp1251(utf8), cp) << utf8;
    }
}

// Rejected bytes become U+FFFD each rather than being dropped, and the ASCII after a truncated
// sequence is still decoded.
TEST(Codepage, Utf8ToCodePoints) {
    const std::vector<std::pair<std::string, std::u32string>> cases = {
        {"aЖ€\U0001F600", U"aЖ€\U0001F600"},
        {"a\xFF"
         "b",
         U"a\uFFFDb"},
        {"\xE2\x82", U"\uFFFD\uFFFD"},
        {"\xE2\x82"
         "A",
         U"\uFFFD\uFFFDA"},
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},           // overlong
        {"\x80", U"\uFFFD"},                               // lone continuation
        {"", U""},
    };
    for (const auto& [utf8, points] : cases) {
        EXPECT_EQ(Utf8ToCodePoints(utf8), points) << utf8;
    }
}

TEST(Codepage, AppendUtf8) {
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {U'A', "A"},
        {0x416, "\xD0\x96"},
        {0x20AC, "\xE2\x82\xAC"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0xD800, "\xEF\xBF\xBD"},   // a surrogate is not a character
        {0x110000, "\xEF\xBF\xBD"}, // beyond Unicode
    };
    for (const auto& [c, bytes] : cases) {
        // Starting from "x" shows that AppendUtf8 appends instead of overwriting; surrogates and
        // values past 0x10FFFF give the three bytes of U+FFFD.
        std::string out = "x";
        AppendUtf8(out, c);
        EXPECT_EQ(out, "x" + bytes);
    }
}

TEST(Codepage, Utf16) {
    EXPECT_EQ(Utf16ToUtf8(u"AЖ\U0001F600"), "AЖ\U0001F600");
    EXPECT_EQ(Utf8ToUtf16("AЖ\U0001F600"), (std::u16string{u'A', 0x416, 0xD83D, 0xDE00}));
    // An unpaired surrogate becomes U+FFFD and the next unit is still read, so a second high
    // surrogate can start a valid pair.
    const std::vector<std::pair<std::u16string, std::string>> broken = {
        {std::u16string{0xD83D}, "\uFFFD"},        // high surrogate at the end
        {std::u16string{0xDE00, u'A'}, "\uFFFDA"}, // low surrogate alone
        {std::u16string{0xD83D, u'A'}, "\uFFFDA"}, // high surrogate before a letter
        {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\uFFFD\U0001F600"},
    };
    for (const auto& [units, utf8] : broken) {
        EXPECT_EQ(Utf16ToUtf8(units), utf8);
    }
    // Invalid UTF-8 becomes the single unit U+FFFD.
    EXPECT_EQ(Utf8ToUtf16("\xFF"), std::u16string{0xFFFD});
}

} // namespace
} // namespace vexa
