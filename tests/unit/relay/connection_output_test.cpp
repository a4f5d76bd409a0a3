// The output queues: bytes a slow reader has not taken wait in order and nothing is lost or
// reordered, a sender is held back while its destination holds too much and given back its
// reading once it took most of it, a peer that takes nothing for its timeout is closed with
// its bytes dropped, and a close sends what waited first. Real sockets, the writer's round
// run by the test (or the writer thread where the relay threads run).
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/settings.h"
#include "server/relay/connection_output.h"
#include "server/relay/output_queue.h"
#include "server/relay/relay_loop.h"
#include "server/tables/tables.h"
#include "tests/support/bytes.h"
#include "tests/support/loopback.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::TBytes;

TBytes Pattern(std::size_t size, std::uint32_t seed) {
    TBytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

TEST(OutputQueue, KeepsEveryByteInOrderAcrossChunksAndPartialTakes) {
    const std::size_t appends[] = {
        1, 11, TOutputQueue::ChunkSize - 5, 7, 3 * TOutputQueue::ChunkSize, 0, 1000};
    const std::size_t takes[] = {3, 1, TOutputQueue::ChunkSize, 17, 5000};
    TOutputQueue queue;
    TBytes expected;
    std::uint32_t seed = 1;
    for (const std::size_t n : appends) {
        const TBytes part = Pattern(n, seed++);
        queue.Append(part);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    ASSERT_EQ(queue.Size(), expected.size());
    TBytes taken;
    std::size_t step = 0;
    while (!queue.Empty()) {
        iovec vectors[4];
        const std::size_t count = queue.Front(vectors, 4);
        ASSERT_GT(count, 0u);
        const std::size_t want = takes[step++ % std::size(takes)];
        std::size_t got = 0;
        for (std::size_t i = 0; i < count && got < want; ++i) {
            const auto* base = static_cast<const std::uint8_t*>(vectors[i].iov_base);
            const std::size_t n = std::min(want - got, vectors[i].iov_len);
            taken.insert(taken.end(), base, base + n);
            got += n;
        }
        queue.Consume(got);
        EXPECT_EQ(queue.Size(), expected.size() - taken.size());
    }
    EXPECT_EQ(taken, expected);

    // TakeAll after a partial take hands over exactly the rest.
    const TBytes again = Pattern(40000, 9);
    queue.Append(again);
    queue.Consume(123);
    EXPECT_EQ(queue.TakeAll(), TBytes(again.begin() + 123, again.end()));
    EXPECT_TRUE(queue.Empty());
}

// A connected pair: the server's end lives in a slot; the test plays the peer. The server's
// end gets a small send buffer so that a few hundred kilobytes already wait in the queue.
struct TPair {
    int Server = -1;
    int Peer = -1;
};

TPair MakePair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        return {};
    }
    const int small = 16 * 1024;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return {fds[0], fds[1]};
}

// Reads what the peer end has, without waiting.
void ReadAvailable(int fd, TBytes& into) {
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        into.insert(into.end(), buffer, buffer + n);
    }
}

class ConnectionOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetTables();
        ResetOutputs();
        InstallOutputHooks();
        OutputLimit.store(64u << 20);
        ClientTimeOut.store(120);
    }
    void TearDown() override {
        // The peers go first, so that the closer finds every connection ended at once.
        for (const int fd : Peers) {
            ::close(fd);
        }
        {
            TTablesGuard guard;
            for (int kind = 0; kind < PeerKindCount; ++kind) {
                SetSourceResumer(static_cast<TPeerKind>(kind), nullptr);
            }
            for (int slot = 0; slot < 64; ++slot) {
                InitInSocket(slot);
                InitOutSocket(slot);
            }
        }
        FlushSocketCloser();
        ResetOutputs();
        OutputLimit.store(64u << 20);
        ClientTimeOut.store(120);
        SetPendingOutputTaker(nullptr);
        SetTablesSender(nullptr);
    }

    // A bound client in slot `slot`, of a gateway in the same gateway slot.
    int AddClient(int slot) {
        const TPair pair = MakePair();
        Peers.push_back(pair.Peer);
        TTablesGuard guard;
        SetOutSocket(slot, pair.Server);
        TSocketsOut& client = SocketsOut[slot];
        client.Use = true;
        client.IDD = 0x100 + slot;
        client.GateSlot = slot;
        client.TimeOut = Now() + SecondsToDays(120);
        return pair.Peer;
    }
    int AddGateway(int slot) {
        const TPair pair = MakePair();
        Peers.push_back(pair.Peer);
        TTablesGuard guard;
        SetInSocket(slot, pair.Server);
        TSocketsIn& gate = SocketsIn[slot];
        gate.Use = true;
        gate.IDD = 0x100 + slot;
        gate.Ver = 91;
        gate.TimeOutSec = 120;
        gate.TimeOut = Now() + SecondsToDays(120);
        return pair.Peer;
    }

    TSendOutcome Send(TPeerKind kind, int fd, const TBytes& bytes) {
        TTablesGuard guard;
        return SendToPeer(kind, fd, bytes);
    }
    void Flush() {
        TTablesGuard guard;
        FlushOutputsForTest();
    }
    // Reads the peer and runs the writer's rounds until want bytes arrived (bounded).
    TBytes Drain(int peer, std::size_t want) {
        TBytes got;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            ReadAvailable(peer, got);
            Flush();
        }
        return got;
    }

    std::vector<int> Peers;
};

TEST_F(ConnectionOutput, ASlowReaderGetsEveryBlockInOrderAndTheQueueGoesAway) {
    const int peer = AddClient(1);
    const int fd = SocketsOut[1].Sockets;
    TBytes sent;
    TSendOutcome last = TSendOutcome::Sent;
    for (std::uint32_t i = 0; i < 40; ++i) {
        const TBytes block = Pattern(9900, i);
        last = Send(TPeerKind::Client, fd, block);
        ASSERT_NE(last, TSendOutcome::Failed);
        sent.insert(sent.end(), block.begin(), block.end());
    }
    EXPECT_EQ(last, TSendOutcome::Congested) << "396000 bytes are above the high-water mark";
    EXPECT_GT(QueuedFor(fd), PeerHighWater);
    EXPECT_EQ(QueuedBytes(), QueuedFor(fd));

    EXPECT_EQ(Drain(peer, sent.size()), sent);
    EXPECT_EQ(QueuedFor(fd), 0u);
    EXPECT_EQ(QueuedBytes(), 0u);
    EXPECT_EQ(Send(TPeerKind::Client, fd, Pattern(10, 99)), TSendOutcome::Sent)
        << "with nothing waiting a send goes straight out again";
}

TEST_F(ConnectionOutput, AHeldBackSourceIsGivenBackOnceItsDestinationTookMostOfIt) {
    const int peer = AddClient(2);
    AddGateway(2);
    const int client = SocketsOut[2].Sockets;
    const int gateway = SocketsIn[2].Sockets;
    std::vector<std::pair<int, int>> resumed;
    {
        TTablesGuard guard;
        SetSourceResumer(TPeerKind::Gateway,
                         [&](int slot, int fd) { resumed.emplace_back(slot, fd); });
        // Nearly expired: the time it is held back must not count against it.
        SocketsIn[2].Ver = 92;
        SocketsIn[2].TimeOut = Now() + SecondsToDays(1);
    }
    TBytes sent;
    while (true) {
        const TBytes block = Pattern(9900, static_cast<std::uint32_t>(sent.size()));
        sent.insert(sent.end(), block.begin(), block.end());
        if (Send(TPeerKind::Client, client, block) == TSendOutcome::Congested) {
            break;
        }
    }
    {
        TTablesGuard guard;
        WaitForRoom(client, TPeerKind::Gateway, 2, gateway);
    }
    Flush();
    EXPECT_TRUE(resumed.empty()) << "nothing was taken yet";

    TBytes got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (resumed.empty() && std::chrono::steady_clock::now() < deadline) {
        ReadAvailable(peer, got);
        Flush();
    }
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0], std::make_pair(2, gateway));
    EXPECT_LT(QueuedFor(client), PeerLowWater);
    EXPECT_GT(SocketsIn[2].TimeOut, Now() + SecondsToDays(60));
    const TBytes rest = Drain(peer, sent.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, sent);
}

