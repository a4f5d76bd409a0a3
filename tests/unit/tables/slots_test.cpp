// Finding and freeing gateway and client slots: which slot is free, what a free closes
// (with real sockets where closing matters), the offline notice and the client number.
#include "tables_fixture.h"
#include "tests/support/bytes.h"

#include <cstring>
#include <netinet/in.h>

namespace vexa::test {
namespace {

using SlotsTest = TTablesTest;
using test_support::TBytes;

// '&', 12345678 as 00 BC 61 4E, F0 00 01 01, CRC-16/XMODEM 0x254E.
const TBytes NoticeFor12345678{0x26, 0x00, 0xBC, 0x61, 0x4E, 0xF0, 0x00, 0x01, 0x01, 0x25, 0x4E};
// 0x1234ABCD is not a decimal text, so the raw number goes out; CRC 0x5B38.
const TBytes NoticeFor1234ABCD{0x26, 0x12, 0x34, 0xAB, 0xCD, 0xF0, 0x00, 0x01, 0x01, 0x5B, 0x38};

TEST_F(SlotsTest, FullGatewayTableHasNoFreeSlotAndNeverOffersTheSpareIndex) {
    const TDateTime now = Clock.Now();
    for (int i = 0; i < InSlotCount; ++i) {
        SetInSocket(i, 100 + i);
        SocketsIn[i].Use = true;
        SocketsIn[i].TimeOut = now + SecondsToDays(60);
    }
    ASSERT_EQ(SocketsIn[InSlotCount].Sockets, 0); // index 42000 is empty, yet never offered
    EXPECT_EQ(FindFreeInSlot(), -1);

    SocketsIn[30000].TimeOut = now; // due, but not later than now: still occupied
    EXPECT_EQ(FindFreeInSlot(), -1);
    SocketsIn[30000].TimeOut = now - SecondsToDays(1);
    EXPECT_EQ(FindFreeInSlot(), 30000);
    SetInSocket(41999, 0);
    EXPECT_EQ(FindFreeInSlot(), 30000) << "the lowest free slot wins";

    Clock.AdvanceSeconds(61);
    EXPECT_EQ(FindFreeInSlot(), 0);
}

// A wall clock that can be set apart from the time that passes, as time synchronisation or
// daylight saving sets the system's.
class TSteppingClock final : public TClock {
  public:
    explicit TSteppingClock(TDateTime start) : Wall(start) {}
    TDateTime Now() const override { return Wall; }
    double SteadySeconds() const override { return Steady; }
    void Pass(double seconds) {
        Wall += SecondsToDays(seconds);
        Steady += seconds;
    }
    void Step(double seconds) { Wall += SecondsToDays(seconds); }

