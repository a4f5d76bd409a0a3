// Reading archives back: what the backup writes extracts to "Log/...", "\"-named archives
// too; hostile names, oversized and damaged archives are refused without writing anything
// outside the destination.
#include "log_test_folder.h"
#include "platform/datetime.h"
#include "platform/file_util.h"
#include "server/logs/archive.h"
#include "server/logs/backup.h"
#include "tests/support/bytes.h"
#include "zip_maker.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vexa {
namespace {

using test_support::FileBytes;
using test_support::TBytes;

namespace fs = std::filesystem;
using test::MakeZip;
using test::TLogTestFolder;

// True for a folder that was never created as well as for one created but left empty, so a refused
// extraction passes whether or not it made the destination first.
bool EmptyFolder(const fs::path& folder) {
    return !fs::exists(folder) || fs::is_empty(folder);
}

// Backslashes become slashes, "." and empty segments and a trailing slash drop out, and the empty
// result means refusal: any whole ".." segment, a leading slash or backslash, a drive letter with
// or without a separator, and a name that reduces to nothing. "a..b/..c" shows that dots only
// count as a whole segment.
TEST(SafeEntryPath, KeepsRelativeNamesAndRefusesTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Log/log__01-03-2021_00-00.tlg", "Log/log__01-03-2021_00-00.tlg"},
        {"Log\\MainTab\\main_new__01-03-2021.bup", "Log/MainTab/main_new__01-03-2021.bup"},
        {"Log//./x", "Log/x"},
        {"Log/", "Log"},
        {"a..b/..c", "a..b/..c"},
        {"../x", ""},
        {"Log/../../x", ""},
        {"Log\\..\\x", ""},
        {"..", ""},
        {"/etc/passwd", ""},
        {"\\x", ""},
        {"C:\\x", ""},
        {"C:x", ""},
        {"./", ""},
        {"", ""},
    };
    for (const auto& [name, expected] : cases) {
        // The raw name is streamed so a failing case says which one.
        EXPECT_EQ(SafeEntryPath(name), expected) << name;
    }
}

// BackUp at 1 April 2021 00:00:10 writes the archive named for that day, which is then read back
// both as a listing and as an extraction.
TEST(ArchiveRead, TheBackupArchiveExtractsToLog) {
    TLogTestFolder home;
    home.Put("main_new.log", "table");
    // 5000 bytes that are all the same value check that a file bigger than a few characters comes
    // back byte for byte.
    home.Put("Log/log__31-03-2021_00-00.tlg", std::string(5000, '\x01'));
    home.Put("Log/MainTab/main_new__31-03-2021.bup", "snapshot");
    ASSERT_TRUE(BackUp(EncodeDateTime({2021, 4, 1, 0, 0, 10, 0})).Archived);
    const fs::path archive = home / "Archive/VexaLogs__01-04-2021_00-00.zip";

    const TArchiveListing listing = ListArchive(archive);
    ASSERT_TRUE(listing.Ok) << listing.Error;
    // Five entries: the folder entries "Log/" and "Log/MainTab/" plus the three files.
    EXPECT_EQ(listing.Entries.size(), 5u);

    const TExtractResult result = ExtractArchive(archive, home / "Temp");
    ASSERT_TRUE(result.Ok) << result.Error;
    // Only the three files count as written; the two folder entries do not.
    EXPECT_EQ(result.FilesWritten, 3);
    EXPECT_EQ(home.Get("Temp/Log/log__31-03-2021_00-00.tlg"), std::string(5000, '\x01'));
    EXPECT_EQ(home.Get("Temp/Log/MainTab/main_new__31-03-2021.bup"), "snapshot");
    // The table from the home folder is stored inside the archive as "Log/main_new.log", next to
    // the minute files.
    EXPECT_EQ(home.Get("Temp/Log/main_new.log"), "table");
}

TEST(ArchiveRead, BackslashNamesExtractToFolders) {
    TLogTestFolder home;
    // Every name uses backslashes, including the bare folder entry "Log\\", as some other zip
    // writers produce them.
    MakeZip(home / "a.zip", {{"Log\\", ""},
                             {"Log\\log__05-03-2021_00-00.tlg", "minutes"},
                             {"Log\\MainTab\\main_new__05-03-2021.bup", "rows"}});
    const TArchiveListing listing = ListArchive(home / "a.zip");
    ASSERT_TRUE(listing.Ok) << listing.Error;
    ASSERT_EQ(listing.Entries.size(), 3u);
    // The listing already reports names with forward slashes, and a name ending in a separator is
    // flagged as a folder.
    EXPECT_EQ(listing.Entries[0].Name, "Log/");
    EXPECT_TRUE(listing.Entries[0].Folder);
    EXPECT_EQ(listing.Entries[1].Name, "Log/log__05-03-2021_00-00.tlg");
    // Size is the stored file's length: "minutes" is 7 bytes.
    EXPECT_EQ(listing.Entries[1].Size, 7u);

    // The same archive from memory, into a folder that does not exist yet.
    const TExtractResult result = ExtractArchive(FileBytes(home / "a.zip"), home / "Temp/deep");
    ASSERT_TRUE(result.Ok) << result.Error;
    EXPECT_EQ(home.Get("Temp/deep/Log/log__05-03-2021_00-00.tlg"), "minutes");
    EXPECT_EQ(home.Get("Temp/deep/Log/MainTab/main_new__05-03-2021.bup"), "rows");
}

