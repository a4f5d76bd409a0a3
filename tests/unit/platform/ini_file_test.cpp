// INI files as the settings and language files are read and written.
#include "platform/file_util.h"
#include "platform/ini_file.h"
#include "tests/support/temp_folder.h"

#include <climits>
#include <filesystem>
#include <gtest/gtest.h>

namespace vexa {
namespace {

// Only section and key names are matched without regard to case; the value comes back as it was
// written.
TEST(IniFile, SectionsAndKeysIgnoreCase) {
    TIniFile ini;
    ASSERT_TRUE(ini.LoadFromText("[Main]\nPortIn=5\nLng=X\n"));
    EXPECT_TRUE(ini.SectionExists("MAIN"));
    EXPECT_TRUE(ini.SectionExists("main"));
    EXPECT_TRUE(ini.ValueExists("mAiN", "PORTIN"));
    EXPECT_EQ(ini.ReadInteger("main", "portin", 0), 5);
    EXPECT_EQ(ini.ReadString("MAIN", "lng", "-"), "X");
    EXPECT_FALSE(ini.SectionExists("other"));
    // A missing section gives the default in the same way a missing key does.
    EXPECT_EQ(ini.ReadString("other", "Lng", "default"), "default");
}

// ReadInteger takes an optional sign, then decimal digits or a $, 0x or 0X hex prefix with at
// least one hex digit, and the whole text must be used. Any value outside int32 gives the default.
// For example, $FFFFFFFF is 4294967295, which is above INT_MAX, so it is rejected rather than
// wrapped to -1.
TEST(IniFile, ReadIntegerAcceptsOnlyWholeInt32Numbers) {
    struct TCase {
        const char* Text;
        std::int32_t Expected; // with default -77
    };
    const TCase cases[] = {
        {"abc", -77},
        {"$1F", 31},
        {"0x1F", 31},
        {"0X1f", 31},
        {"-5", -5},
        {"+7", 7},
        {"-$1F", -31},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", -77},
        {"-2147483649", -77},
        {"99999999999999999999999", -77},
        {"$FFFFFFFF", -77},
        {"", -77},
        {"$", -77},
        {"0x", -77},
        {"-", -77},
        {"12abc", -77},
        {"1.5", -77},
        {"--5", -77},
        {"0", 0},
    };
    for (const TCase& c : cases) {
        TIniFile ini;
        // WriteString stores the raw text, so ReadInteger has to parse exactly the case text.
        ini.WriteString("main", "Value", c.Text);
        EXPECT_EQ(ini.ReadInteger("main", "Value", -77), c.Expected) << '"' << c.Text << '"';
    }
    // A key that was never written gives the default without any parsing.
    TIniFile empty;
    EXPECT_EQ(empty.ReadInteger("main", "Missing", -77), -77);
}

// Leading blanks and tabs are skipped but trailing ones are not. ParseIntText covers the full
// int64 range, while ParseInt32Text refuses 4294967296, which needs 33 bits, instead of truncating
// it.
TEST(IniFile, ParseIntTextSkipsLeadingBlanksOnly) {
    EXPECT_EQ(ParseIntText(" \t42"), 42);
    EXPECT_EQ(ParseIntText("42 "), std::nullopt);
    EXPECT_EQ(ParseIntText("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(ParseIntText("9223372036854775808"), std::nullopt);
    EXPECT_EQ(ParseInt32Text("4294967296"), std::nullopt);
}

// Looping over both defaults shows that a value that parses never depends on the default. Only a
// missing or non-numeric value falls back to it.
TEST(IniFile, ReadBoolIsANonZeroInteger) {
    TIniFile ini;
    ASSERT_TRUE(ini.LoadFromText("[main]\nOne=1\nZero=0\nFive=5\nWord=true\n"));
    for (const bool defaultValue : {false, true}) {
        EXPECT_TRUE(ini.ReadBool("main", "One", defaultValue));
        EXPECT_FALSE(ini.ReadBool("main", "Zero", defaultValue));
        EXPECT_TRUE(ini.ReadBool("main", "Five", defaultValue));
        // Not a number: the old reader gave the default, and files written by it rely on that.
        EXPECT_EQ(ini.ReadBool("main", "Word", defaultValue), defaultValue);
        EXPECT_EQ(ini.ReadBool("main", "Missing", defaultValue), defaultValue);
    }
}

TEST(IniFile, MissingFileGivesDefaults) {
    test_support::TTempFolder folder;
    // The object is const: a failed load still leaves it readable, and every read returns its
    // default.
    const TIniFile ini(folder / "confign.ini");
    EXPECT_FALSE(ini.Loaded());
    EXPECT_EQ(ini.ReadInteger("main", "PortIn", 10000), 10000);
    EXPECT_EQ(ini.ReadString("main", "Lng", "Русский"), "Русский");
    EXPECT_TRUE(ini.ReadBool("main", "Autostart", true));
}

TEST(IniFile, WrittenValuesSurviveAReload) {
    test_support::TTempFolder folder;
    const auto path = folder / "confign.ini";
    {
        TIniFile ini(path);
        ini.WriteString("main", "Lng", "Русский");
        ini.WriteInteger("main", "PortIn", 10000);
        // A value wider than int32 is stored as its full text. The check below reads it back with
        // ReadString because ReadInteger would reject it.
        ini.WriteInteger("main", "RecordLogGate", 4294967296LL);
        ini.WriteBool("main", "Autostart", true);
        ini.WriteBool("main", "Terminal", false);
        ASSERT_TRUE(ini.UpdateFile());
    }
    // UpdateFile leaves no ".new" file behind in the folder.
    EXPECT_FALSE(std::filesystem::exists(folder / "confign.ini.new"));

    TIniFile reloaded(path);
    EXPECT_TRUE(reloaded.Loaded());
    EXPECT_EQ(reloaded.ReadString("MAIN", "lng", ""), "Русский");
    EXPECT_EQ(reloaded.ReadInteger("main", "PortIn", 0), 10000);
    EXPECT_EQ(reloaded.ReadString("main", "RecordLogGate", ""), "4294967296");
    EXPECT_EQ(reloaded.ReadString("main", "Autostart", ""), "1");
    EXPECT_EQ(reloaded.ReadString("main", "Terminal", ""), "0");
    // SectionKeys returns keys in the order they were written, with their original case.
    EXPECT_EQ(
        reloaded.SectionKeys("main"),
        (std::vector<std::string>{"Lng", "PortIn", "RecordLogGate", "Autostart", "Terminal"}));

    // An update replaces the value in place; a deleted key is gone after the next reload.
    reloaded.WriteString("Main", "LNG", "English");
    reloaded.DeleteKey("main", "Terminal");
    ASSERT_TRUE(reloaded.UpdateFile());
    const TIniFile again(path);
    EXPECT_EQ(again.ReadString("main", "Lng", ""), "English");
    EXPECT_FALSE(again.ValueExists("main", "Terminal"));
    EXPECT_EQ(again.SectionKeys("main").size(), 4u);
}

TEST(IniFile, LineBreaksInAValueCannotAddKeysOrSections) {
    test_support::TTempFolder folder;
    const auto path = folder / "confign.ini";
    TIniFile ini(path);
    // Each \n and \r in the value becomes a blank when written. The \r\n pair therefore turns into
    // two blanks, as the expected text below shows.
    ini.WriteString("main", "MQTT_UserName", "a\nPortOut=99\r\n[evil]\nx=1");
    ini.WriteInteger("main", "PortOut", 15000);
    ASSERT_TRUE(ini.UpdateFile());

    const TIniFile reloaded(path);
    // PortOut still reads 15000, so the PortOut=99 inside the value never became a key.
    EXPECT_EQ(reloaded.ReadInteger("main", "PortOut", 0), 15000);
    EXPECT_FALSE(reloaded.SectionExists("evil"));
    EXPECT_FALSE(reloaded.ValueExists("main", "x"));
    EXPECT_EQ(reloaded.ReadString("main", "MQTT_UserName", ""), "a PortOut=99  [evil] x=1");
}

TEST(IniFile, TextLoadedFromMemoryCountsAsLoaded) {
    TIniFile ini;
    EXPECT_FALSE(ini.Loaded());
    ASSERT_TRUE(ini.LoadFromText("[main]\nA=1\n"));
    // Loaded reports that content was read, not that there is a file behind it.
    EXPECT_TRUE(ini.Loaded());
    // Reloading replaces the old content rather than merging with it.
    ASSERT_TRUE(ini.LoadFromText("[other]\nB=2\n"));
    EXPECT_FALSE(ini.SectionExists("main"));
    EXPECT_EQ(ini.ReadInteger("other", "B", 0), 2);
}

TEST(IniFile, UpdateFileWithoutAPathFails) {
    TIniFile ini;
    ini.WriteString("main", "A", "1");
    // A default-constructed TIniFile has no path to write to, so its changes stay in memory.
    EXPECT_FALSE(ini.UpdateFile());
}

} // namespace
} // namespace vexa
