// The through channel in this process, over loopback: who is accepted, what the relay
// queues reaching every connection, the broadcast to gateway slots built from socket pairs,
// the listener following the settings, and a slow reader losing nothing that was queued.
#include "platform/error_text.h"
#include "platform/socket.h"
#include "server/core/settings.h"
#include "server/net/thru_queues.h"
#include "server/tables/tables.h"
#include "server/thruchannel/thru_channel.h"
#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <numeric>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace vexa {
namespace {

using namespace test_support;

class ThruChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetTables();
        ResetThruSlots();
        TakeErrorText();
        Saved = *CurrentSettings();
        Port = FreeLoopbackPort();
        ASSERT_NE(Port, 0);
        Publish(Port);
    }

    void TearDown() override {
        Channel.reset();
        FlushSocketCloser();
        ResetTables();
        ResetThruSlots();
        PublishSettings(Saved);
    }

    void Publish(int port, const std::string& allowed = "127.000.000.001") {
        TSettings settings = Saved;
        settings.PortThru = port;
        settings.PortThruIP = allowed;
        settings.ListenIP = "127.0.0.1";
        PublishSettings(settings);
    }

    bool StartListening(int port) {
        Channel->Start();
        return WaitUntil([&] { return Channel->ListeningPort() == port; }, 5s);
    }

    // A connection the channel has taken into a slot.
    TUniqueFd ConnectAccepted(std::uint16_t port) {
        const int before = ThruSlotsInUse();
        TUniqueFd fd = ConnectLoopback(port);
        EXPECT_TRUE(fd.Valid());
        EXPECT_TRUE(WaitUntil([&] { return ThruSlotsInUse() == before + 1; }, 5s));
        return fd;
    }

    // A served gateway slot whose socket is one end of a socket pair; returns the other
    // end, on which the test reads what the gateway receives.
    TUniqueFd AddGateway(int slot, int ver, std::int64_t idd, std::uint8_t channel = 0,
                         bool pending = false) {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        SetNonBlocking(ends[0], true);
        ServerEnds.emplace_back(ends[0]);
        TTablesGuard guard;
        TSocketsIn& gate = SocketsIn[static_cast<std::size_t>(slot)];
        SetInSocket(slot, ends[0]);
        gate.Use = true;
        gate.Pending = pending;
        gate.Ver = ver;
        gate.IDD = idd;
        gate.Channel = channel;
        return TUniqueFd(ends[1]);
    }

    TSettings Saved;
    std::uint16_t Port = 0;
    std::vector<TUniqueFd> ServerEnds;
    std::unique_ptr<TThruChannel> Channel = std::make_unique<TThruChannel>();
};

TEST_F(ThruChannelTest, AcceptsTheAllowedAddressOnlyAndTenConnections) {
    ASSERT_TRUE(StartListening(Port));

    TUniqueFd other = ConnectLoopbackFrom("127.0.0.2", Port);
    ASSERT_TRUE(other.Valid());
    EXPECT_TRUE(WaitForEndOfStream(other.Get(), 5s));
    EXPECT_EQ(ThruSlotsInUse(), 0);

    std::vector<TUniqueFd> connections;
    for (int i = 0; i < ThruSlotCount; ++i) {
        connections.push_back(ConnectAccepted(Port));
    }
    TUniqueFd eleventh = ConnectLoopback(Port);
    ASSERT_TRUE(eleventh.Valid());
    EXPECT_TRUE(WaitForEndOfStream(eleventh.Get(), 5s));
    EXPECT_EQ(ThruSlotsInUse(), ThruSlotCount);

    // A connection that ends frees its slot for the next one.
    connections.front().Reset();
    ASSERT_TRUE(WaitUntil([] { return ThruSlotsInUse() == ThruSlotCount - 1; }, 5s));
    connections.push_back(ConnectAccepted(Port));
}

TEST_F(ThruChannelTest, AnUnreadableAllowedAddressAcceptsNobody) {
    Publish(Port, "300.0.0.1");
    ASSERT_TRUE(StartListening(Port));
    TUniqueFd refused = ConnectLoopback(Port);
    ASSERT_TRUE(refused.Valid());
    EXPECT_TRUE(WaitForEndOfStream(refused.Get(), 5s));
    EXPECT_EQ(ThruSlotsInUse(), 0);
}

