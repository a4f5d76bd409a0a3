// The import modules' callbacks over the gateway table: the port checks in their order,
// the row a new Ethernet connection gets, descriptions, and the limits of texts and table.
#include "common/gateway_number.h"
#include "platform/codepage.h"
#include "server/plugins/import_callbacks.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <gtest/gtest.h>
#include <string>

namespace vexa {
namespace {

class ImportCallbacks : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetTables();
        TabChanged.store(false);
    }
    void TearDown() override { ResetTables(); }

    // Appends a row as the table holds it after loading.
    static int AddRow(std::int64_t idd, std::int32_t ver, std::uint16_t portNum1 = 0) {
        const int row = Count() + 1;
        SetCount(row);
        SetRowIDD(row, idd);
        RegTable[row].Ver = ver;
        RegTable[row].PortNum1 = portNum1;
        RegTable[row].Row = static_cast<std::uint16_t>(row);
        return row;
    }
};

TEST(RowServerPort, ReadsThePortOfFixedPortRowsOnly) {
    struct TCase {
        std::int32_t Ver;
        std::int64_t IDD;
        std::optional<int> Expected;
    };
    const TCase cases[] = {
        {91, 0x90020000, 20000},     {92, 0x90001025, 1025},
        {99, 0x90065535, 65535},     {-91, 0x90020000, 20000},
        {81, 0x80030000, 30000},     {-89, 0x80001234, 1234},
        {90, 0x90020000, {}},        {80, 0x80020000, {}},
        {11, 0x90020000, {}},        {91, 0x9000ABCD, {}},
        {91, 0x12345678, {}},        {81, 0x90020000, 10020000},
        {91, 0x90100000, 100000},    {91, -1, {}},
        {INT32_MIN, 0x90020000, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "Ver " << c.Ver << " IDD " << std::hex << c.IDD);
        TGateDesc row{};
        row.Ver = c.Ver;
        row.IDD = c.IDD;
        EXPECT_EQ(RowServerPort(row), c.Expected);
    }
}

TEST_F(ImportCallbacks, CheckPortsAnswersInTheOrderOfItsTests) {
    AddRow(0x90020000, 91);             // server port 20000
    AddRow(0x20000001, 11, 30000);      // channel port 30000
    AddRow(0x90021000, -91);            // a UDP-marked fixed-port row still holds 21000
    AddRow(0x80022000, 81);             // COM fixed-port row: 22000
    AddRow(0x90023000, 11);             // not a fixed-port type: its number holds no port
    AddRow(0x9000ABCD, 91);             // damaged number: no port, and no failure
    RegTable[LastRow].PortNum1 = 24000; // rows past Count take part too
    AddRow(0x20000002, 11, 31000);
    RegTable[Count()].PortNum2 = 32000; // a row's second channel port is as taken as its first

    struct TCase {
        int ServerPort;
        int ChannelPort;
        int Expected;
    };
    const TCase cases[] = {
        {20000, 20000, PortsEqual},
        {1024, 1024, PortsEqual},
        {1024, 0, ServerPortOutOfRange},
        {65536, 0, ServerPortOutOfRange},
        {-1, 0, ServerPortOutOfRange},
        {20000, 0, ServerPortInUse},
        {30000, 0, ServerPortInUse},
        {21000, 25000, ServerPortInUse},
        {22000, 0, ServerPortInUse},
        {24000, 0, ServerPortInUse},
        {20000, 70000, ServerPortInUse}, // the server port is tested first
        {25000, 0, PortsAcceptable},
        {25000, -5, PortsAcceptable},
        {23000, 0, PortsAcceptable},
        {1025, 65535, PortsAcceptable},
        {25000, 70000, ChannelPortOutOfRange},
        {25000, 1024, ChannelPortOutOfRange},
        {25000, 30000, ChannelPortInUse},
        {25000, 20000, ChannelPortInUse},
        {25000, 24000, ChannelPortInUse},
        {32000, 0, ServerPortInUse},
        {25000, 32000, ChannelPortInUse},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ServerPort << " / " << c.ChannelPort);
        EXPECT_EQ(CheckPorts(c.ServerPort, c.ChannelPort), c.Expected);
    }
}

TEST_F(ImportCallbacks, AddEthConnectionAppendsTheFixedPortRow) {
    AddRow(0x20000001, 11);
    const std::u16string note = u"Котельная №1";
    EXPECT_EQ(AddEthConnection(20000, 30000, note), 0);

    ASSERT_EQ(Count(), 2);
    const TGateDesc& row = RegTable[2];
    EXPECT_EQ(+row.IDD, 0x90020000);
    EXPECT_EQ(+row.Ver, 91);
    EXPECT_EQ(+row.Use, 0);
    EXPECT_EQ(row.IMEI.Str(), "Eth: 20000");
    EXPECT_EQ(+row.PortNum1, 30000);
    EXPECT_EQ(+row.PortUse1, 0);
    EXPECT_EQ(+row.Row, 2);
    EXPECT_EQ(row.Info2.Str(), Utf8ToCp1251("Котельная №1"));
    EXPECT_EQ(+row.Change, 1);
    EXPECT_TRUE(TabChanged.load());
    // The number index knows the row, and the ports are taken now.
    EXPECT_EQ(FirstRowOfIDD(0x90020000), 2);
    EXPECT_EQ(CheckPorts(20000, 0), ServerPortInUse);
    EXPECT_EQ(CheckPorts(25000, 30000), ChannelPortInUse);

    // Without a channel port the row keeps none.
    EXPECT_EQ(AddEthConnection(20001, 0, u""), 0);
    ASSERT_EQ(Count(), 3);
    EXPECT_EQ(+RegTable[3].IDD, 0x90020001);
    EXPECT_EQ(+RegTable[3].PortNum1, 0);
    EXPECT_EQ(RegTable[3].IMEI.Str(), "Eth: 20001");
}

