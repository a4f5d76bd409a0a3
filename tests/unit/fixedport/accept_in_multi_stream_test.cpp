// The fixed-port select loop in the process, with real listeners on loopback: which rows get
// a listener, what a connecting device does to its slot and row, one device at a time, and
// what a stop leaves behind.
#include "common/gateway_number.h"
#include "platform/clock.h"
#include "server/core/settings.h"
#include "server/fixedport/accept_in_multi_stream.h"
#include "server/relay/gateway_slots.h"
#include "server/tables/tables.h"
#include "tests/support/broken_listener.h"
#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"
#include "tests/support/proc_sockets.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

class AcceptInMultiStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetTables();
        SavedClientTimeOut = ClientTimeOut.load();
    }
    void TearDown() override {
        Thread.reset();
        ClientTimeOut.store(SavedClientTimeOut);
        TTablesGuard guard;
        for (int slot = 0; slot < InSlotCount; ++slot) {
            InitInSocket(slot);
        }
        ResetTables();
    }

    // A row of type `ver` for `port` (Ethernet rows) or COM port (81, 82).
    void AddRow(int ver, int port) {
        TTablesGuard guard;
        const int r = Count() + 1;
        SetCount(r);
        const auto kind = ver >= 91 ? TFixedPortKind::Ethernet : TFixedPortKind::Com;
        SetRowIDD(r,
                  static_cast<std::int64_t>(FixedPortIdd(kind, static_cast<std::uint16_t>(port))));
        RegTable[r].Ver = ver;
        RegTable[r].Row = static_cast<std::uint16_t>(r);
        RegTable[r].IMEI.Assign((ver >= 91 ? "Eth: " : "COM: ") + std::to_string(port));
    }

    void StartThread() {
        Thread = std::make_unique<TAcceptInMultiStream>("127.0.0.1", [this](int slot, int fd) {
            std::scoped_lock lock(HandedLock);
            Handed.push_back({slot, fd});
        });
        Thread->Start();
    }

    // A row of type ver on a port that was free, the thread started and the row's listener
    // up.
    std::uint16_t StartWithListeningRow(int ver) {
        const std::uint16_t port = FreeLoopbackPort();
        AddRow(ver, port);
        StartThread();
        EXPECT_TRUE(WaitUntil([&] { return IsListening(port); }, 10s));
        return port;
    }

    std::size_t HandedCount() {
        std::scoped_lock lock(HandedLock);
        return Handed.size();
    }

    int SlotOf(std::int64_t idd) {
        TTablesGuard guard;
        return FirstInSlotOfIDD(idd);
    }

    std::unique_ptr<TAcceptInMultiStream> Thread;
    std::mutex HandedLock;
    std::vector<std::pair<int, int>> Handed;
    int SavedClientTimeOut = 0;
};

TEST_F(AcceptInMultiStreamTest, DeviceIsAcceptedIntoItsSlotAndTheRowShowsItConnected) {
    const std::uint16_t port = FreeLoopbackPort();
    const std::int64_t idd = EthernetRowNumber(port);
    AddRow(91, port);
    StartThread();
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }, 10s));
    const int slot = SlotOf(idd);
    ASSERT_GE(slot, 0);
    {
        TTablesGuard guard;
        const TSocketsIn& gate = SocketsIn[slot];
        EXPECT_TRUE(gate.Pending);
        EXPECT_TRUE(gate.Transparent);
        EXPECT_EQ(gate.Ver, 91);
        EXPECT_EQ(gate.Info.View(), "Eth: " + std::to_string(port));
        EXPECT_EQ(static_cast<std::uint32_t>(RegTable[1].PacketType), ResetPacketType);
        EXPECT_EQ(+RegTable[1].Use, 0);
    }

    TUniqueFd device = ConnectLoopback(port);
    ASSERT_TRUE(device.Valid());
    ASSERT_TRUE(WaitUntil([&] { return HandedCount() == 1; }, 10s));
    TTablesGuard guard;
    const TSocketsIn& gate = SocketsIn[slot];
    EXPECT_EQ(Handed[0].first, slot);
    EXPECT_EQ(Handed[0].second, gate.Sockets);
    EXPECT_FALSE(gate.Pending);
    EXPECT_NE(gate.Sockets, gate.ListenSocket);
    EXPECT_EQ(+RegTable[1].Use, 1);
    EXPECT_EQ(+RegTable[1].OnWork, 1);
    EXPECT_EQ(static_cast<std::uint32_t>(RegTable[1].PacketType), static_cast<std::uint32_t>(slot)
                                                                      << 16);
    // Type 91 has no disconnect timeout: its deadline lies two years ahead.
    EXPECT_GT(gate.TimeOut - Now(), 700.0);
    EXPECT_LT(gate.TimeOut - Now(), 733.0);
}

