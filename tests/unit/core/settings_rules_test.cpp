// The dialog's typing rules, as the operator meets them.
#include "server/core/settings_rules.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

// Typed numbers are clamped into 1..10: 0 and -3 become 1, and 25 becomes 10. Empty and
// non-numeric text are left exactly as typed.
TEST(SettingsRules, ConnectionsPerGatewayField) {
    const struct {
        const char* Typed;
        const char* Shown;
    } cases[] = {{"0", "1"}, {"25", "10"}, {"", ""},  {"-3", "1"},
                 {"7", "7"}, {"10", "10"}, {"x", "x"}};
    for (const auto& c : cases) {
        EXPECT_EQ(SharePortFieldText(c.Typed), c.Shown) << c.Typed;
    }
}

// While typing, blanks in the masked address become zeros, so "10 " turns into "100". On leaving
// the field, an octet over 255 or one still holding blanks gives 127.000.000.001. Otherwise each
// octet is padded to three digits.
TEST(SettingsRules, ThroughChannelAddressField) {
    EXPECT_EQ(ThruAddressWhileTyping("10 .1  .2  .3  "), "100.100.200.300");
    EXPECT_EQ(ThruAddressOnLeave("300.001.001.001"), "127.000.000.001");
    EXPECT_EQ(ThruAddressOnLeave("010.001.002.003"), "010.001.002.003");
    EXPECT_EQ(ThruAddressOnLeave("192.168.1  .1  "), "127.000.000.001");
    EXPECT_EQ(ThruAddressOnLeave("192.168.1.1"), "192.168.001.001");
}

// An automatic port needs a number above 1024. Both 1024 and unreadable text give 0 and disabled,
// and an unticked box disables it whatever the number. UDP stays disabled for a port of 0, empty
// text or 70000.
TEST(SettingsRules, AutomaticPortsAndUdpFromFields) {
    EXPECT_EQ(AutoPortFromField(true, "1024").Number, 0u);
    EXPECT_FALSE(AutoPortFromField(true, "1024").Enabled);
    EXPECT_EQ(AutoPortFromField(true, "1025").Number, 1025u);
    EXPECT_TRUE(AutoPortFromField(true, "20000").Enabled);
    EXPECT_FALSE(AutoPortFromField(false, "20000").Enabled);
    EXPECT_EQ(AutoPortFromField(true, "abc").Number, 0u);

    EXPECT_FALSE(UdpFromField(true, "0").Enabled);
    EXPECT_FALSE(UdpFromField(true, "").Enabled);
    EXPECT_FALSE(UdpFromField(true, "70000").Enabled);
    const TUdpChoice udp = UdpFromField(true, "10005");
    EXPECT_TRUE(udp.Enabled);
    EXPECT_EQ(udp.Port, 10005);
}

// Only the padded loopback form is rewritten to 127.0.0.1. Host names and other addresses are
// stored as given.
TEST(SettingsRules, MqttAddressStoredPlainWhenLoopback) {
    EXPECT_EQ(MqttAddressToStore("127.000.000.001"), "127.0.0.1");
    EXPECT_EQ(MqttAddressToStore("broker.local"), "broker.local");
    EXPECT_EQ(MqttAddressToStore("10.0.0.5"), "10.0.0.5");
}

} // namespace
} // namespace vexa