TEST_F(ThruChannelTest, QueuedGatewayDataReachesEveryConnectionInOrder) {
    ASSERT_TRUE(StartListening(Port));
    TUniqueFd first = ConnectAccepted(Port);
    TUniqueFd second = ConnectAccepted(Port);

    const TBytes a = {0x24, 0x01, 0x02};
    TBytes b(3000);
    std::iota(b.begin(), b.end(), std::uint8_t{7});
    ThruChannelAppend(a);
    ThruChannelAppend(b);
    const TBytes expected = Concat({a, b});
    for (const TUniqueFd* fd : {&first, &second}) {
        EXPECT_EQ(ReadWithDeadline(fd->Get(), expected.size(), 5s), expected);
    }
}

TEST_F(ThruChannelTest, BroadcastFramesTheBytesForEachServedGateway) {
    ASSERT_TRUE(StartListening(Port));
    // The gateway whose number has no decimal reading comes first in the scan: the ones
    // after it must still receive the block.
    TUniqueFd lettered = AddGateway(0, 15, 0x1234567A);
    TUniqueFd type3 = AddGateway(1, 3, 0x20000003);
    TUniqueFd type15 = AddGateway(2, 15, 0x12345678, 0);
    TUniqueFd type11Channel = AddGateway(3, 11, 0x12345678, 1);
    TUniqueFd type21 = AddGateway(4, 21, 0x32B3C);
    TUniqueFd pending = AddGateway(5, 3, 0x20000005, 0, true);
    TUniqueFd fixedPort = AddGateway(6, 91, 0x90020000);
    TUniqueFd last = AddGateway(InSlotCount - 1, 31, 0x20000031);

    TUniqueFd thru = ConnectAccepted(Port);
    const TBytes sample = {0x01, 0xFD, 0x02};
    ASSERT_TRUE(SendAll(thru.Get(), sample));

    struct TExpect {
        const char* Name;
        int Fd;
        TBytes Block;
    };
    const std::vector<TExpect> expected = {
        {"type 3", type3.Get(), {0x01, 0xFD, 0xED, 0x02}},
        {"type 15", type15.Get(), BuildAmpPacket(12345678, 1, sample)},
        {"type 11 on channel 1", type11Channel.Get(), BuildAmpPacket(12345678, 2, sample)},
        {"type 31 in the last slot", last.Get(), WrapType31(sample)},
    };
    for (const TExpect& e : expected) {
        SCOPED_TRACE(e.Name);
        const TBytes got = ReadWithDeadline(e.Fd, e.Block.size(), 5s);
        EXPECT_EQ(got, e.Block) << HexDump(got);
    }

    const TBytes c0 = {0xC0};
    ASSERT_TRUE(SendAll(thru.Get(), c0));
    const TBytes frame = {0xC0, 0x00, 0x00, 0x01, 0x00, 0x09, 0xC3, 0xE0, 0xC1};
    // Type 21 received the first sample too; both frames arrive in order.
    const TBytes both = Concat({WrapType21(sample), frame});
    EXPECT_EQ(ReadWithDeadline(type21.Get(), both.size(), 5s), both);

    for (const int fd : {lettered.Get(), pending.Get(), fixedPort.Get()}) {
        EXPECT_FALSE(WaitReadable(fd, 300ms)) << "slot socket " << fd << " received a block";
    }
}

TEST_F(ThruChannelTest, ThePortFollowsTheSettingsAndConnectionsStay) {
    ASSERT_TRUE(StartListening(Port));
    TUniqueFd kept = ConnectAccepted(Port);

    const std::uint16_t moved = FreeLoopbackPort();
    ASSERT_NE(moved, 0);
    Publish(moved);
    Channel->FollowSettings();
    ASSERT_TRUE(WaitUntil([&] { return Channel->ListeningPort() == moved; }, 5s));
    EXPECT_FALSE(ConnectLoopback(Port).Valid());
    TUniqueFd fresh = ConnectAccepted(moved);

    const TBytes item = {0x11, 0x22};
    ThruChannelAppend(item);
    EXPECT_EQ(ReadWithDeadline(kept.Get(), item.size(), 5s), item);
    EXPECT_EQ(ReadWithDeadline(fresh.Get(), item.size(), 5s), item);

    // PortThru 0: no listener at all.
    Publish(0);
    Channel->FollowSettings();
    ASSERT_TRUE(WaitUntil([&] { return Channel->ListeningPort() == 0; }, 5s));
    EXPECT_FALSE(ConnectLoopback(moved).Valid());
}

