// The general list: its file layout byte for byte, the loader on the lines the writer
// never produces, the field capacities and the start-up copy.
#include "log_test_folder.h"
#include "platform/datetime.h"
#include "server/logs/general_list.h"

#include <gtest/gtest.h>
#include <string>
#include <unordered_set>
#include <vector>

namespace vexa {
namespace {

using test::TLogTestFolder;

// The reference file is both the loader's input and the exact bytes the writer must produce again,
// so any change to the file layout shows up as a failed round trip.
const std::string ReferenceFile = std::string(VEXA_TEST_DATA) + "/logs/general_list.ini";

// Plain-string form of one entry; the defaulted == compares all nine fields, so a difference in
// any one of them fails the comparison.
struct TFields {
    std::string ID, IMEI, RSSI, Connect, Disconnect, InTraffic, OutTraffic, Note1, Note2;
    bool operator==(const TFields&) const = default;
};

// Str() yields the text as stored, so truncation to a field's capacity is visible in every
// comparison.
TFields FieldsOf(const TGlobalLogSegment& e) {
    return {e.ID.Str(),         e.IMEI.Str(),       e.RSSI.Str(),
            e.Connect.Str(),    e.Disconnect.Str(), e.InTraffic.Str(),
            e.OutTraffic.Str(), e.Note1.Str(),      e.Note2.Str()};
}

// Keeps the list's own order, so tests check both the fields and the order of the sections.
std::vector<TFields> FieldsOf(const TGeneralList& list) {
    std::vector<TFields> out;
    for (const auto& e : list.Entries()) {
        out.push_back(FieldsOf(e));
    }
    return out;
}

// CloseGlobalLog writes the loaded list to out.ini, and that file must equal the reference byte
// for byte; out.ini.new must not remain after a successful close.
TEST(GeneralListFormat, ReferenceFileLoadsAndIsWrittenBackByteForByte) {
    TLogTestFolder home;
    // The log list is global state, so each test that uses the global functions clears it first to
    // keep earlier tests from leaking in.
    ResetGlobalLog();
    const auto reference = ReadTextFile(ReferenceFile);
    ASSERT_TRUE(reference);

    ASSERT_EQ(OpenGlobalLog(ReferenceFile), 2);
    const TGeneralList list = GlobalLogSnapshot();
    // The note fields hold raw bytes that are compared unchanged, so loading and writing must not
    // re-encode text.
    const TFields first{"12345678",
                        "356938035643809",
                        "23",
                        "05.03.2021 14:07:09",
                        "30.12.1899",
                        "4000000000",
                        "17",
                        "\xcd\xe0\xf1\xee\xf1\xed\xe0\xff 3",
                        "k=v; \xea\xee\xf2\xe5\xeb\xfc\xed\xe0\xff"};
    EXPECT_EQ(FieldsOf(list.Entries()[0]), first);
    EXPECT_EQ(list.Entries()[1].ID.Str(), "00000ABC");

    ASSERT_TRUE(CloseGlobalLog(home / "out.ini"));
    EXPECT_EQ(home.Get("out.ini"), reference);
    EXPECT_FALSE(std::filesystem::exists(home / "out.ini.new"));
}

// Entries are serialized in order of creation; each gives its section line plus eight keys in a
// fixed order, all ended by CR LF, with unwritten keys left empty.
TEST(GeneralListFormat, WrittenEntriesGiveNineCrLfLinesEach) {
    TGeneralList list;
    EXPECT_TRUE(list.Write("00000ABC", "RSSI", "7"));
    EXPECT_TRUE(list.Write("00000ABC", "Note #2", "x"));
    EXPECT_TRUE(list.Write("12345678", "IMEI", "1"));
    EXPECT_EQ(list.Serialize(), "[00000ABC]\r\nIMEI=\r\nRSSI=7\r\nConnect=\r\nDisconnect=\r\n"
                                "In traffic=\r\nOut traffic=\r\nNote #1=\r\nNote #2=x\r\n"
                                "[12345678]\r\nIMEI=1\r\nRSSI=\r\nConnect=\r\nDisconnect=\r\n"
                                "In traffic=\r\nOut traffic=\r\nNote #1=\r\nNote #2=\r\n");
}

// After writing, serializing and reloading, each CR and each LF inside the value has become a
// space: CR LF gives two spaces and the lone LF gives one. Because of this, the bracketed text
// stays inside Note #2 and reloading finds one section, not two.
TEST(GeneralListFormat, LineBreaksInsideATextCannotForgeASection) {
    TGeneralList list;
    list.Write("00000001", "Note #2", "one\r\n[DEADBEEF]\nIMEI=2");
    TGeneralList reloaded;
    ASSERT_EQ(reloaded.Load(list.Serialize()), 1);
    EXPECT_EQ(reloaded.Entries()[0].Note2.Str(), "one  [DEADBEEF] IMEI=2");
}

// One table row: Name labels the failure through SCOPED_TRACE, and Expected lists the entries in
// load order.
struct TLoadCase {
    const char* Name;
    std::string Text;
    std::vector<TFields> Expected;
};

// Most cases set only ID, IMEI and Note #2; every other field stays empty, as an unwritten key
// loads.
TFields Only(std::string id, std::string imei = "", std::string note2 = "") {
    TFields f;
    f.ID = std::move(id);
    f.IMEI = std::move(imei);
    f.Note2 = std::move(note2);
    return f;
}

TEST(GeneralListLoad, LinesTheWriterNeverProduces) {
    // The seven keys besides IMEI; together with one IMEI line they make eight key lines, the most
    // a section reads.
    const std::string eightKeys = "RSSI=\nConnect=\nDisconnect=\nIn traffic=\nOut traffic=\n"
                                  "Note #1=\nNote #2=\n";
    // After a section line the loader counts at most eight nonblank key lines, whether known,
    // unknown or without =. Only exact keys assign, and the last assignment wins, so in the
    // case-sensitivity row "imei=1" and "IMEI =2" miss and IMEI ends up as "3". A section line
    // must start with [ and end with ]. Only a CR just before LF is stripped. IDs and IMEI are cut
    // to 30 characters, Note #2 to 100.
    const std::vector<TLoadCase> cases = {
        {"value keeps everything after the first =",
         "[A]\nNote #2=a=b==c\n",
         {Only("A", "", "a=b==c")}},
        {"key compared with case", "[A]\nimei=1\nIMEI =2\nIMEI=3\n", {Only("A", "3")}},
        {"unknown keys count as key lines",
         "[A]\nx=1\nx=2\nx=3\nx=4\nx=5\nx=6\nx=7\nx=8\nIMEI=9\n",
         {Only("A")}},
        {"a ninth key line is ignored",
         "[A]\nIMEI=1\n" + eightKeys + "IMEI=late\n",
         {Only("A", "1")}},
        {"lines without = count as key lines",
         "[A]\nnone\nnone\nnone\nnone\nnone\nnone\nnone\nnone\nIMEI=9\n",
         {Only("A")}},
        {"blank lines neither load nor count",
         "[A]\n\r\n\n" + eightKeys + "\r\nIMEI=1\n",
         {Only("A", "1")}},
        {"text before the first section is ignored",
         "IMEI=1\nnoise\n[A]\nIMEI=2\n",
         {Only("A", "2")}},
        {"a section line ends the entry early",
         "[A]\nIMEI=1\n[B]\nIMEI=2\n",
         {Only("A", "1"), Only("B", "2")}},
        {"lines ended by LF alone or cut short",
         "[A]\nIMEI=1\r\n[B]\r\nIMEI=2",
         {Only("A", "1"), Only("B", "2")}},
        {"a lone [ or a bracket inside is not a section", "[\n[A\nA]\n[A]x\n", {}},
        {"an empty section name is still a section", "[]\nIMEI=1\n", {Only("", "1")}},
        {"CR inside a line stays in the value", "[A]\nIMEI=1\r2\r\n", {Only("A", "1\r2")}},
        {"long texts are cut to the capacity",
         "[" + std::string(40, 'I') + "]\nIMEI=" + std::string(40, 'x') +
             "\nNote #2=" + std::string(120, 'n') + "\n",
         {Only(std::string(30, 'I'), std::string(30, 'x'), std::string(100, 'n'))}},
        {"empty text", "", {}},
    };
    // A fresh list for each case; Load returns the number of sections it found.
    for (const TLoadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TGeneralList list;
        EXPECT_EQ(list.Load(c.Text), static_cast<int>(c.Expected.size()));
        EXPECT_EQ(FieldsOf(list), c.Expected);
    }
}

// Load does not merge duplicate IDs. Find returns the first match, and Write updates that same
// entry, leaving the second untouched.
TEST(GeneralListLoad, DuplicateSectionsAreKeptAndTheFirstIsFound) {
    TGeneralList list;
    ASSERT_EQ(list.Load("[A]\nIMEI=1\n[A]\nIMEI=2\n"), 2);
    ASSERT_NE(list.Find("A"), nullptr);
    EXPECT_EQ(list.Find("A")->IMEI.Str(), "1");
    EXPECT_TRUE(list.Write("A", "IMEI", "3"));
    EXPECT_EQ(list.Entries()[0].IMEI.Str(), "3");
    EXPECT_EQ(list.Entries()[1].IMEI.Str(), "2");
}

// Load empties the list before parsing, so OLD is gone and a later Write for OLD appends a new
// entry, giving two.
TEST(GeneralListLoad, LoadingReplacesTheWholeList) {
    TGeneralList list;
    list.Write("OLD", "IMEI", "1");
    ASSERT_EQ(list.Load("[NEW]\n"), 1);
    EXPECT_EQ(list.Find("OLD"), nullptr);
    EXPECT_TRUE(list.Write("OLD", "IMEI", "2"));
    EXPECT_EQ(list.Entries().size(), 2u);
}

// When the path cannot be read as a file, OpenGlobalLog returns -1 and leaves the global list as
// it was.
TEST(GeneralListLoad, MissingFileReturnsMinusOneAndKeepsTheList) {
    TLogTestFolder home;
    ResetGlobalLog();
    WriteGlobalLog("00000001", "IMEI", "1");
    EXPECT_EQ(OpenGlobalLog(home / "absent.ini"), -1);
    EXPECT_EQ(OpenGlobalLog(home.Path()), -1); // a folder cannot be read as a file
    EXPECT_EQ(GlobalLogSnapshot().Entries().size(), 1u);
}

// Key names are case-sensitive. An unknown key makes Write return false, yet the entry is still
// created with empty fields.
TEST(GeneralListWrite, KeysAndCapacities) {
    TGeneralList list;
    EXPECT_FALSE(list.Write("00000001", "imei", "x"));
    ASSERT_NE(list.Find("00000001"), nullptr) << "an unknown key still creates the entry";
    EXPECT_EQ(list.Find("00000001")->IMEI.Str(), "");

    // Values longer than a field are cut and Write still returns true: Note #1 keeps 20
    // characters, Note #2 100 and Out traffic 30.
    EXPECT_TRUE(list.Write("00000001", "Note #1", "123456789012345678901234"));
    EXPECT_TRUE(list.Write("00000001", "Note #2", std::string(150, 'z')));
    EXPECT_TRUE(list.Write("00000001", "Out traffic", std::string(35, '9')));
    const TGlobalLogSegment& e = *list.Find("00000001");
    EXPECT_EQ(e.Note1.Str(), "12345678901234567890");
    EXPECT_EQ(e.Note2.Str(), std::string(100, 'z'));
    EXPECT_EQ(e.OutTraffic.Str(), std::string(30, '9'));
    EXPECT_EQ(list.Entries().size(), 1u);
}

// The 45-character ID is stored cut to the 30-character capacity. The second Write must match that
// stored ID, or a second entry would appear.
TEST(GeneralListWrite, AnIdLongerThanItsFieldIsFoundAgain) {
    TGeneralList list;
    const std::string id(45, 'F');
    list.Write(id, "IMEI", "1");
    list.Write(id, "RSSI", "2");
    ASSERT_EQ(list.Entries().size(), 1u);
    EXPECT_EQ(list.Entries()[0].RSSI.Str(), "2");
}

// GlobalLogID prints uppercase hex padded to at least eight digits. Wider values keep every digit,
// and -1 gives sixteen F digits. DateTimeText gives day.month.year and adds the time only when the
// time of day is not zero; one second past midnight already shows it. Zero gives the base date of
// the day count.
TEST(GeneralListText, SectionNamesAndDates) {
    EXPECT_EQ(GlobalLogID(0x12345678), "12345678");
    EXPECT_EQ(GlobalLogID(0xABC), "00000ABC");
    EXPECT_EQ(GlobalLogID(0), "00000000");
    EXPECT_EQ(GlobalLogID(0x190000ABC), "190000ABC");
    EXPECT_EQ(GlobalLogID(-1), "FFFFFFFFFFFFFFFF");

    const TDateTime day = EncodeDate(2021, 3, 5);
    EXPECT_EQ(DateTimeText(0), "30.12.1899");
    EXPECT_EQ(DateTimeText(day), "05.03.2021");
    EXPECT_EQ(DateTimeText(EncodeDateTime({2021, 3, 5, 0, 0, 1, 0})), "05.03.2021 00:00:01");
    EXPECT_EQ(DateTimeText(EncodeDateTime({2021, 3, 5, 14, 7, 9, 0})), "05.03.2021 14:07:09");
    EXPECT_EQ(DateTimeText(EncodeDateTime({2021, 3, 5, 12, 0, 0, 0})), "05.03.2021 12:00:00");
}

// What the writer puts into Connect and Disconnect reads back as the same moment; any
// other text reads as nothing.
TEST(GeneralListText, DatesReadBackOrNotAtAll) {
    // A zero value, a whole day and a moment with seconds must each parse back to an equal value.
    const TDateTime moment = EncodeDateTime({2021, 3, 5, 14, 7, 9, 0});
    for (const TDateTime t : {TDateTime{0}, EncodeDate(2021, 3, 5), moment}) {
        const auto back = DateTimeFromText(DateTimeText(t));
        ASSERT_TRUE(back.has_value()) << DateTimeText(t);
        EXPECT_DOUBLE_EQ(*back, t);
    }
    // Rejected texts: missing seconds, a one-digit day, another separator, a day the month lacks,
    // day zero, month 13, hour 24, a T separator, trailing junk, year zero and a sign.
    for (const char* text :
         {"", "05.03.2021 14:07", "5.03.2021", "05/03/2021", "31.04.2021", "00.03.2021",
          "05.13.2021", "05.03.2021 24:00:00", "05.03.2021T14:07:09", "05.03.2021 14:07:9x",
          "05.03.0000", "-5.03.2021"}) {
        EXPECT_FALSE(DateTimeFromText(text).has_value()) << text;
    }
}

// Sections of gateways gone from the list are judged by their last connection or
// disconnection; gateways in the list, never-connected ones and hand-edited dates stay.
TEST(GeneralListAge, OnlySectionsOfGatewaysLongGoneAreAged) {
    // Traced against the cutoff: 1 is unlisted and its last date is older, so it is aged; 2 is
    // listed, so it stays. 3 disconnected after the cutoff. 4 has only zero dates, so it never
    // connected. 5 has unparsable Connect text. 6 has a zero Disconnect, so its older Connect
    // decides and it is aged. That gives indices 0 and 5.
    TGeneralList list;
    list.Load("[00000001]\r\nConnect=01.01.2020\r\nDisconnect=02.01.2020 10:00:00\r\n"
              "[00000002]\r\nConnect=01.01.2020\r\nDisconnect=02.01.2020\r\n"
              "[00000003]\r\nConnect=01.01.2020\r\nDisconnect=05.06.2021\r\n"
              "[00000004]\r\nConnect=30.12.1899\r\nDisconnect=30.12.1899\r\n"
              "[00000005]\r\nConnect=sometime\r\nDisconnect=02.01.2020\r\n"
              "[00000006]\r\nConnect=03.01.2020\r\nDisconnect=30.12.1899\r\n");
    const std::unordered_set<std::string> listed = {"00000002"};
    const TDateTime before = EncodeDate(2021, 1, 1);
    const std::vector<std::size_t> aged = list.Aged(listed, before);
    EXPECT_EQ(aged, (std::vector<std::size_t>{0, 5}));

    // Serialize with indices writes only those entries, each in the full nine-line form.
    EXPECT_EQ(list.Serialize(aged), "[00000001]\r\nIMEI=\r\nRSSI=\r\nConnect=01.01.2020\r\n"
                                    "Disconnect=02.01.2020 10:00:00\r\nIn traffic=\r\n"
                                    "Out traffic=\r\nNote #1=\r\nNote #2=\r\n"
                                    "[00000006]\r\nIMEI=\r\nRSSI=\r\nConnect=03.01.2020\r\n"
                                    "Disconnect=30.12.1899\r\nIn traffic=\r\n"
                                    "Out traffic=\r\nNote #1=\r\nNote #2=\r\n");
    // Remove erases by index and keeps the remaining entries in their order, so 00000002 through
    // 00000005 are left.
    list.Remove(aged);
    ASSERT_EQ(list.Entries().size(), 4u);
    EXPECT_EQ(list.Entries()[0].ID.Str(), "00000002");
    EXPECT_EQ(list.Entries()[3].ID.Str(), "00000005");
    EXPECT_EQ(list.Find("00000001"), nullptr);
    ASSERT_NE(list.Find("00000005"), nullptr);
    EXPECT_EQ(list.Find("00000005")->Connect.Str(), "sometime");
}

// StartGeneralList copies GeneralList.ini over Temp/GeneralList.ini, replacing the old working
// copy, then loads the copy and returns its section count.
TEST(GeneralListStart, CopiesTheFileOverTheWorkingCopyThenLoadsIt) {
    TLogTestFolder home;
    ResetGlobalLog();
    home.Put("Temp/GeneralList.ini", "[OLD]\n");
    home.Put("GeneralList.ini", "[A]\r\nIMEI=1\r\n[B]\r\n");
    EXPECT_EQ(StartGeneralList(), 2);
    EXPECT_EQ(home.Get("Temp/GeneralList.ini"), "[A]\r\nIMEI=1\r\n[B]\r\n");
    EXPECT_EQ(GlobalLogSnapshot().Find("A")->IMEI.Str(), "1");
}

// With no main file, no copy is made and the existing working copy is loaded instead.
TEST(GeneralListStart, MissingFileLeavesTheOlderWorkingCopy) {
    TLogTestFolder home;
    ResetGlobalLog();
    home.Put("Temp/GeneralList.ini", "[OLD]\n");
    EXPECT_EQ(StartGeneralList(), 1);
    EXPECT_NE(GlobalLogSnapshot().Find("OLD"), nullptr);
}

// With neither file present, the result is -1 and the list is empty.
TEST(GeneralListStart, NothingAtAllGivesMinusOneAndAnEmptyList) {
    TLogTestFolder home;
    ResetGlobalLog();
    EXPECT_EQ(StartGeneralList(), -1);
    EXPECT_TRUE(GlobalLogSnapshot().Entries().empty());
}

// CloseGlobalLog returns false when the target's folder does not exist or when the target is
// itself a folder.
TEST(GeneralListClose, FailedWriteReturnsFalseAndKeepsTheOldFile) {
    TLogTestFolder home;
    ResetGlobalLog();
    WriteGlobalLog("00000001", "IMEI", "1");
    EXPECT_FALSE(CloseGlobalLog(home / "missing-folder/GeneralList.ini"));
    // The target is a folder: the rename over it fails, the folder stays.
    std::filesystem::create_directories(home / "taken");
    EXPECT_FALSE(CloseGlobalLog(home / "taken"));
    EXPECT_TRUE(std::filesystem::is_directory(home / "taken"));
}

} // namespace
} // namespace vexa
