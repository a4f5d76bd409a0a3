// The automatic channel port search: first free port from the start, the wrap to
// AutoPortNumber, and what LastAutoPort holds afterwards.
#include "server/core/settings.h"
#include "server/net/find_free_port.h"
#include "server/tables/tables.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

class FindFreePortTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetTables(); }
    void TearDown() override {
        ResetTables();
        PublishSettings(TSettings{});
    }

    static void UseAutoPortNumber(std::uint32_t port) {
        TSettings settings;
        settings.AutoPortNumber = port;
        PublishSettings(settings);
    }

    // Rows 1..n get the channel ports first, first+1, ...
    static void RowsWithPorts(int first, int n) {
        for (int r = 1; r <= n; ++r) {
            RegTable[r].PortNum1 = static_cast<std::uint16_t>(first + r - 1);
        }
        SetCount(n);
    }
};

TEST_F(FindFreePortTest, TakesTheFirstPortNoRowUses) {
    UseAutoPortNumber(20000);
    RowsWithPorts(20000, 2);
    TTablesGuard guard;
    EXPECT_EQ(FindFreePort(20000), 20002u);
    EXPECT_EQ(LastAutoPort.load(), 20002u);
}

TEST_F(FindFreePortTest, OnlyRowsInUseCount) {
    UseAutoPortNumber(20000);
    RowsWithPorts(20000, 2);
    RegTable[3].PortNum1 = 20002; // above Count: not a row in use
    TTablesGuard guard;
    EXPECT_EQ(FindFreePort(20001), 20002u);
}

TEST_F(FindFreePortTest, ContinuesAtAutoPortNumberWhenTheTopIsTaken) {
    UseAutoPortNumber(20000);
    RowsWithPorts(65530, 6); // 65530..65535
    RegTable[7].PortNum1 = 20000;
    SetCount(7);
    TTablesGuard guard;
    EXPECT_EQ(FindFreePort(65530), 20001u);
    EXPECT_EQ(LastAutoPort.load(), 20001u);
}

TEST_F(FindFreePortTest, NoFreePortGivesZeroAndResetsLastAutoPort) {
    UseAutoPortNumber(65525);
    RowsWithPorts(65525, 11); // 65525..65535: everything from AutoPortNumber up
    TTablesGuard guard;
    LastAutoPort = 1;
    EXPECT_EQ(FindFreePort(65530), 0u);
    EXPECT_EQ(LastAutoPort.load(), 65525u);
}

// A port that a listener of the server already wants would never open as a channel, or
// would take the other listener's port while it was closed: both channel ports of every row,
// the server port of a fixed-port row and the server's own ports are skipped.
TEST_F(FindFreePortTest, SkipsEveryPortAListenerOfTheServerWants) {
    TSettings settings;
    settings.AutoPortNumber = 20000;
    settings.PortModem = 20003;
    settings.PortClient = 20004;
    settings.PortThru = 20005;
    settings.TlsPort = 20006;
    settings.MetricsPort = 20007;
    PublishSettings(settings);
    RegTable[1].PortNum2 = 20000;
    SetRowIDD(2, 0x90020001); // an Ethernet row on server port 20001
    RegTable[2].Ver = 91;
    RegTable[3].PortNum1 = 20002;
    SetCount(3);
    TTablesGuard guard;
    EXPECT_EQ(FindFreePort(20000), 20008u);
    EXPECT_EQ(LastAutoPort.load(), 20008u);
}

TEST_F(FindFreePortTest, PortZeroIsNeverAResult) {
    // Rows without a channel port hold PortNum1 0; an empty table must not offer port 0.
    UseAutoPortNumber(0);
    TTablesGuard guard;
    EXPECT_EQ(FindFreePort(0), 1u);
    EXPECT_EQ(FindFreePort(70000), 1u) << "a start above 65535 wraps to AutoPortNumber";
}

} // namespace
} // namespace vexa
