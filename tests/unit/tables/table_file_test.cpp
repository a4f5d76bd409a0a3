// The table file and minute file formats against reference files written by an independent
// generator (tests/data/tables), and the start-up load over every mix of good, damaged,
// short and missing files. Each test runs in its own installation folder.
#include "platform/file_util.h"
#include "platform/paths.h"
#include "server/tables/shared_flags.h"
#include "server/tables/table_file.h"
#include "tables_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::Val;
using namespace test_support;

// Offsets of the row format, spelled out here rather than taken from the record.
constexpr std::size_t RowSize = 348;
constexpr std::size_t RowOffset = 209;
constexpr std::size_t IddOffset = 0;

TBytes Inflate(const std::string& name) {
    const std::string path = std::string(VEXA_TEST_DATA) + "/tables/" + name;
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    TBytes out;
    std::uint8_t chunk[65536];
    int n = 0;
    while ((n = gzread(file, chunk, sizeof chunk)) > 0) {
        out.insert(out.end(), chunk, chunk + n);
    }
    gzclose(file);
    return out;
}

// Where a field of a row lies in a table image.
std::size_t At(int row, std::size_t offset) {
    return static_cast<std::size_t>(row) * RowSize + offset;
}

// "МТС" and "Описание" in code page 1251, as the generator writes them.
const std::string OperMts = "\xCC\xD2\xD1";
const std::string DescriptionText = "\xCE\xEF\xE8\xF1\xE0\xED\xE8\xE5";

class TTableFileTest : public test::TTablesTest {
  protected:
    void SetUp() override {
        TTablesTest::SetUp();
        SavedPaths = Paths();
        SetPaths(TPaths(Home));
        TabChanged = false;
        Hooks.Pause = [this](int ms) { Pauses.push_back(ms); };
    }
    void TearDown() override {
        SetPaths(SavedPaths);
        TTablesTest::TearDown();
    }

    fs::path MainFile() const { return Home / "main_new.log"; }
    fs::path BackupFile() const { return Home / "main_new.bup"; }

