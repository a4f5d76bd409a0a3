// CRC-16/XMODEM against its published check values.
#include "common/crc16.h"

#include <gtest/gtest.h>
#include <string_view>

namespace vexa {
namespace {

std::uint16_t CrcOfText(std::string_view text) {
    return CRC16({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(Crc16, KnownVectors) {
    EXPECT_EQ(CrcOfText("abc"), 0x9DD6);
    EXPECT_EQ(CrcOfText("123456789"), 0x31C3); // the standard check value of XMODEM
    EXPECT_EQ(CrcOfText(""), 0);
    EXPECT_EQ(CrcOfText(std::string_view("\0", 1)), 0); // initial value 0, no final xor
}

} // namespace
} // namespace vexa
