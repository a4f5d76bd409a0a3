// Autostart entries: where they go, how blanks and quotes in paths survive, and that a name
// can never lead out of the autostart folder.
#include "platform/autostart.h"
#include "platform/file_util.h"
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <utility>

namespace vexa {
namespace {

// Points XDG_CONFIG_HOME at a temporary folder so entries and units land there, and records
// whether it was set so TearDown can restore it or unset it.
class AutostartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            // The value is copied because a later setenv may invalidate the pointer getenv
            // returned.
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
    // The entry goes to autostart/<name>.desktop under XDG_CONFIG_HOME, with the blank in the name
    // kept.
    const auto file = Folder / "autostart/Vexa Server-my folder.desktop";
    const auto text = ReadWholeFile(file);
    ASSERT_TRUE(text.has_value());
    const std::string content(text->begin(), text->end());
    EXPECT_NE(content.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    // Every word, the program included, is double-quoted, and an embedded quote or dollar sign
    // gets a backslash, so a"b$c appears as "a\"b\$c".
    EXPECT_NE(
        content.find(
            "Exec=\"/opt/my folder/VexaServer\" \"--home\" \"/opt/my folder\" \"a\\\"b\\$c\"\n"),
        std::string::npos)
        << content;
    EXPECT_TRUE(RemoveAutostartEntry("Vexa Server-my folder"));
    EXPECT_FALSE(std::filesystem::exists(file));
    // Removing an entry that is already gone still reports success.
    EXPECT_TRUE(RemoveAutostartEntry("Vexa Server-my folder")); // already gone
}

TEST_F(AutostartTest, NamesThatWouldLeaveTheFolderAreRefused) {
    // Empty, single-dot and double-dot names and any name with a slash are refused; the later
    // check shows "../evil" wrote nothing outside the autostart folder.
    for (const char* name : {"", "..", ".", "../evil", "a/b"}) {
        EXPECT_FALSE(WriteAutostartEntry(name, "/bin/true", {})) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(Folder / "evil.desktop"));
}

// Only an installed unit is linked; the link is what the user's manager reads at its start,
// so enabling twice and disabling an unlinked unit must both be harmless.
TEST_F(AutostartTest, UserUnitIsEnabledThroughItsWantsLinkOnlyWhenInstalled) {
    // With no unit file under systemd/user, enabling fails without even creating the wants folder.
    EXPECT_FALSE(SetUserUnitEnabled("vexa-server-x.service", true));
    EXPECT_FALSE(std::filesystem::exists(Folder / "systemd/user/default.target.wants"));

    const auto unit = Folder / "systemd/user/vexa-server-x.service";
    std::filesystem::create_directories(unit.parent_path());
    ASSERT_TRUE(WriteFileAtomic(unit, std::string_view("[Unit]\n")));
    const auto link = Folder / "systemd/user/default.target.wants/vexa-server-x.service";
    // Enabling twice leaves one symlink whose target is the unit's full path.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(SetUserUnitEnabled("vexa-server-x.service", true));
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link), unit);
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(SetUserUnitEnabled("vexa-server-x.service", false));
        // symlink_status sees the link itself, so this also rules out a dangling link that
        // exists() on the target would miss.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    }
    EXPECT_TRUE(std::filesystem::exists(unit));
    // A name reaching into another folder is refused.
    EXPECT_FALSE(SetUserUnitEnabled("../user/vexa-server-x.service", true));
}

// A blank, a dash and a leading dot each become \x and the byte's two hex digits; letters, digits,
// later dots, underscores and colons stay as they are.
TEST(UnitNamePart, EscapesWhatAUnitNameCannotHold) {
    const std::pair<const char*, const char*> cases[] = {
        {"vexa", "vexa"},           {"my vexa", "my\\x20vexa"}, {"a-b", "a\\x2db"},
        {".hidden", "\\x2ehidden"}, {"v1.2_x:y", "v1.2_x:y"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(UnitNamePart(text), expected) << text;
    }
}

} // namespace
} // namespace vexa