TEST_F(AcceptInMultiStreamTest, OneDeviceAtATimeAndTheListenerStaysForTheNext) {
    const std::uint16_t port = FreeLoopbackPort();
    const std::int64_t idd = EthernetRowNumber(port);
    AddRow(92, port);
    StartThread();
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }, 10s));
    TUniqueFd first = ConnectLoopback(port);
    ASSERT_TRUE(WaitUntil([&] { return HandedCount() == 1; }, 10s));
    // The second connection waits in the backlog: nobody accepts it.
    TUniqueFd second = ConnectLoopback(port);
    ASSERT_TRUE(second.Valid());
    // It must stay unaccepted: a wait for what must not happen is a sleep.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(HandedCount(), 1u);

    // The relay's part when the device leaves: the listener goes back into the slot.
    const int slot = SlotOf(idd);
    {
        TTablesGuard guard;
        GatewayConnectionGone(slot);
        EXPECT_EQ(+RegTable[1].OnWork, 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return HandedCount() == 2; }, 5s)) << "waiting device accepted";
    EXPECT_EQ(Handed[1].first, slot) << "the same slot and listener serve the row";
}

TEST_F(AcceptInMultiStreamTest, ABrokenListenerIsReportedAndTheRowListensAgain) {
    const std::uint16_t port = StartWithListeningRow(91);
    const std::int64_t idd = EthernetRowNumber(port);
    int listener = -1;
    {
        const int slot = SlotOf(idd);
        TTablesGuard guard;
        listener = SocketsIn[slot].ListenSocket;
    }
    EXPECT_EQ(BreakListenerAndCollectErrors(listener, 10s), "AcceptInMultiStream Error\r\n");

    // A new listener serves the row, and a device gets in.
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }, 10s));
    TUniqueFd device = ConnectLoopback(port);
    ASSERT_TRUE(device.Valid());
    ASSERT_TRUE(WaitUntil([&] { return HandedCount() == 1; }, 10s));
    EXPECT_EQ(Handed[0].first, SlotOf(idd));
}

TEST_F(AcceptInMultiStreamTest, OnlyEthernetRowsListenAndAPortServesOneRow) {
    const std::uint16_t port = FreeLoopbackPort();
    AddRow(81, 5);
    AddRow(82, 6);
    AddRow(91, port);
    AddRow(91, port); // a second row with the same port (and so the same number)
    StartThread();
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }, 10s));
    // A further round of opening, which must bind nothing more: a sleep, not a poll.
    std::this_thread::sleep_for(1500ms);
    TTablesGuard guard;
    int fixedSlots = 0;
    for (int slot = 0; slot < InSlotCount; ++slot) {
        if (SocketsIn[slot].Use) {
            ++fixedSlots;
            EXPECT_EQ(SocketsIn[slot].IDD, EthernetRowNumber(port));
        }
    }
    EXPECT_EQ(fixedSlots, 1) << "COM rows get no listener, a port is bound once";
}

TEST_F(AcceptInMultiStreamTest, PortTakenByAnotherProgramIsRetriedUntilItIsFree) {
    TLoopbackListener other = ListenLoopback();
    ASSERT_TRUE(other.Fd.Valid());
    const std::int64_t idd = EthernetRowNumber(other.Port);
    AddRow(91, other.Port);
    StartThread();
    // Rounds of opening that must hold no slot: a wait for what must not happen.
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(SlotOf(idd), 0) << "no slot is held for a port that cannot be had";
    other.Fd.Reset();
    EXPECT_TRUE(WaitUntil([&] { return SlotOf(idd) >= 0 && IsListening(other.Port); }, 10s));
}

TEST_F(AcceptInMultiStreamTest, ReclaimedSlotGetsANewListenerElsewhere) {
    ClientTimeOut.store(1);
    const std::uint16_t port = FreeLoopbackPort();
    const std::int64_t idd = EthernetRowNumber(port);
    AddRow(92, port);
    StartThread();
    ASSERT_TRUE(WaitUntil([&] { return SlotOf(idd) >= 0; }, 10s));
    const int first = SlotOf(idd);
    // Past its deadline a waiting type-92 slot is free to a new gateway, which resets it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            TTablesGuard guard;
            return FindFreeInSlot() == first;
        },
        10s));
    {
        TTablesGuard guard;
        InitInSocket(first);
        SocketsIn[first].Use = true; // the new gateway holds it now
        SetInSocket(first, 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return SlotOf(idd) >= 0 && SlotOf(idd) != first; }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return IsListening(port); }, 5s));
}

TEST_F(AcceptInMultiStreamTest, StopClosesEveryListenerAndDevice) {
    const std::uint16_t port = FreeLoopbackPort();
    const std::int64_t idd = EthernetRowNumber(port);
    AddRow(91, port);
    StartThread();
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }, 10s));
    TUniqueFd device = ConnectLoopback(port);
    ASSERT_TRUE(WaitUntil([&] { return HandedCount() == 1; }, 10s));
    Thread.reset();
    EXPECT_TRUE(WaitUntil([&] { return !IsListening(port); }, 15s));
    EXPECT_TRUE(WaitForEndOfStream(device.Get(), 15s)) << "the device is closed";
    EXPECT_LT(SlotOf(idd), 0);
}

} // namespace
} // namespace vexa
