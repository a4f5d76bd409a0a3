// Field encodings of the exchange messages: texts, the 7-byte date, TParameter of every
// type, truncated input, and the gateway row message.
#include "common/exchange_codec.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vexa {
namespace {

using test_support::TBytes;

// A text is written as one count byte of UTF-16 code units followed by the units in little-endian
// order. "AB" is 02 41 00 42 00, four Cyrillic letters take count 4 and eight bytes, and one
// character outside the basic plane takes two units.
TEST(WireText, Encodings) {
    const std::vector<std::pair<std::string, TBytes>> cases = {
        {"AB", {0x02, 0x41, 0x00, 0x42, 0x00}},
        {"", {0x00}},
        {"Шлюз", {0x04, 0x28, 0x04, 0x3B, 0x04, 0x4E, 0x04, 0x37, 0x04}},
        {"\U0001F600", {0x02, 0x3D, 0xD8, 0x00, 0xDE}},
    };
    for (const auto& [text, bytes] : cases) {
        TWireWriter writer;
        ASSERT_TRUE(writer.WriteText(text));
        EXPECT_EQ(writer.Data(), bytes) << text;
        TByteReader reader(bytes);
        EXPECT_EQ(ReadWireText(reader), text);
        EXPECT_TRUE(reader.Ok());
        EXPECT_EQ(reader.Remaining(), 0u);
    }
}

// The count byte caps a text at 255 code units; 255 of them fit in 1 + 510 bytes.
TEST(WireText, MoreThan255CodeUnitsCannotBeEncoded) {
    TWireWriter fits;
    ASSERT_TRUE(fits.WriteText(std::string(255, 'x')));
    EXPECT_EQ(fits.Data().size(), 1 + 2 * 255u);

    const std::vector<std::string> tooLong = {
        std::string(256, 'x'),
        // 128 characters outside the basic plane are 256 code units.
        [] {
            std::string s;
            for (int i = 0; i < 128; ++i) {
                s += "\U0001F600";
            }
            return s;
        }(),
    };
    for (const auto& text : tooLong) {
        TWireWriter writer;
        // A byte written first shows that a refused text neither removes what is there nor appends
        // anything, while the writer itself turns failed.
        writer.WriteU8(7);
        EXPECT_FALSE(writer.WriteText(text));
        EXPECT_FALSE(writer.Ok());
        EXPECT_EQ(writer.Data(), TBytes{7}) << "nothing of the text is written";
    }
}

// Every number is little-endian. -2 as 64 bits is FE and seven FF, true is the single byte 01, and
// the double 1.0 ends in F0 3F after six zero bytes: 23 bytes in all.
TEST(WireNumbers, LittleEndianLayouts) {
    TWireWriter writer;
    writer.WriteU16(0x0102);
    writer.WriteU32(0x01020304);
    writer.WriteI64(-2);
    writer.WriteBool(true);
    writer.WriteDouble(1.0);
    const TBytes expected = {0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0x01, 0,    0,    0,    0,    0,    0,    0xF0, 0x3F};
    EXPECT_EQ(writer.Data(), expected);

    TByteReader reader(expected);
    EXPECT_EQ(reader.ReadLe<std::uint16_t>(), 0x0102);
    EXPECT_EQ(reader.ReadLe<std::uint32_t>(), 0x01020304u);
    // Read back as unsigned 64 bits, the value gives -2 again when cast to a signed type.
    EXPECT_EQ(static_cast<std::int64_t>(reader.ReadLe<std::uint64_t>()), -2);
    EXPECT_EQ(reader.ReadU8(), 1);
    EXPECT_EQ(ReadWireDouble(reader), 1.0);
    EXPECT_TRUE(reader.Ok());
    // Past the end: zero, and the reader stays failed.
    EXPECT_EQ(reader.ReadU8(), 0);
    EXPECT_FALSE(reader.Ok());
    // A text read from a failed reader comes back empty.
    EXPECT_EQ(ReadWireText(reader), "");
    EXPECT_FALSE(reader.Ok());
}

TEST(WireDateTime, SevenBytes) {
    // A leap day, so the checks must know 2024 is a leap year; the same day in 2025 is refused
    // below.
    const TDateTime t = EncodeDateTime({2024, 2, 29, 13, 45, 7, 0});
    TWireWriter writer;
    ASSERT_TRUE(writer.WriteDateTime(t));
    // Day, month, the year as two little-endian bytes (0x07E8 = 2024), hour, minute and second, in
    // that order.
    EXPECT_EQ(writer.Data(), (TBytes{29, 2, 0xE8, 0x07, 13, 45, 7}));
    TByteReader reader(writer.Data());
    EXPECT_EQ(ReadWireDateTime(reader), t);
    EXPECT_TRUE(reader.Ok());
}

TEST(WireDateTime, ImpossibleDatesAreRefused) {
    const std::vector<TBytes> cases = {
        {30, 2, 0xE8, 0x07, 0, 0, 0}, // 30 February
        {29, 2, 0xE9, 0x07, 0, 0, 0}, // 29 February 2025
        {1, 13, 0xE8, 0x07, 0, 0, 0}, // month 13
        {0, 1, 0xE8, 0x07, 0, 0, 0},  // day 0
        {1, 1, 0xE8, 0x07, 24, 0, 0}, // hour 24
        {1, 1, 0xE8, 0x07, 0, 60, 0}, // minute 60
        {1, 1, 0xE8, 0x07, 0, 0, 60}, // second 60
        {1, 1, 0x00, 0x00, 0, 0, 0},  // year 0
        {1, 1, 0x10, 0x27, 0, 0, 0},  // year 10000
        {1, 1, 0xE8, 0x07, 0, 0},     // six bytes
    };
    for (const auto& bytes : cases) {
        TByteReader reader(bytes);
        // The return value is not looked at: refusal shows as a failed reader.
        ReadWireDateTime(reader);
        EXPECT_FALSE(reader.Ok());
    }
}

// Every parameter shares this id and a name with Cyrillic letters, so each case also passes a
// non-ASCII name through.
TParameter Param(std::uint8_t type) {
    TParameter p;
    p.pID = 7;
    p.pName = "OnLine за 7 дней";
    p.pType = type;
    return p;
}

TEST(TParameter, RoundTripOfEveryType) {
    // One case for each type from 0 to 4: boolean, 64-bit integer, double, string and date.
    std::vector<TParameter> cases;
    auto b = Param(0);
    b.pBooleanValue = true;
    cases.push_back(b);
    auto i = Param(1);
    i.pInt64Value = -1234567890123;
    cases.push_back(i);
    auto d = Param(2);
    d.pDoubleValue = 3.25;
    cases.push_back(d);
    auto s = Param(3);
    s.pStringValue = "2.10 Сборка: 1234";
    cases.push_back(s);
    auto t = Param(4);
    t.pDateTimeValue = EncodeDateTime({2023, 12, 31, 23, 59, 59, 0});
    cases.push_back(t);

    TWireWriter writer;
    // All parameters go into one buffer and are read back in order, so each read has to take
    // exactly its own bytes. The check of Remaining at the end confirms that none are left.
    for (const auto& p : cases) {
        ASSERT_TRUE(WriteParameter(writer, p)) << int(p.pType);
    }
    TByteReader reader(writer.Data());
    for (const auto& expected : cases) {
        const auto p = ReadParameter(reader);
        ASSERT_TRUE(p.has_value()) << int(expected.pType);
        // Every value field is compared, not only the one of the parameter's type, so the other
        // fields must come back at their defaults.
        EXPECT_EQ(p->pID, expected.pID);
        EXPECT_EQ(p->pName, expected.pName);
        EXPECT_EQ(p->pType, expected.pType);
        EXPECT_EQ(p->pBooleanValue, expected.pBooleanValue);
        EXPECT_EQ(p->pInt64Value, expected.pInt64Value);
        EXPECT_EQ(p->pDoubleValue, expected.pDoubleValue);
        EXPECT_EQ(p->pStringValue, expected.pStringValue);
        EXPECT_EQ(p->pDateTimeValue, expected.pDateTimeValue);
    }
    EXPECT_EQ(reader.Remaining(), 0u);
}

TEST(TParameter, WireLayoutOfAnInteger) {
    TParameter p;
    p.pID = 2;
    p.pName = "AB";
    p.pType = 1;
    p.pInt64Value = 40000;
    TWireWriter writer;
    ASSERT_TRUE(WriteParameter(writer, p));
    // The id takes four bytes, the name 02 41 00 42 00, and the type one byte. 40000 is 0x9C40,
    // written as 40 9C and six zeros: 18 bytes in all.
    const TBytes expected = {2, 0, 0, 0, 2, 0x41, 0, 0x42, 0, 1, 0x40, 0x9C, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(writer.Data(), expected);
}

TEST(TParameter, TruncatedOrUnknownInputIsRefused) {
    auto s = Param(3);
    s.pStringValue = "value";
    TWireWriter writer;
    ASSERT_TRUE(WriteParameter(writer, s));
    const TBytes& whole = writer.Data();
    // Every prefix shorter than the whole encoding, from no bytes up, must be refused.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        TByteReader reader(std::span<const std::uint8_t>(whole.data(), n));
        EXPECT_FALSE(ReadParameter(reader).has_value()) << n << " bytes";
    }
    // Id 1, an empty name and type 5, which is none of 0 to 4, then eight zero bytes.
    TBytes unknownType = {1, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0};
    TByteReader reader(unknownType);
    EXPECT_FALSE(ReadParameter(reader).has_value());
}

TEST(TParameter, UnencodableParametersLeaveNothingBehind) {
    auto longName = Param(1);
    longName.pName = std::string(300, 'n');
    auto longValue = Param(3);
    longValue.pStringValue = std::string(256, 'v');
    auto badType = Param(5);
    auto badDate = Param(4);
    badDate.pDateTimeValue = -700000; // before the year 1
    // A name of 300 code units, a value of 256, type 5 and an impossible date each fail with not a
    // single byte left in the writer.
    for (const auto& p : {longName, longValue, badType, badDate}) {
        TWireWriter writer;
        EXPECT_FALSE(WriteParameter(writer, p));
        EXPECT_FALSE(writer.Ok());
        EXPECT_TRUE(writer.Data().empty());
    }
}

TEST(ViewerTextHelpers, CopyAndRead) {
    TBytes buffer(8, 0xEE);
    // Offset 1 gets the count byte and four bytes of text, so the returned end is 6 and the 0xEE
    // bytes around stay untouched.
    const auto end = CopyWideStringToArray(buffer, 1, "AB");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, 6u);
    EXPECT_EQ(buffer, (TBytes{0xEE, 2, 0x41, 0, 0x42, 0, 0xEE, 0xEE}));
    // From offset 4 only four bytes remain and five are needed; offset 9 lies past the buffer even
    // for an empty text.
    EXPECT_FALSE(CopyWideStringToArray(buffer, 4, "AB").has_value()) << "does not fit";
    EXPECT_FALSE(CopyWideStringToArray(buffer, 9, "").has_value());