TEST_F(ConnectionOutput, TheProcessWideLimitHoldsEverySenderUntilItEases) {
    OutputLimit.store(300 * 1024);
    const int peerA = AddClient(3);
    const int peerB = AddClient(4);
    const int a = SocketsOut[3].Sockets;
    const int b = SocketsOut[4].Sockets;
    std::vector<int> resumed;
    {
        TTablesGuard guard;
        SetSourceResumer(TPeerKind::Client, [&](int slot, int) { resumed.push_back(slot); });
    }
    // Neither destination alone is above its mark; together they are above the limit.
    const TBytes block = Pattern(200 * 1024, 5);
    EXPECT_EQ(Send(TPeerKind::Client, a, block), TSendOutcome::Queued);
    EXPECT_EQ(Send(TPeerKind::Client, b, block), TSendOutcome::Congested);
    {
        TTablesGuard guard;
        EXPECT_TRUE(OutputOverLimit());
        WaitForRoom(-1, TPeerKind::Client, 3, a);
    }
    Flush();
    EXPECT_TRUE(resumed.empty());
    const TBytes gotA = Drain(peerA, block.size());
    const TBytes gotB = Drain(peerB, block.size());
    EXPECT_EQ(gotA, block);
    EXPECT_EQ(gotB, block);
    EXPECT_EQ(resumed, std::vector<int>{3});
    EXPECT_EQ(QueuedBytes(), 0u);
}

TEST_F(ConnectionOutput, APeerThatTakesNothingForItsTimeoutIsClosedAndItsBytesDropped) {
    ClientTimeOut.store(1);
    AddClient(5);
    const int fd = SocketsOut[5].Sockets;
    ASSERT_EQ(Send(TPeerKind::Client, fd, Pattern(400 * 1024, 3)), TSendOutcome::Congested);
    Flush();
    EXPECT_TRUE(SocketsOut[5].Use) << "its timeout has not passed yet";
    std::this_thread::sleep_for(1100ms); // the timeout under test is one second
    Flush();
    EXPECT_FALSE(SocketsOut[5].Use);
    EXPECT_EQ(QueuedBytes(), 0u) << "the bytes are dropped, not handed to the closer";
}

TEST_F(ConnectionOutput, AClientThatLeftIsFreedWhenItsBytesCannotBeSent) {
    const int peer = AddClient(6);
    const int fd = SocketsOut[6].Sockets;
    ASSERT_NE(Send(TPeerKind::Client, fd, Pattern(300 * 1024, 4)), TSendOutcome::Failed);
    ::shutdown(peer, SHUT_RDWR);
    Flush();
    EXPECT_FALSE(SocketsOut[6].Use);
    EXPECT_EQ(QueuedBytes(), 0u);
}

