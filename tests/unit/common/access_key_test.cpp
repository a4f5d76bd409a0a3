// The access key as an operator writes it, and the keys the server makes.
#include "common/access_key.h"

#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>

namespace vexa {
namespace {

// A key is exactly 32 hexadecimal digits in either case, with blanks around it trimmed and the
// result in upper case. One digit short or long, a non-hex digit, a blank inside, or no digits at
// all give nothing.
TEST(AccessKey, TextIsReadAsThirtyTwoHexadecimalDigits) {
    const std::string own = "00112233445566778899AABBCCDDEEFF";
    const struct {
        const char* Text;
        std::optional<std::string> Key;
    } cases[] = {
        {"00112233445566778899AABBCCDDEEFF", own},
        {"00112233445566778899aabbccddeeff", own},
        {"  00112233445566778899AABBCCDDEEFF\t", own},
        {"00112233445566778899AABBCCDDEEF", std::nullopt},
        {"00112233445566778899AABBCCDDEEFF0", std::nullopt},
        {"00112233445566778899AABBCCDDEEFG", std::nullopt},
        {"0011223344556677 8899AABBCCDDEEFF", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AccessKeyFromText(c.Text), c.Key) << '"' << c.Text << '"';
    }
    // HistoricAccessKey is already in that form, so reading it gives the same text back.
    EXPECT_EQ(AccessKeyFromText(HistoricAccessKey), std::string(HistoricAccessKey));
}

TEST(AccessKey, NewKeysAreValidAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const auto key = NewAccessKey();
        ASSERT_TRUE(key);
        // A new key read back as text comes out unchanged, so it is already valid and in upper
        // case.
        EXPECT_EQ(AccessKeyFromText(*key), key) << *key;
        EXPECT_NE(*key, HistoricAccessKey);
        seen.insert(*key);
    }
    // Eight keys in the set means no two of the eight were equal.
    EXPECT_EQ(seen.size(), 8u);
}

} // namespace
} // namespace vexa
