// The bounds-checked byte reader: values in both byte orders, reads that end exactly at the
// end of the span, reads one byte past it, an empty span, positions and counts near SIZE_MAX
// (where a careless `at + count` wraps round), and the sticky failure of sequential reads.
#include "common/byte_reader.h"
#include "tests/support/bytes.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace {

using test_support::TBytes;

// Positions and counts this large make at + count wrap round past zero, which the reader must
// still report as out of range.
constexpr std::size_t Max = std::numeric_limits<std::size_t>::max();

// Eight distinct bytes, so that a swapped or shifted byte shows in every value.
const TBytes Eight = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// One read at a position over a span: what each width and order gives, or nothing.
struct TAtCase {
    std::string Name;
    TBytes Bytes;
    std::size_t At;
    std::optional<std::uint64_t> Le; // of the width below
    std::optional<std::uint64_t> Be;
    int Width; // 1, 2, 4 or 8
};

using TBothOrders = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;

// The value of one width at `at`, little-endian and big-endian.
TBothOrders ValuesAt(const TByteReader& r, int width, std::size_t at) {
    // One byte has no order, so width 1 fills both halves from U8At; any width other than 1, 2 or
    // 4 reads 64 bits.
    switch (width) {
    case 1:
        return {r.U8At(at), r.U8At(at)};
    case 2:
        return {r.LeAt<std::uint16_t>(at), r.BeAt<std::uint16_t>(at)};
    case 4:
        return {r.LeAt<std::uint32_t>(at), r.BeAt<std::uint32_t>(at)};
    default:
        return {r.LeAt<std::uint64_t>(at), r.BeAt<std::uint64_t>(at)};
    }
}

// Worked case: u32 at 3 takes 67 89 AB CD, which is 0xCDAB8967 little-endian and 0x6789ABCD
// big-endian. A position equal to the size is out even for one byte.
TEST(ByteReader, ReadsAtAPosition) {
    const std::vector<TAtCase> cases = {
        {"u8 first", Eight, 0, 0x01, 0x01, 1},
        {"u8 last", Eight, 7, 0xEF, 0xEF, 1},
        {"u8 at the end", Eight, 8, std::nullopt, std::nullopt, 1},
        {"u16 first", Eight, 0, 0x2301, 0x0123, 2},
        {"u16 ending at the end", Eight, 6, 0xEFCD, 0xCDEF, 2},
        {"u16 one byte past the end", Eight, 7, std::nullopt, std::nullopt, 2},
        {"u32 in the middle", Eight, 3, 0xCDAB8967, 0x6789ABCD, 4},
        {"u32 ending at the end", Eight, 4, 0xEFCDAB89, 0x89ABCDEF, 4},
        {"u32 one byte past the end", Eight, 5, std::nullopt, std::nullopt, 4},
        {"u64 the whole span", Eight, 0, 0xEFCDAB8967452301, 0x0123456789ABCDEF, 8},
        {"u64 one byte past the end", Eight, 1, std::nullopt, std::nullopt, 8},
        {"u64 in a span one byte short", TBytes(7, 0xFF), 0, std::nullopt, std::nullopt, 8},
        {"high bits are not sign-extended", {0x80, 0xFF}, 0, 0xFF80, 0x80FF, 2},
        {"u8 of an empty span", {}, 0, std::nullopt, std::nullopt, 1},
        {"u16 of an empty span", {}, 0, std::nullopt, std::nullopt, 2},
        {"u32 at SIZE_MAX", Eight, Max, std::nullopt, std::nullopt, 4},
        {"u16 at SIZE_MAX - 1", Eight, Max - 1, std::nullopt, std::nullopt, 2},
        {"u64 at SIZE_MAX - 7", Eight, Max - 7, std::nullopt, std::nullopt, 8},
        {"u8 at SIZE_MAX", Eight, Max, std::nullopt, std::nullopt, 1},
    };
    for (const TAtCase& c : cases) {
        const TByteReader reader(c.Bytes);
        const auto [le, be] = ValuesAt(reader, c.Width, c.At);
        EXPECT_EQ(le, c.Le) << c.Name << " (little-endian)";
        EXPECT_EQ(be, c.Be) << c.Name << " (big-endian)";
        // Reads at a position neither move nor fail the reader.
        EXPECT_TRUE(reader.Ok()) << c.Name;
        EXPECT_EQ(reader.Position(), 0u) << c.Name;
    }
}

