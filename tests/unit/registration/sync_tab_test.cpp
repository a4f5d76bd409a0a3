// Table synchronisation on the static tables with a fixed clock: new rows, found rows,
// traffic, offline marks, the once-a-minute work and automatic ports; then the thread:
// passes, the last pass on stop, and the error line of a failing pass.
#include "platform/error_text.h"
#include "server/registration/sync_tab.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"
#include "tests/support/wait_until.h"
#include "tests/unit/registration/registration_fixture.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vexa::test {
namespace {

// Every row field in the assertions below goes through this, while fields of the socket slots (for
// example SocketsIn[3].TrafficIn) are compared directly.
template <typename T>
T Val(T value) {
    return value; // rows are packed: copy a field before gtest binds a reference to it
}

// The identity number Connect gives a slot by default; FirstRowOfIDD and the client slots look
// rows up by it.
constexpr std::int64_t Gate = 0x12345678;

// Gives each test fixed values for SyncTimeOut, ClientTimeOut and LastAutoPort, and puts the old
// values back afterwards. It keeps its own TSyncState and TSettings, which Pass hands to SyncPass,
// so the minute state carries over from one Pass call to the next within a test.
class SyncTabTest : public TRegistrationTest {
  protected:
    void SetUp() override {
        TRegistrationTest::SetUp();
        // Saved before being overwritten so TearDown can put the process-wide values back for
        // later tests.
        SavedSyncTimeOut = SyncTimeOut.load();
        SavedClientTimeOut = ClientTimeOut.load();
        SavedLastAutoPort = LastAutoPort.load();
        // The expectations below rest on these: a row's UseTime is the slot's TimeOut minus 120 s
        // for Ver 11, and ClientUseTime is the client's TimeOut minus 90 s.
        SyncTimeOut = 120;
        ClientTimeOut = 90;
        LastAutoPort = 20000;
        // The fixture's copy drives the direct passes. The published copy serves code that reads
        // the current settings, so a test that changes Settings for the thread must publish again.
        Settings = *CurrentSettings();
        Settings.AutoPortNumber = 20000;
        PublishSettings(Settings);
        // Starts with no change flag and an empty error text, so assertions see only this test's
        // effects.
        TabChanged = false;
        TakeErrorText();
    }
    void TearDown() override {
        SyncTimeOut = SavedSyncTimeOut;
        ClientTimeOut = SavedClientTimeOut;
        LastAutoPort = SavedLastAutoPort;
        TabChanged = false;
        TakeErrorText();
        TRegistrationTest::TearDown();
    }

    // A connected, identified gateway in slot i.
    TSocketsIn& Connect(int i, std::int64_t idd = Gate, std::int32_t ver = 11) {
        // Fills the slot as an identified gateway. ConnectTime is 5 s in the past and TimeOut is
        // 120 s ahead, so TimeOut minus 120 s equals the clock's current time.
        TSocketsIn& slot = SocketsIn[static_cast<std::size_t>(i)];
        slot.Use = true;
        slot.IDD = idd;
        slot.Ver = ver;
        slot.Oper.Assign("MTS");
        slot.Info.Assign("ICCID: 8970101");
        slot.RSSI = 0xB4;
        slot.ConnectTime = Clock.Now() - SecondsToDays(5);
        slot.TimeOut = Clock.Now() + SecondsToDays(120);
        slot.PacketType = 1;
        slot.Temperature = 23;
        return slot;
    }
    // A default slot has Use false and zero traffic, which a pass treats as the gateway having
    // left.
    static void Disconnect(int i) { SocketsIn[static_cast<std::size_t>(i)] = TSocketsIn{}; }

    // Holds a TTablesGuard around the pass, as the thread test does around its own table reads.
    // Every pass sees the fixture's State and Settings.
    void Pass() {
        TTablesGuard guard;
        SyncPass(State, Clock.Now(), Settings);
    }

