// Whole-file reads and crash-safe writes of state files.
#include "platform/file_util.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(FileUtil, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    test_support::TTempFolder folder;
    const auto path = folder / "main_new.log";
    ASSERT_TRUE(WriteFileAtomic(path, "old content"));
    ASSERT_TRUE(WriteFileAtomic(path, "new"));
    EXPECT_EQ(ReadTextFile(path), "new");
    EXPECT_EQ(FileSizeOf(path), 3);
    EXPECT_FALSE(std::filesystem::exists(folder / "main_new.log.new"));

    ASSERT_TRUE(WriteFileAtomic(path, std::string_view()));
    EXPECT_EQ(FileSizeOf(path), 0);
}

TEST(FileUtil, FailedAtomicWriteLeavesTheOldContent) {
    test_support::TTempFolder folder;
    const auto path = folder / "confign.ini";
    ASSERT_TRUE(WriteFileAtomic(path, "[main]\nPortIn=10000\n"));

    // A folder where the temporary file must go makes the write fail, whoever runs the test
    // (permission bits do not stop root).
    std::filesystem::create_directory(folder / "confign.ini.new");
    EXPECT_FALSE(WriteFileAtomic(path, "broken"));
    EXPECT_EQ(ReadTextFile(path), "[main]\nPortIn=10000\n");

    // And a folder that does not exist at all.
    EXPECT_FALSE(WriteFileAtomic(folder / "missing" / "confign.ini", "x"));
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(FileUtil, ReadWholeFileRefusesFilesAboveTheLimit) {
    test_support::TTempFolder folder;
    const auto path = folder / "ten.bin";
    ASSERT_TRUE(WriteFileAtomic(path, "0123456789"));

    const auto whole = ReadWholeFile(path, 10);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), 10u);
    EXPECT_EQ((*whole)[9], '9');
    EXPECT_FALSE(ReadWholeFile(path, 9).has_value());
    EXPECT_FALSE(ReadTextFile(path, 9).has_value());

    EXPECT_FALSE(ReadWholeFile(folder / "missing.bin").has_value());
    EXPECT_FALSE(ReadWholeFile(folder.Path()).has_value());
}

TEST(FileUtil, AppendCreatesThenExtends) {
    test_support::TTempFolder folder;
    const auto path = folder / "ErrorThread.tmp";
    EXPECT_EQ(FileSizeOf(path), -1);
    ASSERT_TRUE(AppendToFile(path, "a\r\n"));
    ASSERT_TRUE(AppendToFile(path, "b\r\n"));
    EXPECT_EQ(ReadTextFile(path), "a\r\nb\r\n");
    EXPECT_FALSE(AppendToFile(folder / "missing" / "x.tmp", "a"));
    EXPECT_EQ(FileSizeOf(folder.Path()), -1);
}

// A file that only grows is moved to ".1" when the next text would take it past its limit;
// the ".1" of the turn before goes, so the two hold at most about twice the limit.
TEST(FileUtil, RotatedAppendKeepsTheFileUnderItsLimit) {
    test_support::TTempFolder folder;
    const auto path = folder / "ErrorThread.tmp";
    const auto rotated = folder / "ErrorThread.tmp.1";
    EXPECT_EQ(RotatedName(path), rotated);
    struct TStep {
        const char* Text;
        const char* File;    // the file afterwards
        const char* Rotated; // its ".1" afterwards, nullptr: none
    };
    const TStep steps[] = {
        {"abcd", "abcd", nullptr},       // created
        {"ef", "abcdef", nullptr},       // exactly at the limit of 6: no turn yet
        {"g", "g", "abcdef"},            // one beyond: a turn
        {"hijklmnop", "hijklmnop", "g"}, // longer than the limit: written whole, alone
        {"q", "q", "hijklmnop"},         // the older ".1" is replaced
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.Text);
        ASSERT_TRUE(AppendToFileRotated(path, step.Text, 6));
        EXPECT_EQ(ReadTextFile(path), step.File);
        if (step.Rotated) {
            EXPECT_EQ(ReadTextFile(rotated), step.Rotated);
        } else {
            EXPECT_FALSE(std::filesystem::exists(rotated));
        }
    }
    EXPECT_FALSE(AppendToFileRotated(folder / "missing" / "x.tmp", "a", 6));
}

} // namespace
} // namespace vexa
