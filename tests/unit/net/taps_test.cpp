// Terminal rendering, SendStr's code pages and the data log file, with a fixed clock and a
// temporary installation folder.
#include "common/gateway_number.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/net/taps.h"
#include "tests/support/bytes.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_folder.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>

namespace vexa {
namespace {

using test_support::TBytes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The table probes the edges of each byte range: every byte below 0x20 shows as one space,
// printable ASCII shows as itself, the upper half maps to letters in two runs, and the bytes from
// 0xB0 to 0xDF between those runs show as the single byte 0x7F.
TEST(Taps, TerminalTextRendering) {
    const struct {
        std::uint8_t Byte;
        const char* Shown;
    } cases[] = {
        {0x00, " "},    {0x0A, " "},      {0x1F, " "},      {0x20, " "},      {0x41, "A"},
        {0x7E, "~"},    {0x7F, "\x7F"},   {0x80, "\u0410"}, {0xAF, "\u043F"}, {0xB0, "\x7F"},
        {0xDF, "\x7F"}, {0xE0, "\u0440"}, {0xFF, "\u045F"},
    };
    // The byte is printed as an int on failure, so a mismatch names its case even when the
    // rendered text is unprintable.
    for (const auto& c : cases) {
        EXPECT_EQ(RenderTerminalBytes(TBytes{c.Byte}, false), c.Shown) << int(c.Byte);
    }
    // These are the same six bytes that EncodeSendStr produces for this word with its code 866
    // flag, so the terminal reads what SendStr writes.
    EXPECT_EQ(RenderTerminalBytes(TBytes{0x8F, 0xE0, 0xA8, 0xA2, 0xA5, 0xE2}, false), "Привет");
    // In hex mode each byte becomes two uppercase digits and a blank, so three bytes give nine
    // characters, the trailing blank included.
    EXPECT_EQ(RenderTerminalBytes(TBytes{0x01, 0xAB, 0xFF}, true), "01 AB FF ");
    // An empty block gives no text at all in hex mode, not even a lone blank.
    EXPECT_EQ(RenderTerminalBytes(TBytes{}, true), "");
}

TEST(Taps, TerminalLineNamesTheDirection) {
    // Only hh:mm:ss of this timestamp reach the line; the date and milliseconds are dropped.
    const TDateTime time = EncodeDateTime({2024, 3, 5, 12, 34, 56, 0});
    // Traffic towards the gateway is tagged "G<-Vexa" and followed by the time, a colon, a blank
    // and the rendered bytes.
    EXPECT_EQ(TerminalLine(TBytes{'O', 'K'}, DirectionToGateway, time, false),
              "G<-Vexa 12:34:56: OK");
    // The last argument switches to hex for this call only.
    EXPECT_EQ(TerminalLine(TBytes{'O', 'K'}, DirectionFromGateway, time, true),
              "G->Vexa 12:34:56: 4F 4B ");
}

// Collects every terminal line so the test can compare them; the mutex serialises concurrent
// AddTerminalLine calls on Lines.
class TRecordingView final : public TNullView {
  public:
    void AddTerminalLine(std::string_view line) override {
        std::lock_guard lock(Mutex);
        Lines.emplace_back(line);
    }
    std::mutex Mutex;
    std::vector<std::string> Lines;
};

// SendTerm reads the installed view and clock and the process-wide TerminalHex flag, so the test
// installs all of them first and removes the view and clock before its local objects go out of
// scope.
TEST(Taps, SendTermRendersAsTheTerminalChoiceSaysAndNeverReadsPastTheBuffer) {
    TRecordingView view;
    SetView(&view);
    TFixedClock clock(EncodeDateTime({2024, 3, 5, 1, 2, 3, 0}));
    SetClock(&clock);

    const TBytes block{'A', 'B', 'C'};
    // A length of 2 limits the line to the first two bytes, giving "AB".
    SendTerm(block, DirectionFromGateway, 2);
    TerminalHex.store(true);
    // A length past the end is clamped to the block: the three bytes are rendered and nothing
    // beyond them is read.
    SendTerm(block, DirectionToGateway, 1000); // longer than the block: only the block
    // TerminalHex is shared by every test in the process, so it is reset straight away.
    TerminalHex.store(false);

    SetClock(nullptr);
    SetView(nullptr);
    EXPECT_EQ(view.Lines,
              (std::vector<std::string>{"G->Vexa 01:02:03: AB", "G<-Vexa 01:02:03: 41 42 43 "}));
}

// Each code page gives the same letters different bytes; the numero sign becomes "N" under code
// 866; an embedded NUL becomes a blank; every character a page lacks, and every byte that is not
// UTF-8, becomes one '?'.
TEST(Taps, EncodeSendStrCodePages) {
    const struct {
        std::string Text;
        bool Cp866;
        TBytes Expected;
    } cases[] = {
        {"№1", true, {0x4E, 0x31}},
        {"Привет", true, {0x8F, 0xE0, 0xA8, 0xA2, 0xA5, 0xE2}},
        {"Привет", false, {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}},
        {"АпрЯ", true, {0x80, 0xAF, 0xE0, 0x9F}},
        {"АЯая", false, {0xC0, 0xDF, 0xE0, 0xFF}},
        {"Ёё", true, {0xF0, 0xF1}},
        {"Ёё№", false, {0xA8, 0xB8, 0xB9}},
        {std::string("a\0b", 3), false, {'a', ' ', 'b'}},
        // Characters neither code page has, and bytes that are not UTF-8.
        {"€Ω", true, {'?', '?'}},
        {"Ω", false, {'?'}},
        {"\xFF", true, {'?'}},
        {"\xFF", false, {'?'}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeSendStr(c.Text, false, c.Cp866), c.Expected)
            << c.Text << (c.Cp866 ? " 866" : " 1251");
    }
}

// The carriage-return flag appends 0x0D, even to empty text.
TEST(Taps, EncodeSendStrCarriageReturnAndLimit) {
    EXPECT_EQ(EncodeSendStr("AT", true, false), (TBytes{'A', 'T', 0x0D}));
    EXPECT_EQ(EncodeSendStr("", true, true), (TBytes{0x0D}));

    // The 2000 letters are cut to exactly SendStrLimit bytes.
    const std::string longText(2000, 'A');
    EXPECT_EQ(EncodeSendStr(longText, false, false), TBytes(SendStrLimit, 'A'));
    // A requested carriage return counts within the limit, so only SendStrLimit - 1 letters come
    // before it.
    TBytes withCr(SendStrLimit - 1, 'A');
    withCr.push_back(0x0D);
    EXPECT_EQ(EncodeSendStr(longText, true, true), withCr);

    // The limit counts bytes sent, not bytes of UTF-8 text.
    std::string cyrillic;
    // The 1500 letters are 3000 bytes of UTF-8 but encode to one byte each; getting SendStrLimit
    // bytes of 0xDF shows the cut is applied after encoding.
    for (int i = 0; i < 1500; ++i) {
        cyrillic += "Я";
    }
    EXPECT_EQ(EncodeSendStr(cyrillic, false, false), TBytes(SendStrLimit, 0xDF));
}

TEST(Taps, SendStrSendsTheEncodedBytesInOneSend) {
    auto [client, server] = test_support::ConnectedPair();
    ASSERT_TRUE(client.Valid() && server.Valid());
    // The return value is the count of bytes sent: two encoded bytes plus the carriage return make
    // 3.
    EXPECT_EQ(SendStr(server.Get(), "№1", true, true), 3);
    EXPECT_EQ(test_support::ReadWithDeadline(client.Get(), 3, 5s), (TBytes{0x4E, 0x31, 0x0D}));
    // Descriptor 0 and negative descriptors are both refused with -1.
    EXPECT_EQ(SendStr(0, "x", false, false), -1);
    EXPECT_EQ(SendStr(-1, "x", false, false), -1);
}

// Data log lines use semicolons and a bracketed time, then each byte as hex with a blank; an empty
// block still ends in that prefix's blank.
TEST(Taps, DataLogLineFormat) {
    const TDateTime time = EncodeDateTime({2024, 3, 5, 23, 59, 58, 0});
    EXPECT_EQ(DataLogLine(TBytes{0x01, 0xFE}, DirectionToGateway, time),
              "G<-Vexa;[23:59:58]; 01 FE ");
    EXPECT_EQ(DataLogLine(TBytes{}, DirectionFromGateway, time), "G->Vexa;[23:59:58]; ");
}

// Points the paths at a temporary folder, installs a fixed clock and switches record logging on
// for one gateway; TearDown restores settings, paths and clock so later tests see the originals.
class DataLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SavedSettings = *CurrentSettings();
        SavedPaths = Paths();
        SetPaths(TPaths(Folder.Path()));
        SetClock(&Clock);
        TSettings settings = SavedSettings;
        settings.RecordLogEnabled = true;
        // The setting's decimal digits match the hex form 0x12345678 that IsLoggedGateway accepts.
        settings.RecordLogGate = 12345678;
        PublishSettings(settings);
    }
    void TearDown() override {
        PublishSettings(SavedSettings);
        SetPaths(SavedPaths);
        SetClock(nullptr);
    }
    test_support::TTempFolder Folder;
    TFixedClock Clock{EncodeDateTime({2024, 3, 5, 12, 34, 56, 0})};
    TSettings SavedSettings;
    TPaths SavedPaths;
};

