// Short strings as stored in rows: the length byte comes from disk or the wire.
#include "platform/short_string.h"

#include <cstring>
#include <gtest/gtest.h>

namespace vexa {
namespace {

// The sizes show TShortString<N> is N text bytes plus one length byte with no padding, so 20 gives
// 21 and 255 gives 256.
static_assert(sizeof(TShortString<20>) == 21);
static_assert(sizeof(TShortString<1>) == 2);
static_assert(sizeof(TShortString<255>) == 256);

TEST(ShortString, LengthByteAboveCapacityIsClamped) {
    TShortString<8> s;
    std::memcpy(s.Text, "ABCDEFGH", 8);
    // A length of 200 past the capacity of 8 is read as 8, so View, Str and Empty never reach
    // beyond Text.
    s.Length = 200;
    EXPECT_EQ(s.View(), "ABCDEFGH");
    EXPECT_EQ(s.Str().size(), 8u);
    EXPECT_FALSE(s.Empty());

    s.Length = 3;
    EXPECT_EQ(s.View(), "ABC");
    EXPECT_TRUE(s == "ABC");
}

TEST(ShortString, AssignTruncatesAndZeroFills) {
    TShortString<8> s;
    // Filling every byte with 'x' first shows that Assign zeroes the unused tail rather than
    // keeping old bytes.
    std::memset(&s, 'x', sizeof s);

    s.Assign("ab");
    EXPECT_EQ(s.Length, 2);
    EXPECT_EQ(s.View(), "ab");
    for (std::size_t i = 2; i < 8; ++i) {
        EXPECT_EQ(s.Text[i], '\0') << i;
    }

    // Ten bytes into a capacity of 8 keep only the first eight, "01234567".
    s.Assign("0123456789");
    EXPECT_EQ(s.Length, 8);
    EXPECT_EQ(s.View(), "01234567");

    s.Clear();
    EXPECT_TRUE(s.Empty());
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Text[0], '\0');
}

TEST(ShortString, HoldsCodePageBytesAsTheyAre) {
    TShortString<4> s;
    const char bytes[] = {'\xC0', '\0', '\xFF', 'z'}; // CP1251 letters and an embedded NUL
    s.Assign(std::string_view(bytes, 4));
    EXPECT_EQ(s.View(), std::string_view(bytes, 4));
}

} // namespace
} // namespace vexa
