// Gateway number readings: shown text, decimal reading both ways, fixed-port numbers.
#include "common/gateway_number.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

// IddText shows the low 32 bits as eight upper-case hex digits padded with zeros, so 0x100000005
// and 0x5 both give "00000005"; IddText16 pads the value to sixteen digits.
TEST(GatewayNumber, Text) {
    EXPECT_EQ(IddText(0x12345678), "12345678");
    EXPECT_EQ(IddText(0xABCDEF01), "ABCDEF01");
    EXPECT_EQ(IddText(0x5), "00000005");
    EXPECT_EQ(IddText(0x100000005ull), "00000005"); // only the low 32 bits are shown
    EXPECT_EQ(IddText16(0x12345678), "0000000012345678");
}

// DecimalReading reads each hex digit as a decimal digit, so 0x00000010 reads as 10 and 0x90020000
// as 90020000; FromDecimalReading writes the decimal digits back as hex digits, and each pair must
// round-trip.
TEST(GatewayNumber, DecimalReadingBothWays) {
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs = {
        {0x12345678, 12345678}, {0x0, 0}, {0x99999999, 99999999}, {0x00000010, 10},
        {0x90020000, 90020000},
    };
    for (const auto& [idd, reading] : pairs) {
        EXPECT_EQ(DecimalReading(idd), reading) << std::hex << idd;
        EXPECT_EQ(FromDecimalReading(reading), idd) << reading;
    }
    // Any hex digit from A to F breaks the reading, even a single one in the lowest place as in
    // 0x0000000A.
    for (const std::uint64_t idd : {0x1234ABCDull, 0x0000000Aull, 0xF0000000ull}) {
        EXPECT_FALSE(DecimalReading(idd).has_value()) << std::hex << idd;
    }
    // Nine or more decimal digits would give a number above 0x99999999.
    for (const std::uint64_t v : {100000000ull, 4294967295ull, ~0ull}) {
        EXPECT_FALSE(FromDecimalReading(v).has_value()) << v;
    }
}

// The kind sets the leading digit, 9 for Ethernet and 8 for Com, and the port fills the lower
// digits as decimal, so port 20000 gives 0x90020000 and port 1025 shows as "90001025".
TEST(GatewayNumber, FixedPortNumbers) {
    EXPECT_EQ(FixedPortIdd(TFixedPortKind::Ethernet, 20000), 0x90020000u);
    EXPECT_EQ(FixedPortIdd(TFixedPortKind::Com, 20000), 0x80020000u);
    EXPECT_EQ(FixedPortIdd(TFixedPortKind::Ethernet, 65535), 0x90065535u);
    EXPECT_EQ(IddText(FixedPortIdd(TFixedPortKind::Ethernet, 1025)), "90001025");
}

TEST(GatewayNumber, FixedRowPortReadsThePortBackOnlyFromFixedRows) {
    struct TCase {
        std::int32_t Ver;
        std::int64_t Idd;
        std::optional<int> Port;
    };
    // In these cases a port comes back only when the type code and the number's leading digit go
    // together: 91 or -92 with a leading 9, 81 or 89 with a leading 8. A mismatched pair (91 with
    // 0x80000005), a type code of 15, a hex letter among the port digits, a negative number or
    // bits above 32 give nothing.
    const TCase cases[] = {
        {91, 0x90020000, 20000}, {-92, 0x90001025, 1025}, {81, 0x80000005, 5},
        {89, 0x80000255, 255},   {15, 0x90020000, {}},    {91, 0x9002A000, {}},
        {91, 0x80000005, {}},    {82, 0x12345678, {}},    {91, -5, {}},
        {99, 0x190000000LL, {}},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(FixedRowPort(c.Ver, c.Idd), c.Port) << c.Ver << " " << std::hex << c.Idd;
    }
}

} // namespace
} // namespace vexa
