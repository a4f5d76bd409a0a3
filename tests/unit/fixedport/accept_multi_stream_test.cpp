// The channel ports in the process, with real listeners on loopback and a gateway slot
// held by a socket pair: listeners follow the row's gateway, clients are bound at once and
// replace each other per channel, and a full client table refuses with its message.
#include "platform/socket.h"
#include "server/core/settings.h"
#include "server/fixedport/accept_multi_stream.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"
#include "tests/support/broken_listener.h"
#include "tests/support/loopback.h"
#include "tests/support/message_view.h"
#include "tests/support/proc_sockets.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// The number that both the gateway slot and row 1 carry. The tests expect each bound client slot
// to take it as its IDD.
constexpr std::int64_t GatewayNumber = 0x12345678;

class AcceptMultiStreamTest : public ::testing::Test {
  protected:
    // Each test starts from empty tables with View installed, so that the accept thread's messages
    // can be read through View.Last().
    void SetUp() override {
        ResetTables();
        SetView(&View);
        int fds[2];
        // A nonblocking Unix socket pair gives the gateway slot a real descriptor without any
        // network peer. The other end is held in GatewayPeer until TearDown, so the slot's socket
        // stays open for the whole test.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        GatewayPeer.Reset(fds[1]);
        TTablesGuard guard;
        TSocketsIn& gate = SocketsIn[GateSlot];
        gate.Use = true;
        SetInSocket(GateSlot, fds[0]);
        gate.IDD = GatewayNumber;
        // Both the IDD field and NoteInIDD are set with the same number, the way AddSlot in the
        // model tests registers a slot.
        NoteInIDD(GateSlot, GatewayNumber);
        // Ver 15 is expected later on the bound client slot. Identified is set here so that the
        // first test can see it become false once a client is bound.
        gate.Ver = 15;
        gate.Identified = true;
        // Row 1 is the only row. It carries the gateway's number and Use 1, and the accept thread
        // treats that as the gateway being online. The first test shows this by setting Use back
        // to 0 and watching the listener close.
        SetCount(1);
        SetRowIDD(1, GatewayNumber);
        RegTable[1].Use = 1;
        RegTable[1].Row = 1;
    }
    void TearDown() override {
        // The thread is destroyed first, so that it is gone before the tables it reads and writes
        // are released and cleared.
        Thread.reset();
        TTablesGuard guard;
        for (int slot = 0; slot < OutSlotCount; ++slot) {
            if (SocketsOut[slot].Use) {
                // Only slots still marked Use are released, which covers every client the thread
                // bound during the test.
                InitOutSocket(slot);
            }
        }
        InitInSocket(GateSlot);
        ResetTables();
        SetView(nullptr);
    }

    // A port of 0 leaves that channel without a listener. With SetPorts(0, port) only channel 2
    // listens, and PortUse1 stays 0.
    void SetPorts(int first, int second) {
        TTablesGuard guard;
        RegTable[1].PortNum1 = static_cast<std::uint16_t>(first);
        RegTable[1].PortNum2 = static_cast<std::uint16_t>(second);
    }

    void StartThread() {
        // The handler runs on the accept thread with the out slot and descriptor of each bound
        // client. It only records the pair under HandedLock, because the test reads the list
        // concurrently through HandedCount and HandedAt.
        Thread = std::make_unique<TAcceptMultiStream>("127.0.0.1", [this](int slot, int fd) {
            std::scoped_lock lock(HandedLock);
            Handed.push_back({slot, fd});
        });
        Thread->Start();
    }

    std::size_t HandedCount() {
        std::scoped_lock lock(HandedLock);
        return Handed.size();
    }
    std::pair<int, int> HandedAt(std::size_t i) {
        std::scoped_lock lock(HandedLock);
        return Handed.at(i);
    }

    // Slot 3 is an arbitrary slot. Bound clients must report it as GateSlot.
    static constexpr int GateSlot = 3;
    TMessageView View;
    TUniqueFd GatewayPeer;
    std::unique_ptr<TAcceptMultiStream> Thread;
    std::mutex HandedLock;
    std::vector<std::pair<int, int>> Handed;
};