TEST(ArchiveRead, ExtractingAgainReplacesTheFiles) {
    TLogTestFolder home;
    home.Put("Temp/Log/x.tlg", "old");
    MakeZip(home / "a.zip", {{"Log/x.tlg", "new"}});
    // An existing file at an entry's path is overwritten, not kept and not reported as a failure.
    ASSERT_TRUE(ExtractArchive(home / "a.zip", home / "Temp").Ok);
    EXPECT_EQ(home.Get("Temp/Log/x.tlg"), "new");
}

TEST(ArchiveRead, AHostileNameRefusesTheWholeArchive) {
    // Each name would leave the destination one way or another: relative climbs, with either
    // separator, an absolute path, and a drive letter.
    const std::vector<std::string> hostile = {"../x", "Log/../../x", "Log\\..\\..\\x", "/tmp/x",
                                              "C:\\x"};
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        TLogTestFolder home;
        // A good entry first: nothing may be written before the bad one is seen.
        MakeZip(home / "a.zip", {{"Log/good.tlg", "fine"}, {name, "escaped"}});
        // The destination sits two levels down so the climbing names would land in "dest/x" or in
        // the home folder, which the checks below look at.
        const TExtractResult result = ExtractArchive(home / "a.zip", home / "dest/inner");
        EXPECT_FALSE(result.Ok);
        // The error text is matched on "refused", so a change to that wording breaks this test.
        EXPECT_NE(result.Error.find("refused"), std::string::npos) << result.Error;
        EXPECT_TRUE(EmptyFolder(home / "dest/inner"));
        EXPECT_FALSE(fs::exists(home / "dest/x"));
        EXPECT_FALSE(fs::exists(home / "x"));
    }
}

TEST(ArchiveRead, AnOversizedEntryIsRefused) {
    TLogTestFolder home;
    // One byte over ArchiveEntryLimit is enough for the entry to be refused, with "too big" in the
    // error.
    MakeZip(home / "big.zip", {{"Log/big.tlg", std::string(ArchiveEntryLimit + 1, '\0')}});
    const TExtractResult result = ExtractArchive(home / "big.zip", home / "dest");
    EXPECT_FALSE(result.Ok);
    EXPECT_NE(result.Error.find("too big"), std::string::npos) << result.Error;
    EXPECT_TRUE(EmptyFolder(home / "dest"));
}

TEST(ArchiveRead, DamagedArchivesFailClearly) {
    TLogTestFolder home;
    std::string mixed(20000, '\0'); // hardly compressible, so byte 60 lies inside its data
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        // A formula instead of a repeated byte; taking it modulo 251 keeps every value in 0..250
        // and the sequence varies from byte to byte.
        mixed[i] = static_cast<char>((i * 7919 + i / 13) % 251);
    }
    MakeZip(home / "good.zip", {{"Log/a.tlg", mixed}, {"Log/b.tlg", "bbbb"}});
    const TBytes good = FileBytes(home / "good.zip");
    // At least 100 bytes, so byte 60 and the half-way cut below both lie well inside the file.
    ASSERT_GT(good.size(), 100u);

    TBytes flipped = good;
    flipped[60] ^= 0xFF; // inside the first entry's compressed data
    // The first half only: the zip central directory at the end of the file is lost.
    const TBytes cut(good.begin(), good.begin() + good.size() / 2);
    // 300 bytes of one value, with no zip signature anywhere.
    const TBytes noise(300, 0x5A);
    const TBytes empty;

    const std::vector<std::pair<const char*, TBytes>> cases = {
        {"flipped data byte", flipped},
        {"cut in half", cut},
        {"noise", noise},
        {"empty", empty},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        const TExtractResult result = ExtractArchive(bytes, home / "dest");
        EXPECT_FALSE(result.Ok);
        // Every failure must carry a message as well as Ok set to false.
        EXPECT_FALSE(result.Error.empty());
    }
    home.Put("empty.zip", "");
    // An empty file on disk fails to list, just as empty bytes fail to extract above.
    EXPECT_FALSE(ListArchive(home / "empty.zip").Ok);
    EXPECT_FALSE(ListArchive(home / "missing.zip").Ok);
    EXPECT_FALSE(ExtractArchive(home / "missing.zip", home / "dest").Ok);
}

TEST(ArchiveRead, AFileInTheWayOfAFolderFails) {
    TLogTestFolder home;
    // "Log" comes first as a plain file, then "Log/x.tlg" needs a folder of that name.
    MakeZip(home / "a.zip", {{"Log", "a file"}, {"Log/x.tlg", "x"}});
    const TExtractResult result = ExtractArchive(home / "a.zip", home / "dest");
    EXPECT_FALSE(result.Ok);
    // The file from the first entry is still there: this conflict only shows up while writing,
    // unlike hostile names, which are refused before anything is written.
    EXPECT_EQ(home.Get("dest/Log"), "a file");
}

} // namespace
} // namespace vexa