TEST_F(DataLogTest, LoggedGatewayBlockFromTheGatewayIsOneHexLine) {
    ASSERT_TRUE(IsLoggedGateway(0x12345678));
    const TBytes block{0x01, 0x02, 0x0A, 0x99};
    // The last argument is the count of bytes to log: three of the four here, and one in the next
    // call.
    EXPECT_TRUE(SendFileLog(block, 0x12345678, DirectionFromGateway, 3));
    // One second later, so the second line carries 12:34:57.
    Clock.AdvanceSeconds(1);
    EXPECT_TRUE(SendFileLog(block, 0x12345678, DirectionToGateway, 1));

    // The file name joins the gateway number in hex with the clock's date as dd.mm.yyyy; every
    // line ends in CR LF.
    const auto text = ReadTextFile(Folder.Path() / "gate-12345678_05.03.2024.log");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "G->Vexa;[12:34:56]; 01 02 0A \r\n"
                     "G<-Vexa;[12:34:57]; 01 \r\n");
}

TEST_F(DataLogTest, EachDayHasItsOwnFile) {
    EXPECT_TRUE(SendFileLog(TBytes{0xAA}, 0x12345678, DirectionFromGateway, 1));
    // Past midnight the next line opens a new file named for the new date instead of appending to
    // the earlier one.
    Clock.Set(EncodeDateTime({2024, 3, 6, 0, 0, 1, 0}));
    EXPECT_TRUE(SendFileLog(TBytes{0xBB}, 0x12345678, DirectionFromGateway, 1));
    EXPECT_EQ(ReadTextFile(Folder.Path() / "gate-12345678_05.03.2024.log"),
              "G->Vexa;[12:34:56]; AA \r\n");
    EXPECT_EQ(ReadTextFile(Folder.Path() / "gate-12345678_06.03.2024.log"),
              "G->Vexa;[00:00:01]; BB \r\n");
}

