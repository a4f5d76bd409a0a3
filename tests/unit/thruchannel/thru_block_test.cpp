// The block a gateway receives for the bytes of a through-channel connection, by type code,
// byte for byte. Expected blocks are written out by hand (CRCs computed apart from the
// code under test), so that a framing error in the shared wrapping shows here too.
#include "server/thruchannel/thru_block.h"
#include "tests/support/bytes.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace vexa {
namespace {

using test_support::TBytes;

struct TBlockCase {
    const char* Name;
    int Ver;
    std::int64_t Idd;
    std::uint8_t Channel;
    TBytes Data;
    std::optional<TBytes> Expected;
};

TEST(ThruBlock, FramesTheDataForEachTypeCode) {
    const TBytes sample = {0x01, 0xFD, 0x02};
    const std::vector<TBlockCase> cases = {
        {"type 3 stuffs FD", 3, 0x20000003, 0, sample, TBytes{0x01, 0xFD, 0xED, 0x02}},
        {"type 3 stuffs FE", 3, 0x20000003, 0, {0xFE}, TBytes{0xFD, 0xEE}},
        {"type 1 leaves other bytes",
         1,
         1,
         0,
         {0x00, 0xED, 0xEE, 0xFF},
         TBytes{0x00, 0xED, 0xEE, 0xFF}},
        {"type 10 is stuffed", 10, 1, 0, {0xFE, 0xFD}, TBytes{0xFD, 0xEE, 0xFD, 0xED}},
        {"type 0 is stuffed like the others up to 10", 0, 1, 0, {0xFE}, TBytes{0xFD, 0xEE}},
        {"type 15 channel 0", 15, 0x12345678, 0, sample,
         TBytes{0x26, 0x00, 0xBC, 0x61, 0x4E, 0x01, 0x00, 0x03, 0x01, 0xFD, 0x02, 0x2C, 0xB2}},
        {"type 15 channel 1", 15, 0x12345678, 1, sample,
         TBytes{0x26, 0x00, 0xBC, 0x61, 0x4E, 0x02, 0x00, 0x03, 0x01, 0xFD, 0x02, 0xE2, 0x52}},
        // Types that put the raw number into their own packets get the decimal reading too.
        {"type 13 uses the decimal reading", 13, 0x12345678, 0, sample,
         TBytes{0x26, 0x00, 0xBC, 0x61, 0x4E, 0x01, 0x00, 0x03, 0x01, 0xFD, 0x02, 0x2C, 0xB2}},
        {"type 21 escapes C0",
         21,
         0x32B3C,
         0,
         {0xC0},
         TBytes{0xC0, 0x00, 0x00, 0x01, 0x00, 0x09, 0xC3, 0xE0, 0xC1}},
        // T = n + 7 + escapes = 4 + 7 + 3.
        {"type 21 escapes C0 C1 C3 and counts them",
         21,
         0x32B3C,
         0,
         {0xC1, 0x41, 0xC3, 0xC0},
         TBytes{0xC0, 0x00, 0x00, 0x04, 0x00, 0x0E, 0xC3, 0xE1, 0x41, 0xC3, 0xE3, 0xC3, 0xE0,
                0xC1}},
        {"type 31 line frame", 31, 0x20000031, 0, sample,
         TBytes{0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01, 0x00, 0x03, 0x01, 0xFD, 0x02, 0x0D, 0x0A}},
        {"type 15 number with a letter", 15, 0x1234567A, 0, sample, std::nullopt},
        {"type 11 number with a letter in the top digit", 11, 0xA0000001, 0, sample, std::nullopt},
        {"type 22", 22, 1, 0, sample, std::nullopt},
        {"type 30", 30, 1, 0, sample, std::nullopt},
        {"type 81 (fixed-port COM)", 81, 0x80020000, 0, sample, std::nullopt},
        {"type 91 (fixed-port Ethernet)", 91, 0x90020000, 0, sample, std::nullopt},
        {"type 92", 92, 0x90020001, 0, sample, std::nullopt},
    };
    for (const TBlockCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto block = BuildThruBlock(c.Ver, c.Idd, c.Channel, c.Data);
        ASSERT_EQ(block.has_value(), c.Expected.has_value());
        if (block) {
            EXPECT_EQ(*block, *c.Expected);
        }
    }
}

// One full read of a connection is framed as a single packet whose length field holds all
// of it: nothing is cut or split for the largest block the receive side can produce.
TEST(ThruBlock, ALargestReadFitsOneFrame) {
    const TBytes data(8093, 0x5A);
    const auto dollar = BuildThruBlock(12, 0x00000042, 0, data);
    ASSERT_TRUE(dollar);
    ASSERT_EQ(dollar->size(), data.size() + 10);
    EXPECT_EQ((*dollar)[6], 8093 >> 8);
    EXPECT_EQ((*dollar)[7], 8093 & 0xFF);

    const auto line = BuildThruBlock(31, 1, 0, data);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), data.size() + 10);

    const TBytes escaped(8093, 0xC0);
    const auto frame = BuildThruBlock(21, 1, 0, escaped);
    ASSERT_TRUE(frame);
    const std::size_t total = 8093 * 2 + 7;
    ASSERT_EQ(frame->size(), total);
    EXPECT_EQ((*frame)[4], total >> 8);
    EXPECT_EQ((*frame)[5], total & 0xFF);
    EXPECT_EQ(frame->back(), 0xC1);
}

} // namespace
} // namespace vexa
