// Section "report" of the settings file: reading it, and the installation code that is
// made once and written without disturbing anything else in the file.
#include "platform/file_util.h"
#include "server/report/report_config.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>

namespace vexa {
namespace {

bool IsCode(const std::string& code) {
    // Only digits and uppercase A to F count, so a lowercase code fails.
    return code.size() == 32 && std::all_of(code.begin(), code.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
           });
}

TEST(ReportConfig, ReadsHostsPortAndCode) {
    TIniFile ini;
    // The section is written "[Report]" here and "[report]" elsewhere, and both are read; the
    // spaces around the primary host are trimmed.
    ASSERT_TRUE(ini.LoadFromText("[main]\nPortIn=10000\n[Report]\nPrimaryHost= central.example \n"
                                 "ReserveHost=reserve.example\nPort=46001\n"
                                 "AddressHost1=ip.example:8080\nAddressHost3=10.1.2.3\n"
                                 "InstallationCode=00FF\n"));
    const TReportConfig config = ReadReportConfig(ini);
    EXPECT_EQ(config.PrimaryHost, "central.example");
    EXPECT_EQ(config.ReserveHost, "reserve.example");
    EXPECT_EQ(config.Port, 46001);
    // A missing AddressHost2 leaves an empty middle entry, so each host keeps its position.
    EXPECT_EQ(config.AddressHosts, (TAddressHosts{"ip.example:8080", "", "10.1.2.3"}));
    EXPECT_EQ(config.InstallationCode, "00FF");
    EXPECT_TRUE(config.Reports());
}

TEST(ReportConfig, DefaultsWithoutSectionOrWithBadPort) {
    TIniFile ini;
    ASSERT_TRUE(ini.LoadFromText("[main]\nPortIn=10000\n"));
    const TReportConfig none = ReadReportConfig(ini);
    EXPECT_FALSE(none.Reports());
    EXPECT_EQ(none.Port, 45000);
    EXPECT_EQ(none.AddressHosts, TAddressHosts{});
    // Zero, over 65535, negative, non-numeric and empty ports all give 45000, and a reserve host
    // alone is enough for Reports().
    for (const char* port : {"0", "65536", "-1", "abc", ""}) {
        ASSERT_TRUE(ini.LoadFromText(std::string("[report]\nReserveHost=r\nPort=") + port));
        const TReportConfig config = ReadReportConfig(ini);
        EXPECT_EQ(config.Port, 45000) << port;
        EXPECT_TRUE(config.Reports());
    }
}

TEST(ReportConfig, NewCodesAreThirtyTwoHexDigits) {
    const std::string a = NewInstallationCode();
    const std::string b = NewInstallationCode();
    EXPECT_TRUE(IsCode(a)) << a;
    EXPECT_TRUE(IsCode(b)) << b;
    // Two codes in a row differ, so the code is not a fixed value.
    EXPECT_NE(a, b);
}

TEST(ReportConfig, CodeIsMadeOnceAndTheRestOfTheFileStays) {
    test_support::TTempFolder folder;
    const auto file = folder / "confign.ini";
    const std::string original = "[main]\nPortIn=12000\nLng=Русский\nMQTT_IP=10.0.0.5\n"
                                 "[report]\nPrimaryHost=central.example\n[other]\nKey=Value\n";
    ASSERT_TRUE(WriteFileAtomic(file, original));

    // The file has no code yet, so this load makes one and writes it into the file.
    const TReportConfig first = LoadReportConfig(file);
    EXPECT_TRUE(IsCode(first.InstallationCode)) << first.InstallationCode;
    EXPECT_EQ(first.PrimaryHost, "central.example");

    TIniFile before;
    ASSERT_TRUE(before.LoadFromText(original));
    const TIniFile after(file);
    ASSERT_TRUE(after.Loaded());
    for (const char* section : {"main", "report", "other"}) {
        for (const std::string& key : before.SectionKeys(section)) {
            // Different defaults on the two sides keep a key missing from both from passing by
            // matching defaults.
            EXPECT_EQ(after.ReadString(section, key, "?"), before.ReadString(section, key, "!"))
                << section << "/" << key;
        }
    }
    // Same key count in main: nothing was added to or dropped from the other sections while the
    // code was written.
    EXPECT_EQ(after.SectionKeys("main").size(), before.SectionKeys("main").size());
    EXPECT_EQ(after.ReadString("report", "InstallationCode", ""), first.InstallationCode);

    // Later starts read the stored code and leave the file as it is.
    const auto written = ReadTextFile(file);
    ASSERT_TRUE(written);
    EXPECT_EQ(LoadReportConfig(file).InstallationCode, first.InstallationCode);
    // The second load finds the stored code and leaves the file byte for byte as it was.
    EXPECT_EQ(ReadTextFile(file), written);
}

TEST(ReportConfig, MissingFileIsNotCreated) {
    test_support::TTempFolder folder;
    const auto file = folder / "confign.ini";
    // With no file a code is still made, but it is not written anywhere.
    const TReportConfig config = LoadReportConfig(file);
    EXPECT_TRUE(IsCode(config.InstallationCode));
    EXPECT_FALSE(std::filesystem::exists(file));
}

} // namespace
} // namespace vexa