    // Ranges from 0 to 1439. At 10:05 it is 10*60+5 = 605.
    int MinuteOfDay() const {
        const TCalendar c = DecodeDateTime(Clock.Now());
        return c.Hour * 60 + c.Minute;
    }
    // Word and bit of the minute the clock stands in.
    std::pair<int, std::uint64_t> MinuteBit() const {
        // The minute map spends one bit per minute, 64 per word. Minute 605 is word 605/64 = 9,
        // bit 605%64 = 29, mask 1<<29.
        return {MinuteOfDay() / 64, std::uint64_t{1} << (MinuteOfDay() % 64)};
    }
    // True if row r's minute map has the bit for the clock's current minute.
    bool MinuteMarked(int r) const {
        const auto [word, mask] = MinuteBit();
        return (MinuteTab[static_cast<std::size_t>(r)].Minutes[word] & mask) != 0;
    }
    // A row the list already holds, as the table file would bring it back.
    static TGateDesc& AddRow(std::int64_t idd, std::int32_t ver = 11) {
        // Rows are numbered from 1, so the new row is Count()+1. The IDD is set both in the row
        // index (used by FirstRowOfIDD) and in MinuteTab, so a pass treats the row as found rather
        // than appending another.
        const int r = Count() + 1;
        SetCount(r);
        SetRowIDD(r, idd);
        MinuteTab[static_cast<std::size_t>(r)].IDD = idd;
        TGateDesc& row = RegTable[static_cast<std::size_t>(r)];
        row.Row = static_cast<std::uint16_t>(r);
        row.Ver = ver;
        return row;
    }