// A port that cannot be bound stops accepting until the settings name another port; the
// thread does not end, so the next change is followed.
TEST_F(ThruChannelTest, AFailedBindIsRetriedOnTheNextPortChange) {
    TLoopbackListener taken = ListenLoopback();
    ASSERT_TRUE(taken.Fd.Valid());
    Publish(taken.Port);
    Channel->Start();
    std::string errors;
    ASSERT_TRUE(WaitUntil(
        [&] {
            errors += TakeErrorText();
            return errors.find("]: ThruChannelAccept Error\r\n") != std::string::npos;
        },
        5s));
    EXPECT_EQ(Channel->ListeningPort(), 0);

    Publish(Port);
    Channel->FollowSettings();
    ASSERT_TRUE(WaitUntil([&] { return Channel->ListeningPort() == Port; }, 5s));
    TUniqueFd accepted = ConnectAccepted(Port);
}

TEST_F(ThruChannelTest, StopClosesTheConnectionsAndTheListener) {
    ASSERT_TRUE(StartListening(Port));
    EXPECT_TRUE(Channel->Started());
    // The service's running flag, which every other thread and the settings dialog read.
    EXPECT_TRUE(ServiceState.RunningEthernetPort.load());
    TUniqueFd connection = ConnectAccepted(Port);
    Channel->Stop();
    EXPECT_FALSE(Channel->Started());
    EXPECT_FALSE(ServiceState.RunningEthernetPort.load());
    EXPECT_TRUE(WaitForEndOfStream(connection.Get(), 15s));
    EXPECT_EQ(ThruSlotsInUse(), 0);
    EXPECT_FALSE(ConnectLoopback(Port).Valid());

    // Started again (a later service start), it listens again.
    ASSERT_TRUE(StartListening(Port));
    TUniqueFd again = ConnectAccepted(Port);
}

// A reader slower than the relay: what its socket does not take at once stays queued and
// arrives later, so the stream it reads is exactly what was queued, with no piece missing.
TEST_F(ThruChannelTest, ASlowReaderLosesNothingThatWasQueued) {
    ASSERT_TRUE(StartListening(Port));
    TUniqueFd reader(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ASSERT_EQ(::setsockopt(reader.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    ASSERT_TRUE(ParseAddress("127.0.0.1", Port, address));
    ASSERT_EQ(::connect(reader.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_TRUE(WaitUntil([] { return ThruSlotsInUse() == 1; }, 5s));
    {
        TThruGuard guard;
        ASSERT_EQ(::setsockopt(guard[0].Socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    }

    // Append 1000-byte items, each only when the queue has room for all of it, until the
    // sockets are full and the queue stops draining (or a bound is reached).
    const auto queueRoom = [] {
        TThruGuard guard;
        return ThruQueueSize - guard[0].Queued;
    };
    TBytes sent;
    constexpr std::size_t ItemSize = 1000;
    constexpr std::size_t Bound = 4 * 1024 * 1024;
    while (sent.size() < Bound && WaitUntil([&] { return queueRoom() >= ItemSize; }, 500ms, 1ms)) {
        TBytes item(ItemSize);
        std::iota(item.begin(), item.end(), static_cast<std::uint8_t>(sent.size() / ItemSize));
        ThruChannelAppend(item);
        sent.insert(sent.end(), item.begin(), item.end());
    }
    ASSERT_LT(sent.size(), Bound) << "the reader's socket never filled up";
    ASSERT_GT(ThruQueueSize - queueRoom(), 0u) << "nothing was left waiting in the queue";

    const TBytes received = ReadWithDeadline(reader.Get(), sent.size(), 20s);
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the stream differs from what was queued";
}

} // namespace
} // namespace vexa