  private:
    TDateTime Wall;
    double Steady = 1000;
};

// A deadline is a span of time: setting the clock neither cuts it short (every pending
// gateway closed at once when the clock is put forward) nor draws it out (dead connections
// kept for as long as the clock was put back).
TEST_F(SlotsTest, DeadlinesKeepWhatIsLeftOfThemWhenTheClockIsSet) {
    RecordClosesOnly();
    struct TCase {
        const char* What;
        double Step;
    };
    for (const TCase c : {TCase{"put forward an hour", 3600}, TCase{"put back an hour", -3600},
                          TCase{"corrected by 8.7 s", 8.7}}) {
        SCOPED_TRACE(c.What);
        TSteppingClock wall(Clock.Now());
        SetClock(&wall);
        {
            TTablesGuard guard;
            SetInSocket(0, 100);
            SocketsIn[0].Use = true;
            SocketsIn[0].TimeOut = Now() + SecondsToDays(60);
            SetOutSocket(0, 101);
            SocketsOut[0].Use = true;
            SocketsOut[0].TimeOut = Now() + SecondsToDays(60);
        }
        wall.Pass(20);
        wall.Step(c.Step);
        {
            TTablesGuard guard;
            EXPECT_NE(FindFreeInSlot(), 0) << "40 s were left";
            EXPECT_NEAR((SocketsIn[0].TimeOut - Now()) * SecondsPerDay, 40, 0.01);
            EXPECT_NEAR((SocketsOut[0].TimeOut - Now()) * SecondsPerDay, 40, 0.01);
        }
        wall.Pass(41);
        {
            TTablesGuard guard;
            EXPECT_EQ(FindFreeInSlot(), 0) << "the 60 s have passed";
        }
        SetClock(&Clock);
        ResetTables();
    }
}

TEST_F(SlotsTest, FreeClientSlotIsTheLowestWithUseClear) {
    for (int i = 0; i < OutSlotTotal; ++i) {
        SocketsOut[i].Use = i < OutSlotCount;
    }
    EXPECT_EQ(FindFreeOutSlot(), -1);
    SocketsOut[41999].Use = false;
    SocketsOut[5].Use = false;
    EXPECT_EQ(FindFreeOutSlot(), 5);
}

// Client slot 2 bound to gateway slot 0; its gateway's row is row 4.
struct TNoticeCase {
    const char* Name;
    std::int32_t RowVer;
    std::int32_t ClientVer;
    std::int64_t Idd;
    int GateSocket;
    TBytes Expected;
};

TEST_F(SlotsTest, FreeingAClientSendsTheOfflineNoticeOnlyWhenItsRowExpectsOne) {
    const TNoticeCase cases[] = {
        {"row -17, decimal number", -17, 17, 0x12345678, 9, NoticeFor12345678},
        {"row 17, hex number", 17, 17, 0x1234ABCD, 9, NoticeFor1234ABCD},
        {"row 16", 16, 16, 0x12345678, 9, {}},
        {"row -17, client not bound", -17, 17, 0x12345678, 0, {}},
    };
    for (const TNoticeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetTables();
        TSocketPair pair;
        ASSERT_GT(pair.Local(), 0);
        const int fd = pair.HandLocal();

        SetCount(9);
        SetRowIDD(4, c.Idd);
        RegTable[4].Ver = c.RowVer;
        RegTable[4].ClientName.Assign("meter");
        RegTable[4].ClientIP.Assign("10.0.0.1");
        RegTable[4].ClientConnectTime = 44000.5;
        RegTable[4].ClientUseTime = 44000.6;
        SetRowIDD(9, c.Idd); // a later row with the same number is left alone
        RegTable[9].ClientName.Assign("other");

        SetOutSocket(2, fd);
        TSocketsOut& client = SocketsOut[2];
        client.Use = true;
        client.IDD = c.Idd;
        client.Ver = c.ClientVer;
        client.GateSocket = c.GateSocket;
        client.GateSlot = 0;
        client.ClientName.Assign("meter");
        SocketsIn[0].Use = true;
        SocketsIn[0].ClientSockets[0] = fd;
        SocketsIn[0].Transparent = true;
        SocketsIn[1].ClientSockets[2] = fd; // slot 1 is not in use: left as it is

        InitOutSocket(2);

        EXPECT_EQ(pair.ReadUntilEnd(), c.Expected);
        EXPECT_TRUE(RegTable[4].ClientName.Empty());
        EXPECT_TRUE(RegTable[4].ClientIP.Empty());
        EXPECT_EQ(Val(RegTable[4].ClientConnectTime), 0);
        EXPECT_EQ(Val(RegTable[4].ClientUseTime), 0);
        EXPECT_EQ(Val(RegTable[4].Change), 1);
        EXPECT_TRUE(RegTable[9].ClientName == "other");
        EXPECT_EQ(SocketsIn[0].ClientSockets[0], 0);
        EXPECT_FALSE(SocketsIn[0].Transparent);
        EXPECT_EQ(SocketsIn[1].ClientSockets[2], fd);
        EXPECT_FALSE(client.Use);
        EXPECT_EQ(client.Sockets, 0);
        EXPECT_EQ(client.IDD, 0);
        EXPECT_TRUE(client.ClientName.Empty());
        EXPECT_EQ(client.GateSlot, -1);
        EXPECT_EQ(OutSlotOfSocket(fd), -1);
        EXPECT_TRUE(IndexesConsistent());
        FinishClosing({&pair});
        EXPECT_FALSE(IsOpen(fd));
    }
}

TEST_F(SlotsTest, ClientWithoutANumberTouchesNoRow) {
    RecordClosesOnly();
    SetCount(3);
    for (int r = 1; r <= 3; ++r) {
        RegTable[r].ClientName.Assign("kept");
        RegTable[r].Row = static_cast<std::uint16_t>(r);
    }
    const std::vector<TGateDesc> before(RegTable.begin(),
                                        RegTable.end()); // 14 MB: not on the stack
    SetOutSocket(7, 500);
    SocketsOut[7].Use = true;
    SocketsOut[7].GateSocket = 9;

    InitOutSocket(7);

    EXPECT_EQ(std::memcmp(before.data(), RegTable.data(), sizeof RegTable), 0);
    EXPECT_EQ(ClosedByTables(), std::vector<int>{500});
    EXPECT_EQ(SocketsOut[7].GateSlot, -1);
}

TEST_F(SlotsTest, ClientWithoutASocketLeavesOtherGatewaysTransparent) {
    RecordClosesOnly();
    SocketsOut[7].Use = true;
    SocketsIn[3].Use = true;
    SocketsIn[3].Transparent = true; // its empty entries equal the client's missing socket

    InitOutSocket(7);

    EXPECT_TRUE(SocketsIn[3].Transparent);
    EXPECT_TRUE(ClosedByTables().empty());
    EXPECT_FALSE(SocketsOut[7].Use);
}

TEST_F(SlotsTest, FreeingAGatewayFreesItsClientsThroughTheIndex) {
    TSocketPair gate;
    TSocketPair first;
    TSocketPair second;
    ASSERT_GT(second.Local(), 0);
    const int gateFd = gate.HandLocal();
    const int firstFd = first.HandLocal();
    const int secondFd = second.HandLocal();

    SetCount(1);
    SetRowIDD(1, 0x12345678);
    RegTable[1].Ver = 17;
    RegTable[1].ClientName.Assign("meter");

    const TDateTime connected = 44260.25;
    TSocketsIn& slot = SocketsIn[10];
    SetInSocket(10, gateFd);
    slot.Use = true;
    slot.IDD = 0x12345678;
    slot.Ver = 17;
    slot.ClientSockets[0] = firstFd;
    slot.ClientSockets[1] = secondFd;
    slot.Info.Assign("ICCID: 123");
    slot.Oper.Assign("op");
    slot.RSSI = 20;
    slot.Pending = true;
    slot.TrafficIn = 5;
    slot.TrafficOut = 6;
    slot.Transparent = true;
    slot.Identified = true;
    slot.SyncFlag = true;
    slot.Temperature = 30;
    slot.Terminal = true;
    slot.TimeOut = connected + 1;
    slot.ConnectTime = connected;
    slot.Option = 0x10;
    slot.TimeOutSec = 61;
    slot.Addr.sin_family = AF_INET;
    slot.Addr.sin_port = htons(4000);

    // Both clients bound to the gateway.
    const int clientSlots[] = {4, 0};
    const int clientFds[] = {firstFd, secondFd};
    for (int k = 0; k < 2; ++k) {
        TSocketsOut& client = SocketsOut[clientSlots[k]];
        SetOutSocket(clientSlots[k], clientFds[k]);
        client.Use = true;
        client.IDD = 0x12345678;
        client.Ver = 17;
        client.GateSocket = gateFd;
        client.GateSlot = 10;
    }
    InitInSocket(10);

    EXPECT_EQ(first.ReadUntilEnd(), NoticeFor12345678);
    EXPECT_EQ(second.ReadUntilEnd(), NoticeFor12345678);
    EXPECT_EQ(gate.ReadUntilEnd(), TBytes{});
    for (int clientSlot : clientSlots) {
        EXPECT_FALSE(SocketsOut[clientSlot].Use);
        EXPECT_EQ(SocketsOut[clientSlot].Sockets, 0);
        EXPECT_EQ(SocketsOut[clientSlot].GateSlot, -1);
    }
    EXPECT_TRUE(RegTable[1].ClientName.Empty());

    EXPECT_EQ(slot.Sockets, 0);
    EXPECT_EQ(slot.ListenSocket, 0);
    for (int entry : slot.ClientSockets) {
        EXPECT_EQ(entry, 0);
    }
    EXPECT_FALSE(slot.Use);
    EXPECT_EQ(slot.IDD, 0);
    EXPECT_TRUE(slot.Info.Empty());
    EXPECT_TRUE(slot.Oper.Empty());
    EXPECT_EQ(slot.RSSI, 0);
    EXPECT_EQ(slot.TimeOut, 0);
    EXPECT_FALSE(slot.Pending);
    EXPECT_EQ(slot.TrafficIn, 0u);
    EXPECT_EQ(slot.TrafficOut, 0u);
    EXPECT_EQ(slot.Ver, 0);
    EXPECT_FALSE(slot.Transparent);
    EXPECT_FALSE(slot.Identified);
    EXPECT_FALSE(slot.SyncFlag);
    EXPECT_EQ(slot.Temperature, 0);
    EXPECT_FALSE(slot.Terminal);
    EXPECT_EQ(ViewSpy.TerminalCloses, 1);
    // Kept until the slot is filled again.
    EXPECT_EQ(slot.ConnectTime, connected);
    EXPECT_EQ(slot.Option, 0x10);
    EXPECT_EQ(slot.TimeOutSec, 61);
    EXPECT_EQ(slot.Addr.sin_port, htons(4000));
    EXPECT_TRUE(IndexesConsistent());

    FinishClosing({&gate, &first, &second});
    EXPECT_FALSE(IsOpen(gateFd));
    EXPECT_FALSE(IsOpen(firstFd));
    EXPECT_FALSE(IsOpen(secondFd));
}

TEST_F(SlotsTest, FreeingAUdpGatewayNeverClosesTheSharedSocket) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GT(udp, 0);
    SetSockUDP(udp);
    for (int i : {3, 8}) {
        SetInSocket(i, udp);
        SocketsIn[i].Use = true;
        SocketsIn[i].UDP = true;
    }