TEST_F(DataLogTest, OnlyTheConfiguredGatewayIsLoggedAndOnlyWhenSwitchedOn) {
    EXPECT_FALSE(IsLoggedGateway(12345678)); // the decimal reading itself is not the number
    EXPECT_FALSE(IsLoggedGateway(0x12345679));

    TSettings settings = *CurrentSettings();
    settings.RecordLogEnabled = false;
    PublishSettings(settings);
    EXPECT_FALSE(IsLoggedGateway(0x12345678));

    settings.RecordLogEnabled = true;
    // A negative gate matches no gateway number, even with logging on.
    settings.RecordLogGate = -5; // not a gateway number in any reading
    PublishSettings(settings);
    EXPECT_FALSE(IsLoggedGateway(0x12345678));
}

TEST_F(DataLogTest, AnUnwritableFolderLosesTheLineAndNothingElse) {
    SetPaths(TPaths(Folder.Path() / "missing" / "folder"));
    // The write failure comes back as false rather than as an exception, and no folder is created
    // for it.
    EXPECT_FALSE(SendFileLog(TBytes{0x01}, 0x12345678, DirectionFromGateway, 1));
}

// A gateway that talks all day keeps its latest traffic: the day's file turns at its
// limit instead of growing until the disk is full.
TEST_F(DataLogTest, ADayFileThatWouldPassItsLimitTurnsToDotOne) {
    const fs::path day = Folder.Path() / "gate-12345678_05.03.2024.log";
    // Nearly full already (sparse: no test writes 32 MB).
    { std::ofstream(day) << "first"; }
    // The file is extended to 10 bytes below DataLogLimit; the 34-byte line below would pass the
    // limit, so the file must turn first.
    fs::resize_file(day, static_cast<std::uintmax_t>(DataLogLimit - 10));
    ASSERT_TRUE(SendFileLog(TBytes{0x01, 0x02, 0x03, 0x04}, 0x12345678, DirectionFromGateway, 4));
    EXPECT_EQ(ReadTextFile(day), "G->Vexa;[12:34:56]; 01 02 03 04 \r\n");
    // The old contents move to the ".1" file with their size kept, and the day file restarts with
    // just the new line.
    EXPECT_EQ(FileSizeOf(Folder.Path() / "gate-12345678_05.03.2024.log.1"), DataLogLimit - 10);
}