// The row after Count may hold what a damaged file or an earlier removal left there, and the
// day's minute file files a row's minutes under the number its minute map carries.
TEST_F(ImportCallbacks, AddEthConnectionStartsFromAClearRowWithItsMinuteMapNumbered) {
    AddRow(0x20000001, 11);
    TGateDesc& stale = RegTable[2];
    stale.Use = 1;
    stale.TrafficIn = 777;
    stale.PortNum2 = 31000;
    stale.Info1.Assign("old");
    MinuteTab[2].IDD = 0x20000009;
    MinuteTab[2].Minutes[3] = 0xFF;

    ASSERT_EQ(AddEthConnection(20000, 0, u""), 0);
    ASSERT_EQ(Count(), 2);
    EXPECT_EQ(+RegTable[2].Use, 0);
    EXPECT_EQ(+RegTable[2].TrafficIn, 0u);
    EXPECT_EQ(+RegTable[2].PortNum2, 0);
    EXPECT_EQ(RegTable[2].Info1.Str(), "");
    EXPECT_EQ(+MinuteTab[2].IDD, 0x90020000);
    EXPECT_EQ(MinuteTab[2].Minutes[3], 0u);
}

TEST_F(ImportCallbacks, AddEthConnectionWithRefusedPortsAddsNothingAndReturnsZero) {
    AddRow(0x90020000, 91);
    const struct {
        int ServerPort;
        int ChannelPort;
    } refused[] = {{20000, 30000}, {20001, 20000}, {1024, 0}, {20001, 20001}, {20001, 70000}};
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::Message() << c.ServerPort << " / " << c.ChannelPort);
        EXPECT_EQ(AddEthConnection(c.ServerPort, c.ChannelPort, u"x"), 0);
        EXPECT_EQ(Count(), 1);
    }
    EXPECT_FALSE(TabChanged.load());
}

TEST_F(ImportCallbacks, AddEthConnectionRefusesAFullTable) {
    SetCount(MaxRowCount);
    EXPECT_EQ(AddEthConnection(20000, 0, u"x"), 255);
    EXPECT_EQ(Count(), MaxRowCount);
    EXPECT_EQ(+RegTable[LastRow].IDD, 0);
    EXPECT_FALSE(TabChanged.load());

    SetCount(MaxRowCount - 1);
    EXPECT_EQ(AddEthConnection(20000, 0, u"x"), 0);
    EXPECT_EQ(Count(), MaxRowCount);
    EXPECT_EQ(+RegTable[MaxRowCount].IDD, 0x90020000);
}

TEST_F(ImportCallbacks, TextsAreConvertedAndCutToTheirFields) {
    const std::u16string longNote(150, u'Я');
    EXPECT_EQ(AddEthConnection(20000, 0, longNote), 0);
    EXPECT_EQ(RegTable[1].Info2.Str(), std::string(100, '\xDF'));

    const std::u16string longDescription(30, u'Ж');
    EXPECT_EQ(SetConnectionInfo(longDescription, u"€ и 😀", 0x90020000), 0);
    EXPECT_EQ(RegTable[1].Info1.Str(), std::string(20, '\xC6'));
    // A character code page 1251 lacks becomes one '?', a surrogate pair included.
    EXPECT_EQ(RegTable[1].Info2.Str(), "\x88 \xE8 ?");
}

// The rows are marked changed, so that the next display tick draws the descriptions (and
// viewers are sent them) rather than the next sort.
TEST_F(ImportCallbacks, SetConnectionInfoSetsEveryRowWithTheNumberAndMarksThemChanged) {
    AddRow(0x12345678, 11);
    AddRow(0x20000001, 11);
    AddRow(0x12345678, 12);
    RegTable[4].IDD = 0x12345678; // past Count: not part of the table
    for (int r = 1; r <= 3; ++r) {
        RegTable[r].Change = 0;
    }

    EXPECT_EQ(SetConnectionInfo(u"Насосная", u"подвал", 0x12345678), 0);
    for (const int r : {1, 3}) {
        EXPECT_EQ(RegTable[r].Info1.Str(), Utf8ToCp1251("Насосная"));
        EXPECT_EQ(RegTable[r].Info2.Str(), Utf8ToCp1251("подвал"));
        EXPECT_EQ(+RegTable[r].Change, 1);
    }
    EXPECT_TRUE(RegTable[2].Info1.Empty());
    EXPECT_EQ(+RegTable[2].Change, 0);
    EXPECT_TRUE(RegTable[4].Info1.Empty());
    EXPECT_TRUE(TabChanged.load());

    EXPECT_EQ(SetConnectionInfo(u"other", u"other", 0x87654321), 255);
    EXPECT_EQ(RegTable[1].Info1.Str(), Utf8ToCp1251("Насосная"));
}

TEST(BoundedWideText, StopsAtTheTerminatorOrTheBound) {
    const char16_t text[] = u"abcdef";
    EXPECT_EQ(BoundedWideText(text, 100), u"abcdef");
    EXPECT_EQ(BoundedWideText(text, 3), u"abc");
    EXPECT_EQ(BoundedWideText(text, 0), u"");
    EXPECT_EQ(BoundedWideText(nullptr, 10), u"");
    // A text without a terminator is read no further than the bound.
    const char16_t unterminated[4] = {u'w', u'x', u'y', u'z'};
    EXPECT_EQ(BoundedWideText(unterminated, 4), u"wxyz");
}

} // namespace
} // namespace vexa