    std::string text = "unchanged";
    std::size_t position = 1;
    // Reads the text written above from offset 1 and moves the position to its end at 6.
    ASSERT_TRUE(WideStringFromArray(buffer, text, position));
    EXPECT_EQ(text, "AB");
    EXPECT_EQ(position, 6u);
    position = 7; // count 0xEE runs past the end
    // A failed read leaves both the text and the position as they were.
    EXPECT_FALSE(WideStringFromArray(buffer, text, position));
    EXPECT_EQ(text, "AB");
    EXPECT_EQ(position, 7u);

    EXPECT_EQ(GetIPFromStr("192.168.0.1"), (std::array<std::uint8_t, 4>{192, 168, 0, 1}));
    EXPECT_EQ(GetIPFromStr("not found"), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
}

TEST(GateRowMessage, RoundTripAndLayout) {
    TGateRowMessage message;
    message.Count = 0x0203;
    message.Index = 0x0102;
    message.Row.IDD = 0x12345678;
    message.Row.Info2.Assign("note");
    const auto bytes = EncodeGateRowMessage(message);
    // 354 bytes in all. The first ten hold 1 and 0, then Count, Index and IDD, each little-endian.
    ASSERT_EQ(bytes.size(), 354u);
    EXPECT_EQ(TBytes(bytes.begin(), bytes.begin() + 10),
              (TBytes{1, 0, 0x03, 0x02, 0x02, 0x01, 0x78, 0x56, 0x34, 0x12}));

    const auto decoded = DecodeGateRowMessage(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Count, 0x0203);
    EXPECT_EQ(decoded->Index, 0x0102);
    EXPECT_EQ(std::int64_t{decoded->Row.IDD}, 0x12345678); // packed: compare a copy
    EXPECT_EQ(decoded->Row.Info2.Str(), "note");

    // One byte short of the full size is refused.
    EXPECT_FALSE(DecodeGateRowMessage(std::span(bytes.data(), bytes.size() - 1)).has_value());
}

} // namespace
} // namespace vexa