    InitInSocket(3);
    FlushSocketCloser();

    EXPECT_TRUE(IsOpen(udp));
    EXPECT_EQ(SocketsIn[3].Sockets, 0);
    EXPECT_TRUE(SocketsIn[3].UDP);
    EXPECT_EQ(SocketsIn[8].Sockets, udp);
    EXPECT_TRUE(IndexesConsistent());
    ::close(udp);
}

TEST_F(SlotsTest, EachDescriptorOfAGatewayIsHandedOverOnce) {
    RecordClosesOnly();
    // A fixed-port slot whose device left: Sockets fell back to the listener.
    SetInSocket(2, 600);
    SocketsIn[2].ListenSocket = 600;
    SocketsIn[2].Use = true;
    // A connected fixed-port device.
    SetInSocket(5, 601);
    SocketsIn[5].ListenSocket = 602;
    SocketsIn[5].Use = true;

    InitInSocket(2);
    InitInSocket(5);

    EXPECT_EQ(ClosedByTables(), (std::vector<int>{600, 601, 602}));
    EXPECT_EQ(SocketsIn[5].ListenSocket, 0);
    EXPECT_EQ(InSlotOfSocket(600), -1);
    EXPECT_EQ(InSlotOfSocket(601), -1);
}

TEST_F(SlotsTest, ClientNumberFollowsTheGatewayType) {
    struct TCase {
        std::int32_t Ver;
        std::int64_t Idd;
        int GateSocket;
        int Sockets;
        std::uint32_t Expected;
    };
    const TCase cases[] = {
        {13, 0x12345678, 0, 5, 0x12345678},        // raw
        {14, 0x1234ABCD, 0, 5, 0x1234ABCD},        // raw
        {19, 0x12345678, 0, 5, 0x12345678},        // raw, like the type-19 gateway reads it
        {16, 0x12345678, 0x12, 0x10034, 0x120034}, // gateway socket : low half of own socket
        {16, 0, 0x7FFFF, 0xFFFF, 0xFFFFFFFF},      // high bits of the gateway socket drop
        {11, 0x12345678, 0, 5, 12345678},          // decimal reading
        {17, 0x00000099, 0, 5, 99},
        {17, 0x99999999, 0, 5, 99999999},
        {17, 0x1234ABCD, 0, 5, 0x1234ABCD}, // not decimal: the raw number
        {11, 0x0000000A, 0, 5, 0x0000000A},
        {15, 0x100000012, 0, 5, 12}, // only the low 32 bits are a number
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "Ver " << c.Ver << " IDD " << std::hex << c.Idd);
        TSocketsOut client{};
        client.Ver = c.Ver;
        client.IDD = c.Idd;
        client.GateSocket = c.GateSocket;
        client.Sockets = c.Sockets;
        EXPECT_EQ(ClientNumber(client), c.Expected);
    }
}

} // namespace
} // namespace vexa::test