TEST(Taps, DataLogNamesAreTheDailyFilesAndTheirTurns) {
    struct TCase {
        const char* Name;
        bool DataLog;
    };
    // A name needs "gate-", eight digits, "_", a dd.mm.yyyy date and ".log", optionally ".1";
    // seven digits, a letter among them, another extension, a ".2" turn, a dash before the date or
    // a leading prefix all fail.
    const TCase cases[] = {
        {"gate-12345678_05.03.2024.log", true},
        {"gate-90020000_31.12.2023.log.1", true},
        {"gate-1234567_05.03.2024.log", false},
        {"gate-1234567Z_05.03.2024.log", false},
        {"gate-12345678_05.03.2024.txt", false},
        {"gate-12345678_05.03.2024.log.2", false},
        {"main_new.log", false},
        {"gate-12345678-05.03.2024.log", false},
        {"xgate-12345678_05.03.2024.log", false},
        {"", false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(IsDataLogName(c.Name), c.DataLog) << c.Name;
    }
}

// Daily data logs last written more than a month ago go; anything else in the folder,
// however old, stays.
TEST_F(DataLogTest, OldDataLogsArePrunedAndNothingElse) {
    const auto now = fs::file_time_type::clock::now();
    struct TFile {
        const char* Name;
        int DaysOld;
        bool Stays;
    };
    const TFile files[] = {
        {"gate-12345678_01.01.2024.log", 40, false},
        {"gate-12345678_01.01.2024.log.1", 40, false},
        {"gate-12345678_03.02.2024.log", 30, true},
        {"gate-12345678_05.03.2024.log", 0, true},
        {"main_new.log", 400, true},
        {"gate-notes.txt", 400, true},
    };
    for (const TFile& f : files) {
        std::ofstream(Folder.Path() / f.Name) << "x";
        // Ages are whole days before the same "now" later given to PruneDataLogs, so the 30-day
        // file stays while both 40-day files go.
        fs::last_write_time(Folder.Path() / f.Name, now - std::chrono::hours(24 * f.DaysOld));
    }
    // The return is the count removed: the old day log and its ".1" turn; files with other names
    // stay however old.
    EXPECT_EQ(PruneDataLogs(now), 2);
    for (const TFile& f : files) {
        EXPECT_EQ(fs::exists(Folder.Path() / f.Name), f.Stays) << f.Name;
    }
}

} // namespace
} // namespace vexa