TEST_F(AcceptMultiStreamTest, OnlyChannelTwoOpensServesAndClosesWithTheGateway) {
    const std::uint16_t port = FreeLoopbackPort();
    SetPorts(0, port);
    StartThread();
    // The listener opens asynchronously after Start, so every step here polls with a timeout
    // instead of assuming order.
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }, 10s));
    TUniqueFd client = ConnectLoopback(port);
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(WaitUntil([&] { return HandedCount() == 1; }, 10s));
    {
        TTablesGuard guard;
        // Channel 2 is stored as Channel 1 and in ClientSockets[1], because channels count from 0
        // in the tables. ClientSockets[0] stays 0 since channel 1 has no port.
        const auto [slot, fd] = HandedAt(0);
        const TSocketsOut& out = SocketsOut[slot];
        EXPECT_TRUE(out.Use);
        EXPECT_FALSE(out.Handshake) << "bound at once";
        EXPECT_EQ(out.Sockets, fd);
        EXPECT_EQ(out.IDD, GatewayNumber);
        EXPECT_EQ(out.Channel, 1);
        EXPECT_EQ(out.GateSlot, GateSlot);
        EXPECT_EQ(out.GateSocket, SocketsIn[GateSlot].Sockets);
        EXPECT_EQ(out.Ver, 15);
        EXPECT_EQ(out.ClientIP.View(), "127.0.0.1");
        EXPECT_EQ(SocketsIn[GateSlot].ClientSockets[1], fd);
        EXPECT_EQ(SocketsIn[GateSlot].ClientSockets[0], 0);
        EXPECT_FALSE(SocketsIn[GateSlot].Identified);
        EXPECT_EQ(+RegTable[1].PortUse2, 1);
        EXPECT_EQ(+RegTable[1].PortUse1, 0);
    }
    // The gateway is gone from the row: the listener closes and clients are refused.
    {
        TTablesGuard guard;
        RegTable[1].Use = 0;
        NoteRowStates(); // as the table synchronisation does when it marks the row offline
    }
    // Clearing Use on the row is enough to close the listener. PortNum2 keeps the configured port,
    // so the channel can open again later.
    ASSERT_TRUE(WaitUntil([&] { return !IsListening(port); }, 10s));
    EXPECT_FALSE(ConnectLoopback(port).Valid());
    TTablesGuard guard;
    EXPECT_EQ(+RegTable[1].PortUse2, 0);
    EXPECT_EQ(+RegTable[1].PortSocket2, 0);
    EXPECT_EQ(+RegTable[1].PortNum2, port) << "the configured port stays";
}

TEST_F(AcceptMultiStreamTest, NewClientOnAChannelReplacesTheOldOneAndChannelsAreApart) {
    const std::uint16_t first = FreeLoopbackPort();
    const std::uint16_t second = FreeLoopbackPort();
    SetPorts(first, second);
    StartThread();
    // Two ports on one row give two listeners, one per channel.
    ASSERT_TRUE(WaitUntil([&] { return IsListening(first) && IsListening(second); }, 10s));
    TUniqueFd a = ConnectLoopback(first);
    ASSERT_TRUE(WaitUntil([&] { return HandedCount() == 1; }, 10s));
    TUniqueFd b = ConnectLoopback(second);
    ASSERT_TRUE(WaitUntil([&] { return HandedCount() == 2; }, 10s));
    {
        TTablesGuard guard;
        EXPECT_EQ(SocketsIn[GateSlot].ClientSockets[0], HandedAt(0).second);
        EXPECT_EQ(SocketsIn[GateSlot].ClientSockets[1], HandedAt(1).second);
    }
    // A second client on the first port takes channel index 0 again, so the first client must be
    // dropped while channel 2's client is left alone.
    TUniqueFd c = ConnectLoopback(first);
    ASSERT_TRUE(WaitUntil([&] { return HandedCount() == 3; }, 10s));
    EXPECT_TRUE(WaitForEndOfStream(a.Get(), 15s)) << "the replaced client is closed";
    TTablesGuard guard;
    // The replaced client's out slot is either released or reused for another descriptor. Both
    // outcomes pass; only still holding the old descriptor fails.
    EXPECT_FALSE(SocketsOut[HandedAt(0).first].Use &&
                 SocketsOut[HandedAt(0).first].Sockets == HandedAt(0).second);
    EXPECT_EQ(SocketsIn[GateSlot].ClientSockets[0], HandedAt(2).second);
    EXPECT_EQ(SocketsIn[GateSlot].ClientSockets[1], HandedAt(1).second) << "channel 2 stays";
}