    // Carries LastMinuteBit between passes. Tests set it to the current minute's bit to hold back
    // the once-a-minute work, or to -1 to force it.
    TSyncState State;
    TSettings Settings;
    int SavedSyncTimeOut = 0;
    int SavedClientTimeOut = 0;
    std::uint32_t SavedLastAutoPort = 0;
};

TEST_F(SyncTabTest, FirstConnectionAppendsARowWithTheGatewaysIdentity) {
    Settings.AutoPortEnabled = true;
    TSocketsIn& slot = Connect(7);
    // 31 characters, so the row's 20-character operator column keeps only the first 20.
    slot.Oper.Assign("An operator name of 31 letters!");
    // Longer than the 30 characters the row's IMEI column holds.
    slot.Info.Assign("ICCID: 89701012345678901234567890");
    const TDateTime connected = slot.ConnectTime;
    const TDateTime deadline = slot.TimeOut;

    Pass();

    ASSERT_EQ(Count(), 1);
    const TGateDesc& row = RegTable[1];
    EXPECT_EQ(Val(row.IDD), Gate);
    EXPECT_EQ(Val(row.Row), 1);
    EXPECT_EQ(Val(row.Use), 1);
    EXPECT_EQ(Val(row.Ver), 11);
    EXPECT_EQ(Val(row.OnWork), 1) << "the gateway is there between passes";
    EXPECT_EQ(Val(row.Change), 1);
    EXPECT_EQ(row.Oper.Str(), "An operator name of ") << "cut to 20";
    EXPECT_EQ(row.IMEI.Str(), "ICCID: 89701012345678901234567") << "cut to 30";
    EXPECT_EQ(Val(row.RSSI), 0xB4);
    EXPECT_EQ(Val(row.ConnectTime), connected);
    EXPECT_DOUBLE_EQ(Val(row.UseTime), deadline - SecondsToDays(120));
    // The slot index sits in the upper 16 bits over the packet type: 7<<16 = 458752, plus type 1
    // gives 458753.
    EXPECT_EQ(Val(row.PacketType), (7u << 16) + 1u) << "slot index for the address column";
    // The automatic port was on and no row held 20000, so the row takes the counter's value.
    EXPECT_EQ(Val(row.PortNum1), 20000);
    EXPECT_EQ(Val(row.PortUse1), 0);
    EXPECT_EQ(FirstRowOfIDD(Gate), 1);
    EXPECT_EQ(+MinuteTab[1].IDD, Gate);
    EXPECT_TRUE(MinuteMarked(1));
    EXPECT_TRUE(TabChanged);
    EXPECT_FALSE(SyncBusy);
}

TEST_F(SyncTabTest, AutomaticPortIsTheFirstFreeOneOrNone) {
    struct TCase {
        bool Enabled;
        std::uint16_t TakenByOtherRow;
        std::uint16_t Expected;
    };
    // Off gives no port. On with 20000 free gives 20000. On with 20000 held by another row skips
    // to 20001.
    const TCase cases[] = {{false, 0, 0}, {true, 0, 20000}, {true, 20000, 20001}};
    for (const TCase& c : cases) {
        // Each case starts from empty tables and the same counter, so nothing from an earlier case
        // carries over.
        ResetTables();
        LastAutoPort = 20000;
        Settings.AutoPortEnabled = c.Enabled;
        // Row 1 is the other gateway, so the connecting one is appended as row 2.
        AddRow(0x11111111).PortNum1 = c.TakenByOtherRow;
        Connect(0);
        Pass();
        SCOPED_TRACE(testing::Message()
                     << "enabled " << c.Enabled << ", taken " << c.TakenByOtherRow);
        ASSERT_EQ(Count(), 2);
        EXPECT_EQ(Val(RegTable[2].PortNum1), c.Expected);
    }
}

TEST_F(SyncTabTest, TrafficBetweenTwoPassesAppearsOnceAlsoForANewRow) {
    Connect(3).TrafficIn = 500;
    SocketsIn[3].TrafficOut = 40;
    // The pass moves the slot's counters into the row and zeroes the slot, so a later pass cannot
    // count the same bytes again.
    Pass(); // appends the row
    EXPECT_EQ(Val(RegTable[1].TrafficIn), 500u);
    EXPECT_EQ(SocketsIn[3].TrafficIn, 0u);
    EXPECT_EQ(SocketsIn[3].TrafficOut, 0u);

    Clock.AdvanceSeconds(10);
    Pass();
    // Nothing new arrived in the slot, so the totals stay where the first pass left them.
    EXPECT_EQ(Val(RegTable[1].TrafficIn), 500u);
    EXPECT_EQ(Val(RegTable[1].TrafficOut), 40u);

    SocketsIn[3].TrafficIn = 300;
    Clock.AdvanceSeconds(10);
    Pass();
    // Only the 300 new bytes are added: 500 + 300 = 800.
    EXPECT_EQ(Val(RegTable[1].TrafficIn), 800u);
}

TEST_F(SyncTabTest, GatewayThatLeftIsMarkedOfflineAtThatPass) {
    Connect(3);
    Pass();
    // Gives the row client columns and clears both change marks, so the leaving pass's clearing
    // and marking can be seen.
    RegTable[1].ClientIP.Assign("10.0.0.9");
    RegTable[1].ClientName.Assign("meter");
    RegTable[1].ClientConnectTime = Clock.Now();
    RegTable[1].Change = 0;
    TabChanged = false;

    Disconnect(3);
    Clock.AdvanceSeconds(10); // same minute
    Pass();

    const TGateDesc& row = RegTable[1];
    EXPECT_EQ(Val(row.Use), 0);
    EXPECT_EQ(Val(row.OnWork), 0);
    EXPECT_EQ(Val(row.DisconnectTime), Clock.Now());
    EXPECT_EQ(Val(row.PacketType), ResetPacketType);
    EXPECT_EQ(Val(row.Change), 1);
    EXPECT_TRUE(row.ClientIP.Empty());
    EXPECT_TRUE(row.ClientName.Empty());
    EXPECT_EQ(Val(row.ClientConnectTime), 0.0);
    EXPECT_FALSE(MinuteMarked(1)) << "the minute it left in is not a connected minute";
    EXPECT_TRUE(TabChanged);

    // A later pass must not move DisconnectTime to its own time.
    const TDateTime wentAt = row.DisconnectTime;
    Clock.AdvanceSeconds(10);
    Pass();
    EXPECT_EQ(Val(RegTable[1].DisconnectTime), wentAt) << "marked once, not on every pass";
}

TEST_F(SyncTabTest, ReplacedConnectionShowsABriefDisconnect) {
    // On the pass that appends the row and on a later pass that finds it.
    TSocketsIn& slot = Connect(4);
    // With SyncFlag set, the pass sets DisconnectTime to one second before ConnectTime and clears
    // the flag.
    slot.SyncFlag = true;
    Pass();
    EXPECT_DOUBLE_EQ(Val(RegTable[1].DisconnectTime), slot.ConnectTime - SecondsToDays(1));
    EXPECT_FALSE(slot.SyncFlag);

    // The later pass sees a fresh ConnectTime, as after a replaced connection.
    slot.ConnectTime = Clock.Now();
    slot.SyncFlag = true;
    RegTable[1].Change = 0;
    Pass();
    EXPECT_DOUBLE_EQ(Val(RegTable[1].DisconnectTime), slot.ConnectTime - SecondsToDays(1));
    EXPECT_EQ(Val(RegTable[1].Change), 1);
    EXPECT_FALSE(slot.SyncFlag);
    EXPECT_EQ(Val(RegTable[1].Use), 1);
}

TEST_F(SyncTabTest, UdpGatewayIsShownWithANegativeType) {
    // Over UDP the row shows the version with its sign flipped: 12 becomes -12.
    Connect(2, Gate, 12).UDP = true;
    Pass();
    EXPECT_EQ(Val(RegTable[1].Ver), -12);
    Pass();
    EXPECT_EQ(Val(RegTable[1].Ver), -12) << "a found row keeps the sign too";
}

TEST_F(SyncTabTest, FoundRowTakesIdentitySignalAndActivity) {
    // The known row holds version 3 and an address reading as IMEI. The slot reports version 31,
    // no operator and no info.
    TGateDesc& row = AddRow(Gate, 3);
    row.Oper.Assign("Old");
    row.IMEI.Assign("LAN IP: 10.1.1.1");
    row.RSSI = 0xB4;
    TSocketsIn& slot = Connect(9, Gate, 31);
    slot.Oper.Clear(); // nothing reported: the row keeps its operator
    slot.Info.Clear();
    slot.Temperature = -4;

    Pass();

    EXPECT_EQ(row.Oper.Str(), "Old");
    EXPECT_TRUE(row.IMEI.Empty()) << "an address reading is not kept as identity";
    EXPECT_EQ(Val(row.Change), 1) << "the row came online";
    EXPECT_EQ(Val(row.Ver), 31);
    EXPECT_EQ(Val(row.OnUnit), -4);
    // With Ver 31 the expectation subtracts 300 s, where Ver 11 subtracts 120 s.
    EXPECT_DOUBLE_EQ(Val(row.UseTime), slot.TimeOut - SecondsToDays(300)) << "types above 20";
    EXPECT_EQ(Count(), 1) << "no second row for a known gateway";

    // Every column the grid shows that a pass changes marks the row, one at a time; a pass
    // that changes none leaves it unmarked.
    row.Change = 0;
    Pass();
    EXPECT_EQ(Val(row.Change), 0) << "nothing shown changed";
    const struct {
        const char* Name;
        std::function<void()> Change;
    } changes[] = {
        {"operator", [&] { slot.Oper.Assign("Tele2"); }},
        {"identity", [&] { slot.Info.Assign("ICCID: 1"); }},
        {"data", [&] { slot.Temperature = 7; }},
        {"bytes in", [&] { slot.TrafficIn = 100; }},
        {"bytes out", [&] { slot.TrafficOut = 100; }},
        {"connect time", [&] { slot.ConnectTime -= SecondsToDays(1); }},
    };
    // Each change stays applied, so every pass sees just one new difference. That is why the final
    // checks find all of them in the row.
    for (const auto& c : changes) {
        SCOPED_TRACE(c.Name);
        row.Change = 0;
        c.Change();
        Pass();
        EXPECT_EQ(Val(row.Change), 1);
    }
    EXPECT_EQ(row.Oper.Str(), "Tele2");
    EXPECT_EQ(row.IMEI.Str(), "ICCID: 1");
    EXPECT_EQ(Val(row.OnUnit), 7);
    row.Change = 0;

    // A signal change alone is enough to mark the row.
    slot.RSSI = 0xC0;
    Pass();
    EXPECT_EQ(Val(row.RSSI), 0xC0);
    EXPECT_EQ(Val(row.Change), 1);
}

TEST_F(SyncTabTest, FixedPortRowsFollowTheirDeviceNotThePass) {
    // Versions 91 and 92 are rows whose Use follows OnWork instead of a socket slot.
    TGateDesc& held = AddRow(0x90020000, 91); // device connected: OnWork set by its service
    held.Use = 1;
    held.OnWork = 1;
    TGateDesc& dropped = AddRow(0x90020001, 92); // device gone: its service cleared OnWork
    dropped.Use = 1;
    dropped.OnWork = 0;
    TGateDesc& served = AddRow(0x90020002, 92); // a slot serves it, the row is not overwritten
    // A slot with the third row's number connects, but the row keeps its version and stays unused.
    Connect(5, 0x90020002, 11);

    // The second pass checks that the first pass's outcome holds rather than flipping back.
    Pass();
    Pass();

    EXPECT_EQ(Val(held.Use), 1);
    EXPECT_EQ(Val(held.OnWork), 1);
    EXPECT_EQ(Val(dropped.Use), 0);
    EXPECT_EQ(Val(served.Use), 0);
    EXPECT_EQ(Val(served.Ver), 92);
    EXPECT_EQ(Val(served.OnWork), 0);
    EXPECT_TRUE(MinuteMarked(3)) << "its minute is still marked";
}

TEST_F(SyncTabTest, LongSilentRowsAreMarkedForDeletionAtTheChangeOfMinute) {
    Settings.GateDel_Enabled = true;
    Settings.GateDelDepth = 30;
    const TDateTime now = Clock.Now();
    struct TCase {
        double DaysAgo;
        std::uint16_t Port;
        const char* Expected;
    };
    // Marking needs more than 30 whole days: 30.99 rounds down to 30, which is not more than 30,
    // but 31 and 400 are. A DaysAgo of now gives DisconnectTime 0.
    const TCase cases[] = {
        {31, 0, "D000"},  {30, 0, ""},  {30.99, 0, ""}, // whole days only
        {31, 20000, ""},                                // a row with a channel port stays
        {400, 0, "D000"}, {now, 0, ""}, // never disconnected (DisconnectTime 0): no age, kept
    };
    for (const TCase& c : cases) {
        // Rows 1 to 6 follow the case order, and each gets a distinct number.
        TGateDesc& row = AddRow(0x100 + Count());
        row.DisconnectTime = now - c.DaysAgo;
        row.PortNum1 = c.Port;
    }
    // A row 100 days past its disconnect, but in use and with slot 0 connected under its number.
    TGateDesc& online = AddRow(Gate);
    online.Use = 1;
    online.DisconnectTime = now - 100;
    Connect(0);

    State.LastMinuteBit = MinuteOfDay() % 64; // the previous pass was in this minute
    Pass();
    EXPECT_TRUE(RegTable[1].ID.Empty()) << "nothing happens within the same minute";

    // The clock crosses into a new minute, so the deletion check runs.
    Clock.AdvanceSeconds(60);
    Pass();
    for (int r = 1; r <= static_cast<int>(std::size(cases)); ++r) {
        EXPECT_EQ(RegTable[r].ID.Str(), cases[r - 1].Expected) << "row " << r;
    }
    EXPECT_TRUE(online.ID.Empty()) << "a connected gateway is never marked";

    // With deletion off, a row now 40 days silent still keeps its empty ID.
    Settings.GateDel_Enabled = false;
    RegTable[2].DisconnectTime = now - 40;
    Clock.AdvanceSeconds(60);
    Pass();
    EXPECT_TRUE(RegTable[2].ID.Empty());
}

TEST_F(SyncTabTest, GoingOfflineInANewMonthStartsItsCounters) {
    struct TCase {
        std::int32_t Marker;
        std::uint32_t In, Out, AllIn, AllOut;
        std::int32_t MarkerAfter;
    };
    // The clock stands in March: 15 is this month's marker.
    const TCase cases[] = {
        {14, 0, 0, 1000, 200, 15}, // February's counters become last month's
        {15, 1000, 200, 7, 3, 15}, // same month: nothing moves
        {0, 0, 0, 1000, 200, 15},  // a row without a marker
    };
    for (const TCase& c : cases) {
        ResetTables();
        TGateDesc& row = AddRow(Gate);
        // In use but with no connected slot, so the pass takes the row offline and runs the month
        // check.
        row.Use = 1;
        row.TrafficIn = 1000;
        row.TrafficOut = 200;
        row.TrafficAllIn = 7;
        row.TrafficAllOut = 3;
        row.Disconnect = c.Marker;
        Pass();
        SCOPED_TRACE(testing::Message() << "marker " << c.Marker);
        EXPECT_EQ(Val(row.Use), 0);
        EXPECT_EQ(Val(row.TrafficIn), c.In);
        EXPECT_EQ(Val(row.TrafficOut), c.Out);
        EXPECT_EQ(Val(row.TrafficAllIn), c.AllIn);
        EXPECT_EQ(Val(row.TrafficAllOut), c.AllOut);
        EXPECT_EQ(Val(row.Disconnect), c.MarkerAfter);
    }
}

// A row the pass appends belongs to this month, as a row of the dialog does: its traffic
// must neither be zeroed by the next load (no marker) nor be taken for last month's when
// the gateway first leaves.
TEST_F(SyncTabTest, AppendedRowCountsItsTrafficInThisMonth) {
    Connect(3).TrafficIn = 500;
    SocketsIn[3].TrafficOut = 40;
    Pass();
    ASSERT_EQ(Count(), 1);
    // A row the pass appends is stamped with the clock's month, so the gateway's first leaving
    // does not move its traffic into last month's totals.
    EXPECT_EQ(Val(RegTable[1].Disconnect), 15) << "March's marker";

    Clock.AdvanceSeconds(10);
    Disconnect(3);
    Pass();
    const TGateDesc& row = RegTable[1];
    EXPECT_EQ(Val(row.Use), 0);
    EXPECT_EQ(Val(row.TrafficIn), 500u);
    EXPECT_EQ(Val(row.TrafficOut), 40u);
    EXPECT_EQ(Val(row.TrafficAllIn), 0u);
    EXPECT_EQ(Val(row.TrafficAllOut), 0u);
}

TEST_F(SyncTabTest, ClientColumnsComeFromTheHighestMatchingClientAtEveryPass) {
    AddRow(Gate);
    AddRow(0x22222222);
    // Rows 1 and 3 share Gate. Row 2's number has no client, so its stale client columns must be
    // cleared.
    AddRow(Gate);                            // the same number twice: both rows show the client
    RegTable[2].ClientIP.Assign("10.9.9.9"); // its client left
    RegTable[2].ClientName.Assign("gone");
    RegTable[2].ClientConnectTime = 1;
    RegTable[2].ClientUseTime = 1;
    // Each client slot is bound to Gate. ClientUseTime is expected to be its TimeOut minus 90 s.
    const auto client = [&](int c, const char* name) {
        TSocketsOut& slot = SocketsOut[static_cast<std::size_t>(c)];
        slot.Use = true;
        slot.IDD = Gate;
        slot.ClientName.Assign(name);
        slot.ClientIP.Assign("192.168.100.200.1"); // 17 characters, cut to 16
        slot.ConnectTime = Clock.Now() - SecondsToDays(60);
        slot.TimeOut = Clock.Now() + SecondsToDays(80);
    };
    client(3, "first");
    // The highest slot index wins whatever the order of setup, so 41999 beats 20 and 3.
    client(41999, "last");
    client(20, "middle");
    State.LastMinuteBit = -1; // the minute changes at this pass

    Pass();

    for (int r : {1, 3}) {
        const TGateDesc& row = RegTable[static_cast<std::size_t>(r)];
        EXPECT_EQ(row.ClientName.Str(), "last") << "row " << r;
        EXPECT_EQ(row.ClientIP.Str(), "192.168.100.200.");
        EXPECT_EQ(Val(row.ClientConnectTime), SocketsOut[41999].ConnectTime);
        EXPECT_DOUBLE_EQ(Val(row.ClientUseTime), SocketsOut[41999].TimeOut - SecondsToDays(90));
    }
    EXPECT_TRUE(RegTable[2].ClientIP.Empty());
    EXPECT_TRUE(RegTable[2].ClientName.Empty());
    EXPECT_EQ(Val(RegTable[2].ClientConnectTime), 0.0);
    EXPECT_EQ(Val(RegTable[2].ClientUseTime), 0.0);

    // Within the minute the next pass shows what the clients did, and marks the rows whose
    // shown client columns changed, and only those.
    for (int r = 1; r <= 3; ++r) {
        RegTable[static_cast<std::size_t>(r)].Change = 0;
    }
    Clock.AdvanceSeconds(10);
    Pass();
    EXPECT_EQ(Val(RegTable[1].Change), 0) << "the same client: nothing shown changed";
    // With 41999 gone, the next highest, 20, takes over, and only the two Gate rows change.
    SocketsOut[41999] = TSocketsOut{};
    Clock.AdvanceSeconds(10);
    Pass();
    EXPECT_EQ(RegTable[1].ClientName.Str(), "middle");
    EXPECT_EQ(Val(RegTable[1].Change), 1);
    EXPECT_EQ(Val(RegTable[3].Change), 1);
    EXPECT_EQ(Val(RegTable[2].Change), 0);

    // A new client's binding, and its leaving.
    RegTable[1].Change = 0;
    // A client bound to row 2's number, added within the same minute, shows up at the next pass.
    SocketsOut[7].Use = true;
    SocketsOut[7].IDD = 0x22222222;
    SocketsOut[7].ClientName.Assign("bound");
    SocketsOut[7].ClientIP.Assign("10.1.1.1");
    SocketsOut[7].ConnectTime = Clock.Now();
    Clock.AdvanceSeconds(10);
    Pass();
    EXPECT_EQ(RegTable[2].ClientName.Str(), "bound");
    EXPECT_EQ(RegTable[2].ClientIP.Str(), "10.1.1.1");
    EXPECT_EQ(Val(RegTable[2].Change), 1);
    EXPECT_EQ(Val(RegTable[1].Change), 0);
    RegTable[2].Change = 0;
    SocketsOut[7] = TSocketsOut{};
    Clock.AdvanceSeconds(10);
    Pass();
    EXPECT_TRUE(RegTable[2].ClientName.Empty());
    EXPECT_EQ(Val(RegTable[2].Change), 1);
}

TEST_F(SyncTabTest, FullListGivesANewGatewayNoRow) {
    // No room left. The gateway gets no row, and its slot traffic is not drained.
    SetCount(MaxRowCount);
    Connect(1).TrafficIn = 500;
    Pass();
    EXPECT_EQ(Count(), MaxRowCount);
    EXPECT_EQ(FirstRowOfIDD(Gate), -1);
    EXPECT_EQ(SocketsIn[1].TrafficIn, 500u) << "the slot keeps counting";
}

TEST_F(SyncTabTest, SlotsWithoutANumberAreNotListed) {
    // Numbers 0 and -5 are not listed. Slot 3 copies slot 0, which this test never connects. Slot
    // 4 has Use off.
    Connect(1, 0);
    Connect(2, -5);
    SocketsIn[3] = SocketsIn[0];
    Connect(4).Use = false;
    Pass();
    EXPECT_EQ(Count(), 0);
}

// --- The thread ---------------------------------------------------------------------------

// Waits (bounded) until the thread has run at least n passes.
bool WaitForPasses(const TSyncTab& sync, std::uint64_t n) {
    // Polls the pass counter for at most 5 s, so a stuck thread fails the assertion instead of
    // hanging the test.
    return test_support::WaitUntil([&] { return sync.Passes() >= n; }, std::chrono::seconds(5));
}

TEST_F(SyncTabTest, ThreadPassesAtOnceAndOnceMoreWhenStopped) {
    Settings.AutoPortEnabled = false;
    PublishSettings(Settings);
    Connect(6);
    // With no pass given, the thread runs the default pass on the shared tables. The period is
    // long enough that only the start and stop passes happen.
    TSyncTab sync(60000); // the period never elapses in this test
    sync.Start();
    ASSERT_TRUE(WaitForPasses(sync, 1));
    {
        // Under the guard, the count can be read and the slot dropped while the thread is idle.
        TTablesGuard guard;
        EXPECT_EQ(Count(), 1) << "the default pass works on the real tables";
        Disconnect(6);
    }
    EXPECT_EQ(sync.Passes(), 1u);

    // Stop runs one last pass before returning, so the count and the row reflect the dropped slot.
    sync.Stop();
    EXPECT_EQ(sync.Passes(), 2u);
    EXPECT_EQ(Val(RegTable[1].Use), 0) << "the last pass saw the gateway gone";
    EXPECT_TRUE(TabChanged);
    sync.Stop();  // twice is harmless
    sync.Start(); // no restart after a stop
    EXPECT_EQ(sync.Passes(), 2u);
}

TEST_F(SyncTabTest, ThreadRepeatsPassesAtItsPeriod) {
    // A 5-unit period with an empty pass must reach three passes within the wait.
    TSyncTab sync(5, [] {});
    sync.Start();
    EXPECT_TRUE(WaitForPasses(sync, 3));
}

TEST_F(SyncTabTest, FailingPassIsReportedAndTheThreadGoesOn) {
    // Every pass throws. The thread catches the error, writes it to the error text and counts the
    // pass.
    TSyncTab sync(60000, [] { throw std::runtime_error("broken row"); });
    sync.Start();
    ASSERT_TRUE(WaitForPasses(sync, 1));
    sync.Stop();
    // Two identical lines, one for the pass at start and one for the last pass on stop, both
    // stamped with the fixed clock's time.
    EXPECT_EQ(TakeErrorText(), "[05.03.2024 07:08:09]: SyncTab Error\r\n"
                               "[05.03.2024 07:08:09]: SyncTab Error\r\n");
    EXPECT_TRUE(TabChanged);
}

} // namespace
} // namespace vexa::test