    // The reference table with its count (row 0 and row 40001) and first row's number
    // changed, so that two images can be told apart.
    static TBytes Variant(std::uint16_t count, std::uint16_t lastRowCount, std::int64_t firstIdd) {
        TBytes image = Reference();
        SetLe16(image, At(0, RowOffset), count);
        SetLe16(image, At(40001, RowOffset), lastRowCount);
        for (int i = 0; i < 8; ++i) {
            image[RowSize + IddOffset + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(static_cast<std::uint64_t>(firstIdd) >> (8 * i));
        }
        return image;
    }
    static const TBytes& Reference() {
        static const TBytes image = Inflate("table_three_rows.log.gz");
        return image;
    }

    // Both table files exist after a load, are whole, read as a whole save and agree with
    // the loaded count.
    void ExpectBothFilesWhole(int count) {
        for (const fs::path& path : {MainFile(), BackupFile()}) {
            const TBytes bytes = FileBytes(path);
            ASSERT_EQ(bytes.size(), TableFileSize) << path;
            const auto rows = RowsFromImage(bytes);
            ASSERT_TRUE(rows.has_value()) << path;
            EXPECT_TRUE(TableConsistent(*rows, true)) << path;
            EXPECT_EQ(Le16(bytes, At(0, RowOffset)), count) << path;
        }
    }

    test_support::TTempFolder Temp{"vexa-tablefile"};
    const fs::path Home = Temp.Path();
    TPaths SavedPaths;
    TTableLoadHooks Hooks;
    std::vector<int> Pauses;
};

TEST_F(TTableFileTest, ReferenceFileDecodesFieldByField) {
    const TBytes& image = Reference();
    ASSERT_EQ(image.size(), TableFileSize);
    const auto rows = RowsFromImage(image);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(StoredCount(*rows), 3);
    const TGateDesc& first = (*rows)[1];
    EXPECT_EQ(Val(first.IDD), 0x12345678);
    EXPECT_EQ(Val(first.Ver), -12);
    EXPECT_EQ(first.Oper.Str(), OperMts);
    EXPECT_EQ(first.IMEI.Str(), "861234567890123");
    EXPECT_EQ(Val(first.RSSI), 25);
    EXPECT_EQ(first.ID.Str(), "ICCID: 8970");
    EXPECT_DOUBLE_EQ(Val(first.ConnectTime), 44260.5);
    EXPECT_EQ(Val(first.TrafficAllOut), 2000u);
    EXPECT_EQ(Val(first.PortNum1), 20000);
    EXPECT_EQ(Val(first.PortSocket), 57);
    EXPECT_EQ(first.Info1.Str(), DescriptionText);
    EXPECT_EQ(Val((*rows)[3].PortNum2), 20001);
    EXPECT_EQ((*rows)[3].Info2.Str(), std::string(100, 'N'));
    EXPECT_TRUE(TableConsistent(*rows, false));
    // Encoding the decoded rows gives the same file back, byte for byte.
    EXPECT_EQ(TableImage(*rows), image);
}

TEST_F(TTableFileTest, ImagesOfTheWrongSizeAreRefused) {
    const TBytes& image = Reference();
    for (const std::size_t size : {std::size_t{0}, TableFileSize - 1, TableFileSize + 1}) {
        TBytes bytes(image.begin(), image.begin() + std::min(size, image.size()));
        bytes.resize(size);
        EXPECT_FALSE(RowsFromImage(bytes).has_value()) << size;
    }
    for (const std::size_t size : {std::size_t{0}, MinuteFileSize - 8, MinuteFileSize + 1}) {
        EXPECT_FALSE(MinutesFromImage(TBytes(size)).has_value()) << size;
    }
    EXPECT_TRUE(TableImage(TRowImage(5)).empty());
}

TEST_F(TTableFileTest, LengthBytesBeyondCapacityAreClamped) {
    TBytes image = Reference();
    image[RowSize + 247] = 255; // Info2 of row 1 claims 255 bytes in a 100-byte field
    image[RowSize + 13] = 200;  // Oper claims 200 of 20
    const auto rows = RowsFromImage(image);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ((*rows)[1].Info2.View().size(), 100u);
    EXPECT_EQ((*rows)[1].Oper.View().size(), 20u);
}

TEST_F(TTableFileTest, SavedImageRepeatsTheHeaderInTheLastRow) {
    TRowImage rows(RowTotal);
    rows[0].Row = 2;
    rows[LastRow].Row = 7; // whatever was there, a save overwrites it with row 0
    rows[1].IDD = 0x11111111;
    const TBytes image = TableImage(rows);
    ASSERT_EQ(image.size(), TableFileSize);
    EXPECT_EQ(Le16(image, At(0, RowOffset)), 2);
    EXPECT_EQ(Le16(image, At(40001, RowOffset)), 2);
    EXPECT_EQ(Le64(image, RowSize), 0x11111111u);
}

TEST_F(TTableFileTest, LoadAppliesTheOneTimeRowConversions) {
    WriteFileBytes(MainFile(), Reference());
    const TLoadReport report = StartLoadInSocket(Hooks);
    EXPECT_EQ(report.Source, TTableSource::Main);
    EXPECT_TRUE(TabChanged);
    TTablesGuard guard;
    ASSERT_EQ(Count(), 3);
    const TGateDesc& first = RegTable[1];
    // Description moved from Info1 to Info2.
    EXPECT_TRUE(first.Info1.Empty());
    EXPECT_EQ(first.Info2.Str(), DescriptionText);
    // No month marker (Disconnect 3): counters of an unknown period are zeroed, March marked.
    EXPECT_EQ(Val(first.TrafficIn), 0u);
    EXPECT_EQ(Val(first.TrafficAllIn), 0u);
    EXPECT_EQ(Val(first.TrafficOut), 0u);
    EXPECT_EQ(Val(first.TrafficAllOut), 0u);
    EXPECT_EQ(Val(first.Disconnect), 15);
    // Descriptors of the saving process are dropped, the channel ports kept.
    EXPECT_EQ(Val(first.PortSocket), 0);
    EXPECT_EQ(Val(first.PortUse1), 0);
    EXPECT_EQ(Val(first.PortNum1), 20000);
    EXPECT_EQ(Val(RegTable[3].PortSocket2), 0);
    EXPECT_EQ(Val(RegTable[3].PortUse2), 0);
    EXPECT_EQ(Val(RegTable[3].PortNum2), 20001);
    // A row with a marker and a note keeps counters and both texts.
    const TGateDesc& second = RegTable[2];
    EXPECT_EQ(Val(second.TrafficIn), 11u);
    EXPECT_EQ(Val(second.TrafficAllOut), 14u);
    EXPECT_EQ(second.Info1.Str(), "desc");
    EXPECT_EQ(second.Info2.Str(), "note");
    EXPECT_EQ(RegTable[3].Info2.Str(), std::string(100, 'N'));
    // Every row: nothing connected, nothing at work, no packet seen, redraw wanted.
    for (int r = 1; r < RowTotal; ++r) {
        ASSERT_EQ(Val(RegTable[r].Use), 0) << r;
        ASSERT_EQ(Val(RegTable[r].OnWork), 0) << r;
        ASSERT_EQ(Val(RegTable[r].PacketType), ResetPacketType) << r;
        ASSERT_EQ(Val(RegTable[r].Change), 1) << r;
    }
    // The number index knows the loaded rows.
    EXPECT_EQ(FirstRowOfIDD(0x22222222), 2);
    EXPECT_EQ(FirstRowOfIDD(0x90020000), 3);
}

TEST_F(TTableFileTest, MinuteMapComesFromTodaysFileOrIsSeeded) {
    WriteFileBytes(MainFile(), Reference());
    fs::create_directories(Home / "Log");
    // The fixture's clock says 5 March 2021.
    WriteFileBytes(Home / "Log/log__05-03-2021_00-00.tlg", Inflate("minutes_three_rows.tlg.gz"));
    EXPECT_TRUE(StartLoadInSocket(Hooks).MinutesFromFile);
    {
        TTablesGuard guard;
        EXPECT_EQ(Val(MinuteTab[1].IDD), 0x12345678);
        EXPECT_EQ(MinuteTab[1].Minutes[0], 1u);
        EXPECT_EQ(MinuteTab[1].Minutes[22], std::uint64_t{1} << 31);
        EXPECT_EQ(MinuteTab[2].Minutes[1], 1u);
        EXPECT_EQ(Val(MinuteTab[3].IDD), 0x90020000);
    }

    // A file of another size is not a minute file: the map starts empty with the numbers.
    WriteFileBytes(Home / "Log/log__05-03-2021_00-00.tlg", TBytes(1000, 0xFF));
    EXPECT_FALSE(StartLoadInSocket(Hooks).MinutesFromFile);
    TTablesGuard guard;
    EXPECT_EQ(Val(MinuteTab[1].IDD), 0x12345678);
    EXPECT_EQ(Val(MinuteTab[3].IDD), 0x90020000);
    EXPECT_EQ(Val(MinuteTab[4].IDD), 0);
    for (int r = 0; r < RowTotal; ++r) {
        for (const std::uint64_t word : MinuteTab[r].Minutes) {
            ASSERT_EQ(word, 0u) << r;
        }
    }
}

enum class TFile { Absent, Good, OtherGood, Interrupted, Short, UpgradeMark, HugeCount };

struct TLoadCase {
    const char* Name;
    TFile Main;
    TFile Backup;
    TTableSource Source;
    int Count;
    std::int64_t FirstIdd; // number in row 1 after the load
};

void PrintTo(const TLoadCase& c, std::ostream* os) {
    *os << c.Name;
}

class TLoadCases : public TTableFileTest, public ::testing::WithParamInterface<TLoadCase> {};

TEST_P(TLoadCases, EndsWithAConsistentTableAndBothFiles) {
    const TLoadCase& c = GetParam();
    auto make = [](TFile kind) -> TBytes {
        switch (kind) {
        case TFile::Good:
            return Variant(3, 3, 0x12345678);
        case TFile::OtherGood:
            return Variant(3, 3, 0x77777777);
        case TFile::Interrupted: // a save cut short: the header says 5, the last row 4
            return Variant(5, 4, 0x55555555);
        case TFile::Short:
            return TBytes(Reference().begin(), Reference().begin() + 1000);
        case TFile::UpgradeMark: { // older versions marked a whole save in row 10001
            TBytes image = Variant(3, 0, 0x33333333);
            SetLe16(image, At(10001, RowOffset), 3);
            return image;
        }
        case TFile::HugeCount: // consistent, but more rows than a table can hold
            return Variant(50000, 50000, 0x66666666);
        case TFile::Absent:
            break;
        }
        return {};
    };
    if (c.Main != TFile::Absent) {
        WriteFileBytes(MainFile(), make(c.Main));
    }
    if (c.Backup != TFile::Absent) {
        WriteFileBytes(BackupFile(), make(c.Backup));
    }
    // Files of the earlier format never survive a start.
    WriteFileBytes(Home / "main.bup", TBytes(10, 1));

    const TLoadReport report = StartLoadInSocket(Hooks);
    EXPECT_EQ(report.Source, c.Source);
    EXPECT_FALSE(report.ConverterRun);
    EXPECT_TRUE(Pauses.empty()) << "no converter installed, nothing to wait for";
    EXPECT_TRUE(report.FilesWritten);
    {
        TTablesGuard guard;
        EXPECT_EQ(Count(), c.Count);
        EXPECT_EQ(Val(RegTable[1].IDD), c.FirstIdd);
        if (c.Source == TTableSource::Reset || c.Source == TTableSource::Created) {
            EXPECT_EQ(Val(RegTable[0].PacketType),
                      c.Source == TTableSource::Reset ? ResetPacketType : 0u);
        }
    }
    ExpectBothFilesWhole(c.Count);
    EXPECT_FALSE(fs::exists(Home / "main.bup"));
    EXPECT_FALSE(fs::exists(Home / "main.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, TLoadCases,
    ::testing::Values(
        TLoadCase{"Nothing", TFile::Absent, TFile::Absent, TTableSource::Created, 0, 0},
        TLoadCase{"MainOnly", TFile::Good, TFile::Absent, TTableSource::Main, 3, 0x12345678},
        TLoadCase{"MainPreferred", TFile::Good, TFile::OtherGood, TTableSource::Main, 3,
                  0x12345678},
        TLoadCase{"BackupOnly", TFile::Absent, TFile::OtherGood, TTableSource::Main, 3, 0x77777777},
        TLoadCase{"InterruptedMainGoodBackup", TFile::Interrupted, TFile::OtherGood,
                  TTableSource::Backup, 3, 0x77777777},
        TLoadCase{"InterruptedMainNoBackup", TFile::Interrupted, TFile::Absent, TTableSource::Reset,
                  0, 0},
        TLoadCase{"InterruptedBoth", TFile::Interrupted, TFile::Interrupted, TTableSource::Reset, 0,
                  0},
        TLoadCase{"ShortMainGoodBackup", TFile::Short, TFile::OtherGood, TTableSource::Main, 3,
                  0x77777777},
        TLoadCase{"ShortMainNoBackup", TFile::Short, TFile::Absent, TTableSource::Created, 0, 0},
        TLoadCase{"ShortBoth", TFile::Short, TFile::Short, TTableSource::Created, 0, 0},
        TLoadCase{"GoodMainShortBackup", TFile::Good, TFile::Short, TTableSource::Main, 3,
                  0x12345678},
        TLoadCase{"UpgradeMarkOnMain", TFile::UpgradeMark, TFile::Absent, TTableSource::Main, 3,
                  0x33333333},
        TLoadCase{"UpgradeMarkNotOnBackup", TFile::Interrupted, TFile::UpgradeMark,
                  TTableSource::Reset, 0, 0},
        TLoadCase{"HugeCountIsDamage", TFile::HugeCount, TFile::Good, TTableSource::Backup, 3,
                  0x12345678}),
    [](const ::testing::TestParamInfo<TLoadCase>& info) { return std::string(info.param.Name); });

// The converter is a real program (a shell script) started by the default runner; only the
// pauses are skipped.
class TConverterTest : public TTableFileTest {
  protected:
    void InstallConverter(const std::string& body) {
        const fs::path program = Home / "Logmorph";
        std::ofstream(program) << "#!/bin/sh\necho \"run:$*\" >> calls.txt\n" << body;
        fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    }
    std::string Calls() const {
        const auto text = ReadTextFile(Home / "calls.txt");
        return text.value_or("");
    }
};

TEST_F(TConverterTest, ConvertsAShortTableThenRunsWithZip) {
    WriteFileBytes(Home / "converted.img", Variant(3, 3, 0x44444444));
    WriteFileBytes(MainFile(), TBytes(500, 7));
    InstallConverter("[ -z \"$1\" ] && cp converted.img main_new.log\nexit 0\n");

    const TLoadReport report = StartLoadInSocket(Hooks);
    EXPECT_TRUE(report.ConverterRun);
    EXPECT_EQ(Calls(), "run:\nrun:-zip\n");
    EXPECT_EQ(Pauses, (std::vector<int>{2000, 2000}));
    EXPECT_EQ(report.Source, TTableSource::Main);
    TTablesGuard guard;
    EXPECT_EQ(Val(RegTable[1].IDD), 0x44444444);
}

TEST_F(TConverterTest, AFileStillShortAfterConversionIsDeletedAndTheBackupUsed) {
    WriteFileBytes(MainFile(), TBytes(500, 7));
    WriteFileBytes(BackupFile(), Variant(3, 3, 0x77777777));
    InstallConverter("exit 3\n");

    const TLoadReport report = StartLoadInSocket(Hooks);
    EXPECT_TRUE(report.ConverterRun);
    EXPECT_EQ(Calls(), "run:\nrun:-zip\n");
    {
        TTablesGuard guard;
        EXPECT_EQ(Val(RegTable[1].IDD), 0x77777777);
    }
    ExpectBothFilesWhole(3);
}

TEST_F(TConverterTest, AWholeTableDoesNotRunTheConverter) {
    WriteFileBytes(MainFile(), Reference());
    InstallConverter("exit 0\n");
    EXPECT_FALSE(StartLoadInSocket(Hooks).ConverterRun);
    EXPECT_EQ(Calls(), "");
}

TEST_F(TTableFileTest, SavedTableLoadsWithItsRowsAndCount) {
    {
        TTablesGuard guard;
        SetCount(2);
        for (int r = 1; r <= 2; ++r) {
            SetRowIDD(r, 0x10000000 + r);
            RegTable[r].Row = static_cast<std::uint16_t>(r);
            RegTable[r].Ver = -13;
            RegTable[r].Oper.Assign(OperMts);
            RegTable[r].ConnectTime = 44260.25;
            RegTable[r].TrafficAllIn = 5000u + static_cast<std::uint32_t>(r);
            RegTable[r].Disconnect = 15;
            RegTable[r].Info2.Assign("note");
        }
    }
    ASSERT_TRUE(SaveRegTable(MainFile()));
    ResetTables();

    EXPECT_EQ(StartLoadInSocket(Hooks).Source, TTableSource::Main);
    TTablesGuard guard;
    EXPECT_EQ(Count(), 2);
    for (int r = 1; r <= 2; ++r) {
        EXPECT_EQ(Val(RegTable[r].IDD), 0x10000000 + r);
        EXPECT_EQ(Val(RegTable[r].Row), r);
        EXPECT_EQ(Val(RegTable[r].Ver), -13);
        EXPECT_EQ(RegTable[r].Oper.Str(), OperMts);
        EXPECT_DOUBLE_EQ(Val(RegTable[r].ConnectTime), 44260.25);
        EXPECT_EQ(Val(RegTable[r].TrafficAllIn), 5000u + static_cast<std::uint32_t>(r));
        EXPECT_EQ(RegTable[r].Info2.Str(), "note");
    }
    EXPECT_EQ(FirstRowOfIDD(0x10000002), 2);
}

// The move of a description from Info1 into an empty Info2 is for tables of older versions
// only: a row saved by this server with a description and no note (as the connection
// dialog writes it) comes back with its description, whether the table began as an older
// file, was created empty or was reset.
TEST_F(TTableFileTest, ADescriptionWithoutANoteStaysADescriptionAcrossRestarts) {
    enum class TStart { OlderFile, NoFile, Reset };
    for (const TStart start : {TStart::OlderFile, TStart::NoFile, TStart::Reset}) {
        SCOPED_TRACE(static_cast<int>(start));
        ResetTables();
        fs::remove(MainFile());
        fs::remove(BackupFile());
        if (start == TStart::OlderFile) {
            WriteFileBytes(MainFile(), Reference());
        }
        StartLoadInSocket(Hooks);
        if (start == TStart::Reset) {
            ASSERT_TRUE(ResetTable());
        }
        int added = 0;
        {
            TTablesGuard guard;
            added = AppendClearedRow();
            SetRowIDD(added, 0x90020001);
            RegTable[added].Row = static_cast<std::uint16_t>(added);
            RegTable[added].Info1.Assign("desc");
        }
        ASSERT_TRUE(SaveRegTable(MainFile()));
        ResetTables();

        StartLoadInSocket(Hooks);
        TTablesGuard guard;
        ASSERT_EQ(Count(), added);
        EXPECT_EQ(RegTable[added].Info1.Str(), "desc");
        EXPECT_TRUE(RegTable[added].Info2.Empty());
        if (start == TStart::OlderFile) {
            // The older file's own description was moved once, at the first load.
            EXPECT_TRUE(RegTable[1].Info1.Empty());
            EXPECT_EQ(RegTable[1].Info2.Str(), DescriptionText);
        }
    }
}

// Reads of files the test makes unreadable fail on this thread for as long as it lives:
// chmod 000 alone, and as root also a file-system identity without root's right to read
// anything (the identity is per thread, and changing it back gives that right back).
class TUnreadableFiles {
  public:
    explicit TUnreadableFiles(const fs::path& folder) {
        if (::geteuid() == 0) {
            // The folder stays writable for the identity the load then runs as.
            fs::permissions(folder, fs::perms::all);
            ::setfsuid(65534);
            Switched = ::setfsuid(65534) == 65534;
        }
    }
    ~TUnreadableFiles() {
        if (Switched) {
            ::setfsuid(0);
        }
    }
    TUnreadableFiles(const TUnreadableFiles&) = delete;
    TUnreadableFiles& operator=(const TUnreadableFiles&) = delete;
    bool Works() const { return ::geteuid() != 0 || Switched; }

  private:
    bool Switched = false;
};

// A table file that exists whole but cannot be read (another account owns it after the
// service changed user) may hold the whole list: it is renamed aside under a name that
// says so before its place is written, and only then does the load go on as before.
TEST_F(TTableFileTest, UnreadableTableFilesAreKeptAsideNotOverwritten) {
    struct TCase {
        const char* Name;
        bool MainUnreadable, BackupUnreadable;
        TTableSource Source;
        int Count;
    };
    const TCase cases[] = {
        {"both", true, true, TTableSource::Reset, 0},
        {"main", true, false, TTableSource::Backup, 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetTables();
        for (const auto& entry : fs::directory_iterator(Home)) {
            fs::remove_all(entry.path());
        }
        const TBytes mainBytes = Variant(3, 3, 0x12345678);
        const TBytes backupBytes = Variant(3, 3, 0x77777777);
        WriteFileBytes(MainFile(), mainBytes);
        WriteFileBytes(BackupFile(), backupBytes);
        if (c.MainUnreadable) {
            fs::permissions(MainFile(), fs::perms::none);
        }
        if (c.BackupUnreadable) {
            fs::permissions(BackupFile(), fs::perms::none);
        }
        TLoadReport report;
        {
            TUnreadableFiles unreadable(Home);
            ASSERT_TRUE(unreadable.Works());
            report = StartLoadInSocket(Hooks);
        }
        EXPECT_EQ(report.Source, c.Source);
        EXPECT_TRUE(report.FilesWritten);
        {
            TTablesGuard guard;
            EXPECT_EQ(Count(), c.Count);
        }
        ASSERT_EQ(report.KeptAside.size(),
                  static_cast<std::size_t>(c.MainUnreadable + c.BackupUnreadable));
        std::vector<TBytes> kept;
        for (const fs::path& aside : report.KeptAside) {
            EXPECT_EQ(aside.parent_path(), Home);
            EXPECT_NE(aside.filename().string().find(".unreadable-"), std::string::npos) << aside;
            fs::permissions(aside, fs::perms::owner_read);
            kept.push_back(FileBytes(aside));
        }
        // What the files held is still there, byte for byte, under the new names.
        EXPECT_EQ(kept.front(), mainBytes);
        if (c.BackupUnreadable) {
            EXPECT_EQ(kept.back(), backupBytes);
        }
        ExpectBothFilesWhole(c.Count);
    }
}

TEST_F(TTableFileTest, UnreadableNameCarriesTheMoment) {
    const TDateTime at = EncodeDateTime({2024, 3, 5, 7, 8, 9, 0});
    EXPECT_EQ(UnreadableName(Home / "main_new.bup", at),
              Home / "main_new.bup.unreadable-05-03-2024_07-08-09");
}

TEST_F(TTableFileTest, WriteIntoAMissingFolderFailsAndLeavesNothing) {
    TRowImage rows(RowTotal);
    EXPECT_FALSE(WriteTableFile(Home / "no-such-folder" / "main_new.log", rows));
    EXPECT_FALSE(fs::exists(Home / "no-such-folder"));
}

TEST_F(TTableFileTest, ResetClosesChannelPortsAndWritesAnEmptyTable) {
    RecordClosesOnly();
    {
        TTablesGuard guard;
        SetCount(1);
        SetRowIDD(1, 0x12345678);
        RegTable[1].Row = 1;
        RegTable[1].PortSocket = 901;
        RegTable[1].PortUse1 = 1;
    }
    ASSERT_TRUE(ResetTable());
    EXPECT_EQ(test::ClosedByTables(), (std::vector<int>{901}));
    {
        TTablesGuard guard;
        EXPECT_EQ(Count(), 0);
        EXPECT_EQ(Val(RegTable[1].IDD), 0);
        EXPECT_EQ(FirstRowOfIDD(0x12345678), -1);
        EXPECT_EQ(Val(RegTable[0].PacketType), ResetPacketType);
        EXPECT_EQ(Val(RegTable[0].Disconnect), 15);
    }
    const TBytes file = FileBytes(MainFile());
    ASSERT_EQ(file.size(), TableFileSize);
    EXPECT_EQ(Le16(file, At(0, RowOffset)), 0);
    EXPECT_EQ(Le64(file, RowSize), 0u);
}

TEST(MinutePositionTest, MinuteOfTheDayToWordAndBit) {
    struct TCase {
        int Hour, Minute, Word, Bit;
    };
    for (const TCase c : {TCase{0, 0, 0, 0}, TCase{1, 3, 0, 63}, TCase{1, 4, 1, 0},
                          TCase{12, 30, 11, 46}, TCase{23, 59, 22, 31}}) {
        const TMinutePosition p =
            MinutePosition(EncodeDateTime({2021, 3, 5, c.Hour, c.Minute, 59, 999}));
        EXPECT_EQ(p.Word, c.Word) << c.Hour << ":" << c.Minute;
        EXPECT_EQ(p.Bit, c.Bit) << c.Hour << ":" << c.Minute;
    }
}

TEST(MinutePositionTest, DailyFileNames) {
    const TDateTime day = EncodeDateTime({2021, 3, 5, 23, 59, 0, 0});
    EXPECT_EQ(MinuteLogName(day), "Log/log__05-03-2021_00-00.tlg");
    EXPECT_EQ(SnapshotName(day), "Log/MainTab/main_new__05-03-2021.bup");
}

} // namespace
} // namespace vexa