// Has and BytesAt must agree on every case. A zero count is inside only at a position up to the
// size, so 8 with 0 is inside, but 9 with 0 and SIZE_MAX with 0 are not. From 8, a count of
// SIZE_MAX sums to 7, which a plain sum would let through.
TEST(ByteReader, RangesAtAPosition) {
    struct TCase {
        std::string Name;
        std::size_t At;
        std::size_t Count;
        bool Inside;
    };
    const std::vector<TCase> cases = {
        {"nothing at the start", 0, 0, true},
        {"nothing at the end", 8, 0, true},
        {"nothing past the end", 9, 0, false},
        {"the whole span", 0, 8, true},
        {"the last byte", 7, 1, true},
        {"one byte past the end", 7, 2, false},
        {"one byte more than the span", 0, 9, false},
        {"a count of SIZE_MAX from 1 (the sum wraps to 0)", 1, Max, false},
        {"a count of SIZE_MAX from the end (the sum wraps into the span)", 8, Max, false},
        {"a position of SIZE_MAX and one byte (the sum wraps to 0)", Max, 1, false},
        {"a position of SIZE_MAX and nothing", Max, 0, false},
        {"past the end with a count that wraps back", 9, Max, false},
    };
    // The reader is const, so every case runs against the same reader.
    const TByteReader reader(Eight);
    for (const TCase& c : cases) {
        EXPECT_EQ(reader.Has(c.At, c.Count), c.Inside) << c.Name;
        const auto bytes = reader.BytesAt(c.At, c.Count);
        ASSERT_EQ(bytes.has_value(), c.Inside) << c.Name;
        if (bytes) {
            EXPECT_EQ(bytes->size(), c.Count) << c.Name;
            EXPECT_EQ(bytes->data(), Eight.data() + c.At) << c.Name << ": a view, not a copy";
        }
    }
    // The fixed-size form: bytes 4 to 7 fit, a start at 5 needs a ninth byte, and SIZE_MAX + 2
    // wraps round to 1.
    const auto four = reader.BytesAt<4>(4);
    ASSERT_TRUE(four.has_value());
    EXPECT_EQ(TBytes(four->begin(), four->end()), (TBytes{0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_FALSE(reader.BytesAt<4>(5).has_value());
    EXPECT_FALSE(reader.BytesAt<2>(Max).has_value());
}

// The seven reads take 1 + 2 + 2 + 4 + 4 + 8 + 8 = 29 of the 30 bytes and leave the final 0xAA.
// They alternate orders over the same runs, so each value is the byte reverse of its neighbour.
TEST(ByteReader, ReadsInSequenceInBothOrders) {
    const TBytes bytes = {0x11, 0x01, 0x02, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x01,
                          0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xAA};
    TByteReader reader(bytes);
    EXPECT_EQ(reader.ReadU8(), 0x11);
    EXPECT_EQ(reader.ReadLe<std::uint16_t>(), 0x0201);
    EXPECT_EQ(reader.ReadBe<std::uint16_t>(), 0x0102);
    EXPECT_EQ(reader.ReadLe<std::uint32_t>(), 0x04030201u);
    EXPECT_EQ(reader.ReadBe<std::uint32_t>(), 0x01020304u);
    EXPECT_EQ(reader.ReadLe<std::uint64_t>(), 0x0807060504030201u);
    EXPECT_EQ(reader.ReadBe<std::uint64_t>(), 0x0102030405060708u);
    EXPECT_TRUE(reader.Ok());
    EXPECT_EQ(reader.Position(), bytes.size() - 1);
    EXPECT_EQ(reader.Remaining(), 1u);
    ASSERT_EQ(reader.Rest().size(), 1u);
    EXPECT_EQ(reader.Rest()[0], 0xAA);
    EXPECT_EQ(reader.ReadU8(), 0xAA) << "a read that ends exactly at the end fits";
    EXPECT_TRUE(reader.Ok());
    EXPECT_EQ(reader.Remaining(), 0u);
    // After the last byte Rest is empty, but the reader is still healthy: running out is not
    // failing.
    EXPECT_TRUE(reader.Rest().empty());
}

// One sequential read, widened: a number of 1, 2, 4 or 8 bytes in either order, or (width
// 0) `count` bytes as a view, whose size is returned.
struct TRead {
    // 0 selects a byte view; the other widths are numbers.
    int Width;
    bool BigEndian;
    // Used only when Width is 0.
    std::size_t Count;
};

// Every failed read returns zero, and a failed byte read returns an empty view whose size is also
// zero, so one expected value covers both kinds.
std::uint64_t ReadOnce(TByteReader& r, const TRead& read) {
    switch (read.Width) {
    case 0:
        return r.ReadBytes(read.Count).size();
    case 1:
        return r.ReadU8();
    case 2:
        return read.BigEndian ? r.ReadBe<std::uint16_t>() : r.ReadLe<std::uint16_t>();
    case 4:
        return read.BigEndian ? r.ReadBe<std::uint32_t>() : r.ReadLe<std::uint32_t>();
    default:
        return read.BigEndian ? r.ReadBe<std::uint64_t>() : r.ReadLe<std::uint64_t>();
    }
}

// Each read is too wide for what is left: it fails the reader, returns zero or empty, leaves
// the position where it was, and every later read fails too, even one that would fit.
TEST(ByteReader, AReadPastTheEndFailsForGood) {
    // The bytes in Before are skipped first, so each read starts where it is too wide. For
    // example, "u16le one byte short" skips 2 of 3 bytes and then asks for 2.
    struct TCase {
        std::string Name;
        std::size_t Size;   // of the span
        std::size_t Before; // bytes read first, successfully
        TRead Read;
    };
    const std::vector<TCase> cases = {
        {"u8 of an empty span", 0, 0, {1, false, 0}},
        {"u16le one byte short", 3, 2, {2, false, 0}},
        {"u16be one byte short", 3, 2, {2, true, 0}},
        {"u32le one byte short", 5, 2, {4, false, 0}},
        {"u32be one byte short", 5, 2, {4, true, 0}},
        {"u64le one byte short", 8, 1, {8, false, 0}},
        {"u64be one byte short", 8, 1, {8, true, 0}},
        {"bytes one past the end", 4, 1, {0, false, 4}},
        {"bytes SIZE_MAX from 1 (the sum wraps to 0)", 4, 1, {0, false, Max}},
        {"bytes SIZE_MAX - 2 from 3 (the sum wraps to 0)", 4, 3, {0, false, Max - 2}},
    };
    for (const TCase& c : cases) {
        // Every byte is 0x5A, so U8At(0) below can tell a real read from the zero a failed reader
        // returns.
        const TBytes bytes(c.Size, 0x5A);
        TByteReader reader(bytes);
        ASSERT_TRUE(reader.Skip(c.Before)) << c.Name;
        EXPECT_EQ(ReadOnce(reader, c.Read), 0u) << c.Name;
        EXPECT_FALSE(reader.Ok()) << c.Name;
        // The position stays at Before, yet Remaining reports zero and Rest is empty once the
        // reader has failed.
        EXPECT_EQ(reader.Position(), c.Before) << c.Name;
        EXPECT_EQ(reader.Remaining(), 0u) << c.Name;
        EXPECT_TRUE(reader.Rest().empty()) << c.Name;
        EXPECT_EQ(reader.ReadU8(), 0) << c.Name << ": the reader stays failed";
        EXPECT_TRUE(reader.ReadBytes(0).empty()) << c.Name;
        // Even a zero-byte skip fails now, while on a healthy reader it succeeds, as the empty
        // reader below shows.
        EXPECT_FALSE(reader.Skip(0)) << c.Name;
        EXPECT_FALSE(reader.Ok()) << c.Name;
        EXPECT_EQ(reader.Position(), c.Before) << c.Name;
        // Reads at a position do not depend on the failure.
        EXPECT_EQ(reader.U8At(0), c.Size > 0 ? std::optional<std::uint8_t>(0x5A) : std::nullopt)
            << c.Name;
    }
    // Skip is ReadBytes without the view: it fails the same way.
    TByteReader skipping(Eight, 1);
    // From position 1, 1 + SIZE_MAX wraps to 0.
    EXPECT_FALSE(skipping.Skip(Max));
    EXPECT_FALSE(skipping.Ok());
    EXPECT_EQ(skipping.Position(), 1u);
}

// A start past the span fails the reader at once and leaves nothing remaining. Its Position is
// never beyond the span's size, even from SIZE_MAX.
TEST(ByteReader, StartPositions) {
    struct TCase {
        std::string Name;
        std::size_t Position;
        bool Ok;
        std::size_t Remaining;
    };
    const std::vector<TCase> cases = {
        {"the start", 0, true, 8},
        {"the end", 8, true, 0},
        {"one past the end", 9, false, 0},
        {"SIZE_MAX", Max, false, 0},
    };
    for (const TCase& c : cases) {
        TByteReader reader(Eight, c.Position);
        EXPECT_EQ(reader.Ok(), c.Ok) << c.Name;
        EXPECT_EQ(reader.Remaining(), c.Remaining) << c.Name;
        EXPECT_LE(reader.Position(), Eight.size()) << c.Name << ": never beyond the span";
        EXPECT_EQ(reader.Rest().size(), c.Remaining) << c.Name;
    }
    TByteReader fromFour(Eight, 4);
    // Starting at 4, the last four bytes 89 AB CD EF read big-endian.
    EXPECT_EQ(fromFour.ReadBe<std::uint32_t>(), 0x89ABCDEFu);
    EXPECT_TRUE(fromFour.Ok());

    // A default reader has an empty span and starts healthy: skipping nothing succeeds, while a
    // two-byte read fails it and returns 0.
    TByteReader empty;
    EXPECT_TRUE(empty.Ok());
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_TRUE(empty.Skip(0));
    EXPECT_EQ(empty.ReadLe<std::uint16_t>(), 0);
    EXPECT_FALSE(empty.Ok());
}

// Three, zero and five bytes use up the span exactly, and each view points into Eight itself.
TEST(ByteReader, SequentialBytesAreViewsIntoTheSpan) {
    TByteReader reader(Eight);
    const auto first = reader.ReadBytes(3);
    const auto none = reader.ReadBytes(0);
    const auto rest = reader.ReadBytes(5);
    EXPECT_TRUE(reader.Ok());
    EXPECT_EQ(first.data(), Eight.data());
    EXPECT_EQ(first.size(), 3u);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(rest.data(), Eight.data() + 3);
    EXPECT_EQ(rest.size(), 5u);
}

// Fail rejects a value that was read in range; later reads then return 0 and leave the position at
// 1.
TEST(ByteReader, FailMarksAValueThatFitsButIsNotValid) {
    TByteReader reader(Eight);
    EXPECT_EQ(reader.ReadU8(), 0x01);
    reader.Fail();
    EXPECT_FALSE(reader.Ok());
    EXPECT_EQ(reader.ReadU8(), 0);
    EXPECT_EQ(reader.Position(), 1u);
}

// BeforeZero gives the bytes before the first zero, or the whole span when there is none, as a
// view at the span's own start; bytes above 0x7F count like any other.
TEST(ByteReader, BeforeZero) {
    const std::vector<std::pair<TBytes, std::size_t>> cases = {
        {{}, 0},
        {{0}, 0},
        {{'a', 'b', 0, 'c'}, 2},
        {{'a', 'b', 'c'}, 3},
        {{0xFF, 0x80, 0x01, 0}, 3},
    };
    for (const auto& [bytes, length] : cases) {
        const auto text = BeforeZero(bytes);
        EXPECT_EQ(text.size(), length);
        EXPECT_EQ(text.data(), bytes.data());
    }
}

// The reader is usable in constant expressions: the relay's splitters inline it entirely.
constexpr std::array<std::uint8_t, 4> ConstantBytes = {0x12, 0x34, 0x56, 0x78};
// These checks run at compile time, so a reader that cannot be used in a constant expression stops
// the build.
static_assert(TByteReader(ConstantBytes).BeAt<std::uint32_t>(0) == 0x12345678u);
static_assert(TByteReader(ConstantBytes).LeAt<std::uint16_t>(2) == 0x7856u);
// Position 3 leaves one byte, too few for 16 bits.
static_assert(!TByteReader(ConstantBytes).LeAt<std::uint16_t>(3).has_value());

} // namespace
} // namespace vexa
