// The dialog's values as the core reads them: which port texts are ports, and what opening
// the dialog shows for the settings held.
#include "server/core/settings_form.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>

namespace vexa {
namespace {

// Only plain decimal text from 1 to 65535 is a port. Zero, empty text, values above the range,
// negative values and trailing letters all give nullopt. PositiveFromField rejects zero and values
// too large to hold, such as 99999999999.
TEST(SettingsForm, OnlyTextsOfOneToFiveHundredThirtyFiveAreFieldPorts) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"1", 1},
        {"10000", 10000},
        {"65535", 65535},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"70000", std::nullopt},
        {"65536", std::nullopt},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
    };
    for (const auto& [text, port] : cases) {
        EXPECT_EQ(PortFromField(text), port) << text;
    }
    EXPECT_EQ(PositiveFromField("0"), std::nullopt);
    EXPECT_EQ(PositiveFromField("60"), 60);
    EXPECT_EQ(PositiveFromField("99999999999"), std::nullopt);
}

// Ports become decimal text, and PortThruIP is padded to three digits per octet. Without the
// firmware program the GSM box is hidden, its checkbox is cleared and Update_Type shows as -1,
// whatever the held settings say.
TEST(SettingsForm, OpeningShowsTheSettingsHeldAndNoFirmwareUpdateWithoutItsProgram) {
    TSettings s;
    s.PortModem = 10100;
    s.PortThruIP = "10.1.2.3";
    s.GSMProgEnabled = true;
    s.Update_Type = 7;
    s.RecordLogGate = 12345678;
    const TSettingsForm hidden = SettingsFormOf(s, false);
    EXPECT_EQ(hidden.PortModem, "10100");
    EXPECT_EQ(hidden.PortThruIP, "010.001.002.003");
    EXPECT_EQ(hidden.RecordLogGate, "12345678");
    EXPECT_EQ(hidden.Update_Type, -1);
    EXPECT_FALSE(hidden.GsmBoxShown);
    EXPECT_FALSE(hidden.GSMProgEnabled);
    const TSettingsForm shown = SettingsFormOf(s, true);
    EXPECT_TRUE(shown.GsmBoxShown);
    EXPECT_TRUE(shown.GSMProgEnabled);
}

} // namespace
} // namespace vexa