// Closing a client with bytes still waiting: the closer sends them first, then the offline
// notice (the row's type expects one), then ends the connection.
TEST_F(ConnectionOutput, AClosedClientGetsWhatWaitedThenItsOfflineNotice) {
    const int peer = AddClient(7);
    const int fd = SocketsOut[7].Sockets;
    {
        TTablesGuard guard;
        SetCount(1);
        SetRowIDD(1, SocketsOut[7].IDD);
        RegTable[1].Ver = 17;
        SocketsOut[7].GateSocket = 99;
    }
    const TBytes data = Pattern(300 * 1024, 8);
    ASSERT_NE(Send(TPeerKind::Client, fd, data), TSendOutcome::Failed);
    const std::uint32_t number = ClientNumber(SocketsOut[7]);
    {
        TTablesGuard guard;
        InitOutSocket(7);
    }
    EXPECT_EQ(QueuedFor(fd), 0u);
    EXPECT_GT(ClosingBytes(), 0u);
    TBytes got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{peer, POLLIN, 0};
        ::poll(&readable, 1, 100);
        std::uint8_t buffer[65536];
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) {
            break;
        }
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
        }
    }
    ::shutdown(peer, SHUT_RDWR); // lets the closer finish its drain at once
    const auto notice = OffLineNotice(number);
    TBytes expected = data;
    expected.insert(expected.end(), notice.begin(), notice.end());
    EXPECT_EQ(got, expected);
    FlushSocketCloser();
    EXPECT_EQ(QueuedBytes(), 0u);
}

// The relay loop and the writer together: gateways that send as fast as they can to
// clients that read nothing for a while. The server never holds much more than its limit,
// every byte arrives in order afterwards, and nothing is left queued.
TEST_F(ConnectionOutput, ManyPairsPausingAtOnceStayUnderTheLimitAndLoseNothing) {
    constexpr int Pairs = 40;
    constexpr std::size_t PerPair = 256 * 1024;
    OutputLimit.store(1u << 20);
    TOutputWriter writer;
    TRelayLoop relay;
    std::vector<int> gatewayPeers;
    std::vector<int> clientPeers;
    for (int i = 0; i < Pairs; ++i) {
        gatewayPeers.push_back(AddGateway(i));
        clientPeers.push_back(AddClient(i));
        TTablesGuard guard;
        SocketsIn[i].ClientSockets[0] = SocketsOut[i].Sockets;
        SocketsOut[i].GateSocket = SocketsIn[i].Sockets;
        SocketsOut[i].Ver = 91;
        SocketsIn[i].Transparent = true;
    }
    writer.Start();
    relay.ServeGateways(true);
    relay.ServeClients(true);
    relay.Start();
    for (int i = 0; i < Pairs; ++i) {
        relay.HandGateway(i, SocketsIn[i].Sockets);
    }

    std::vector<TBytes> data;
    std::vector<std::size_t> written(Pairs, 0);
    std::vector<TBytes> received(Pairs);
    for (int i = 0; i < Pairs; ++i) {
        data.push_back(Pattern(PerPair, static_cast<std::uint32_t>(i)));
    }
    std::size_t peak = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 60s;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        const bool reading = std::chrono::steady_clock::now() - start > 2s;
        done = true;
        for (int i = 0; i < Pairs; ++i) {
            if (written[static_cast<std::size_t>(i)] < PerPair) {
                const std::size_t at = written[static_cast<std::size_t>(i)];
                const ssize_t n =
                    ::send(gatewayPeers[static_cast<std::size_t>(i)],
                           data[static_cast<std::size_t>(i)].data() + at,
                           std::min<std::size_t>(PerPair - at, 8192), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    written[static_cast<std::size_t>(i)] += static_cast<std::size_t>(n);
                }
            }
            if (reading) {
                ReadAvailable(clientPeers[static_cast<std::size_t>(i)],
                              received[static_cast<std::size_t>(i)]);
            }
            done = done && received[static_cast<std::size_t>(i)].size() >= PerPair;
        }
        peak = std::max(peak, QueuedBytes());
        std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < Pairs; ++i) {
        EXPECT_EQ(received[static_cast<std::size_t>(i)], data[static_cast<std::size_t>(i)])
            << "pair " << i;
    }
    // Each relay thread may queue one more read's worth after the limit was passed.
    EXPECT_LE(peak, OutputLimit.load() + 2 * Pairs * TGatewaySideRelay::ReceiveSize);
    EXPECT_GT(peak, 0u) << "the clients' pause must have made the server queue";
    EXPECT_TRUE(test_support::WaitUntil([] { return QueuedBytes() == 0; }, 5s));
}

} // namespace
} // namespace vexa
