// Import modules across the library boundary: the recording modules call the callbacks the
// server hands them and record what came back; the table shows what the calls did.
#include "platform/codepage.h"
#include "server/plugins/import_modules.h"
#include "server/tables/tables.h"
#include "tests/unit/plugins/plugins_test_home.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using Lines = std::vector<std::string>;

// ResetTables runs both before and after each test, so every test starts from an empty table and
// leaves none behind. Home is the installation folder the modules are installed into, and its
// Calls() returns the lines that the recording modules wrote.
class ImportModules : public ::testing::Test {
  protected:
    void SetUp() override { ResetTables(); }
    void TearDown() override { ResetTables(); }

    test::TTestHome Home;
};

TEST_F(ImportModules, ConfigurationImportChecksAndAddsConnections) {
    Home.Install(VEXA_CONFIGURATION_MODULE, SetloomFile);
    EXPECT_TRUE(ShowConfigurationImport("Русский"));

    // The second check reports 3 for server port 20000, because the row added just before now
    // holds that port, and the module goes on to add 20001. "null" records that no note was
    // passed, which is why row 2 keeps an empty Info2.
    EXPECT_EQ(Home.Calls(), (Lines{
                                "Module_ShowWindow Русский",
                                "CheckPorts 20000 30000 -> 0",
                                "AddEthConnection 20000 30000 -> 0",
                                "CheckPorts 20000 0 -> 3",
                                "AddEthConnection 20001 0 null -> 0",
                            }));
    // Each row's number comes from its server port: 20000 gives 0x90020000 and 20001 gives
    // 0x90020001.
    ASSERT_EQ(Count(), 2);
    EXPECT_EQ(+RegTable[1].IDD, 0x90020000);
    EXPECT_EQ(+RegTable[1].PortNum1, 30000);
    EXPECT_EQ(RegTable[1].Info2.Str(), Utf8ToCp1251("Котельная №1"));
    EXPECT_EQ(+RegTable[2].IDD, 0x90020001);
    EXPECT_TRUE(RegTable[2].Info2.Empty());
}

TEST_F(ImportModules, NotesImportSetsDescriptionsWithoutASecondCallback) {
    Home.Install(VEXA_NOTES_MODULE, MemloomFile);
    // One row carries 0x12345678, so the module's first SetConnectionInfo finds a row to describe.
    SetCount(1);
    SetRowIDD(1, 0x12345678);
    EXPECT_TRUE(ShowNotesImport("English"));

    // "procB null" shows that the notes module is handed a null second callback. The call for
    // 87654321 returns 255 because no row has that number.
    EXPECT_EQ(Home.Calls(), (Lines{
                                "Module_ShowWindow English",
                                "procB null",
                                "SetConnectionInfo 12345678 -> 0",
                                "SetConnectionInfo 87654321 -> 255",
                            }));
    EXPECT_EQ(RegTable[1].Info1.Str(), Utf8ToCp1251("Описание"));
    EXPECT_EQ(RegTable[1].Info2.Str(), Utf8ToCp1251("Заметка"));
}

// Each refusal must leave the recorded calls empty and the table without rows.
TEST_F(ImportModules, MissingModuleOrEntryDoesNothing) {
    EXPECT_FALSE(ShowConfigurationImport("Русский"));
    EXPECT_FALSE(ShowNotesImport("Русский"));
    // A library without Module_ShowWindow, and a file that is no library at all.
    Home.Install(VEXA_RECORDING_PLUGIN, SetloomFile);
    EXPECT_FALSE(ShowConfigurationImport("Русский"));
    std::filesystem::create_directories(Home.Path() / "Utilites");
    std::ofstream(Home.Path() / MemloomFile) << "not a library";
    EXPECT_FALSE(ShowNotesImport("Русский"));

    EXPECT_EQ(Home.Calls(), Lines{});
    EXPECT_EQ(Count(), 0);
}

} // namespace
} // namespace vexa
