// Autostart entries: where they go, how blanks and quotes in paths survive, and that a name
// can never lead out of the autostart folder.
#include "platform/autostart.h"
#include "platform/file_util.h"
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace vexa {
namespace {

class AutostartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            Saved = old;
            HadValue = true;
        }
        ::setenv("XDG_CONFIG_HOME", Folder.Path().c_str(), 1);
    }
    void TearDown() override {
        if (HadValue) {
            ::setenv("XDG_CONFIG_HOME", Saved.c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    test_support::TTempFolder Folder;
    std::string Saved;
    bool HadValue = false;
};

TEST_F(AutostartTest, EntryStartsTheProgramWithQuotedArguments) {
    ASSERT_TRUE(WriteAutostartEntry("Vexa Server-my folder", "/opt/my folder/VexaServer",
                                    {"--home", "/opt/my folder", "a\"b$c"}));
    const auto file = Folder / "autostart/Vexa Server-my folder.desktop";
    const auto text = ReadWholeFile(file);
    ASSERT_TRUE(text.has_value());
    const std::string content(text->begin(), text->end());
    EXPECT_NE(content.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    EXPECT_NE(
        content.find(
            "Exec=\"/opt/my folder/VexaServer\" \"--home\" \"/opt/my folder\" \"a\\\"b\\$c\"\n"),
        std::string::npos)
        << content;
    EXPECT_TRUE(RemoveAutostartEntry("Vexa Server-my folder"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(RemoveAutostartEntry("Vexa Server-my folder")); // already gone
}

TEST_F(AutostartTest, NamesThatWouldLeaveTheFolderAreRefused) {
    for (const char* name : {"", "..", ".", "../evil", "a/b"}) {
        EXPECT_FALSE(WriteAutostartEntry(name, "/bin/true", {})) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(Folder / "evil.desktop"));
}

} // namespace
} // namespace vexa