TEST_F(AcceptMultiStreamTest, ClientWithoutALiveGatewayOrAFreeClientSlotIsClosed) {
    const std::uint16_t port = FreeLoopbackPort();
    SetPorts(port, 0);
    StartThread();
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }, 10s));
    {
        // Every client slot taken.
        TTablesGuard guard;
        // Filling every out slot leaves the accepted client nowhere to go.
        for (int slot = 0; slot < OutSlotCount; ++slot) {
            SocketsOut[slot].Use = true;
        }
    }
    TUniqueFd refused = ConnectLoopback(port);
    EXPECT_TRUE(WaitForEndOfStream(refused.Get(), 15s));
    // The refusal is also written to the view. The test waits for a last message ending in ": 2"
    // rather than reading it at once, because it is written from the accept thread.
    EXPECT_TRUE(WaitUntil([&] { return View.Last().ends_with(": 2"); }, 5s)) << View.Last();
    {
        TTablesGuard guard;
        for (int slot = 0; slot < OutSlotCount; ++slot) {
            SocketsOut[slot].Use = false;
        }
        // The gateway slot goes away before the row notices.
        InitInSocket(GateSlot);
    }
    // Row 1 still has Use 1, so the listener stays open, but the gateway slot was released. The
    // client is closed without being handed over.
    TUniqueFd orphan = ConnectLoopback(port);
    EXPECT_TRUE(WaitForEndOfStream(orphan.Get(), 15s));
    // Neither refused client reached the handler during the whole test.
    EXPECT_EQ(HandedCount(), 0u);
}

TEST_F(AcceptMultiStreamTest, StopClosesTheListeners) {
    const std::uint16_t port = FreeLoopbackPort();
    SetPorts(port, 0);
    StartThread();
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }, 10s));
    // Destroying TAcceptMultiStream is how the thread is stopped. Afterwards the port no longer
    // listens, and row 1's channel-1 fields PortUse1 and PortSocket are zeroed.
    Thread.reset();
    EXPECT_TRUE(WaitUntil([&] { return !IsListening(port); }, 10s));
    TTablesGuard guard;
    EXPECT_EQ(+RegTable[1].PortUse1, 0);
    EXPECT_EQ(+RegTable[1].PortSocket, 0);
}

TEST_F(AcceptMultiStreamTest, ABrokenChannelListenerIsReportedAndOpenedAgain) {
    const std::uint16_t port = FreeLoopbackPort();
    SetPorts(port, 0);
    StartThread();
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }, 10s));
    int listener = -1;
    {
        TTablesGuard guard;
        // The channel-1 listener descriptor is read under the guard because the accept thread owns
        // and writes it.
        listener = RegTable[1].PortSocket;
    }
    // BreakListenerAndCollectErrors returns the error text gathered while the listener is broken.
    // Exactly one "AcceptMultiStream Error" line is expected.
    EXPECT_EQ(BreakListenerAndCollectErrors(listener, 10s), "AcceptMultiStream Error\r\n");

    // The row's channel listens again while its gateway is there, and a client is bound.
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }, 10s));
    TUniqueFd client = ConnectLoopback(port);
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(WaitUntil([&] { return HandedCount() == 1; }, 10s));
    TTablesGuard guard;
    // The client bound after the listener reopens still gets the gateway's number.
    EXPECT_EQ(SocketsOut[HandedAt(0).first].IDD, GatewayNumber);
}

} // namespace
} // namespace vexa
