// Bulk data to readers slower than their senders, through the real server: what a reader does
// not take at once waits in order and its sender is held back rather than dropped, a reply
// of the server's own never lands inside a queued packet, a reader that takes nothing at all
// is closed at its timeout, and a gateway that leaves still has its last bytes delivered.
// Readers connect with a small window and senders keep a small send buffer: on loopback the
// kernel would otherwise hold megabytes at both ends, and the server's own queues would hardly
// fill before a reader's pause was over.
#include "tests/support/bulk_transfer.h"
#include "tests/support/prepared_rows.h"
#include "tests/support/proc_sockets.h"
#include "tests/support/routing_fixture.h"
#include "tests/support/wrapped_streams.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace vexa {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

// Set before the connect; the kernel doubles it.
constexpr int SmallReceiveBuffer = 8 * 1024;
// Beyond what the kernel buffers of a small-window reader and the server's socket to it hold,
// so that the server's own queue and the holding back of the sender come into play.
constexpr std::size_t BulkSize = 6u << 20;
constexpr std::size_t FirstBite = 16 * 1024;
constexpr auto ReaderPause = 4s;
constexpr auto BulkDeadline = 90s;
// The server reads at most this much of a client at once, and wraps each read by itself.
constexpr std::size_t ClientReadSize = 8093;

// The command byte of a client's data bound by the plain binding message (channel 0).
constexpr std::uint8_t ClientDataCommand = 1;

enum class TDirection { GatewayToClient, ClientToGateway };

// Readers take `firstBite` bytes (none: they pause from the start), pause, then read on; once
// all is through they listen a little longer for bytes that should not come.
TBulkTiming PausedReaders(std::size_t firstBite, std::chrono::milliseconds pause) {
    TBulkTiming timing;
    timing.ReadBeforePause = firstBite;
    timing.Pause = pause;
    timing.Linger = 500ms;
    timing.Deadline = BulkDeadline;
    return timing;
}

::testing::AssertionResult SameBytes(std::span<const std::uint8_t> expected,
                                     std::span<const std::uint8_t> got) {
    if (std::ranges::equal(expected, got)) {
        return ::testing::AssertionSuccess();
    }
    const auto [e, g] = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
    if (e == expected.end() && g == got.end()) {
        return ::testing::AssertionSuccess();
    }
    const auto at = static_cast<std::size_t>(e - expected.begin());
    return ::testing::AssertionFailure()
           << "got " << got.size() << " bytes of " << expected.size()
           << ", first difference at byte " << at << ": got " << HexDump(got.subspan(at), 16)
           << ", wanted " << HexDump(expected.subspan(at), 16);
}

// What a gateway of `type` received for its client unwraps into exactly `sent`.
::testing::AssertionResult UnwrapsTo(int type, std::uint32_t number,
                                     std::span<const std::uint8_t> stream,
                                     std::span<const std::uint8_t> sent) {
    const auto data = UnwrapServerStream(type, number, ClientDataCommand, stream);
    if (!data) {
        return ::testing::AssertionFailure()
               << "the " << stream.size()
               << " bytes are no clean sequence of the type's frames: " << HexDump(stream, 32);
    }
    return SameBytes(sent, *data);
}

// The fewest bytes the wrapping of `size` client bytes can take: one frame per server read
// (stuffing and the fixed-port types add nothing of their own).
std::size_t WrappedAtLeast(int type, std::size_t size) {
    const std::size_t frames = (size + ClientReadSize - 1) / ClientReadSize;
    const std::size_t overhead = type == 21 ? 7 : (type >= 11 && type <= 20) || type == 31 ? 10 : 0;
    return size + frames * overhead;
}

// Gateways pack data into packets of at most 1050 bytes; frames of types 21 and 31 may be
// longer than one read of the server, so that a frame is cut by several reads.
std::size_t GatewayPiece(int type) {
    return type >= 11 && type <= 20 ? 1050 : 12000;
}

// Reader and sender of one connection pair, set up for one direction.
TBulkFlow FlowOf(TDirection direction, int type, std::uint32_t idd, std::uint32_t clientNumber,
                 int gatewayFd, int clientFd, std::span<const std::uint8_t> data) {
    TBulkFlow flow;
    if (direction == TDirection::GatewayToClient) {
        flow.SenderFd = gatewayFd;
        flow.ToSend = GatewayFramedStream(type, idd, data, GatewayPiece(type));
        flow.ReaderFd = clientFd;
        flow.ReadAtLeast = data.size();
        return flow;
    }
    flow.SenderFd = clientFd;
    flow.ToSend.assign(data.begin(), data.end());
    flow.ReaderFd = gatewayFd;
    flow.ReadAtLeast = WrappedAtLeast(type, data.size());
    flow.Complete = [type, clientNumber, size = data.size()](std::span<const std::uint8_t> got) {
        const auto unwrapped = UnwrapServerStream(type, clientNumber, ClientDataCommand, got);
        return unwrapped && unwrapped->size() >= size;
    };
    return flow;
}

struct TBulkCase {
    const char* Name;
    int Type;
    TBytes Identification;
    std::uint32_t Idd;
    std::size_t AnswerSize; // bytes the identification is answered with
    TDirection Direction;
};

std::vector<TBulkCase> BulkCases() {
    using enum TDirection;
    return {
        {"type 3, gateway to client", 3, PlainIdentOf(3, 0x21000003), 0x21000003, 0,
         GatewayToClient},
        {"type 3, client to gateway", 3, PlainIdentOf(3, 0x21000103), 0x21000103, 0,
         ClientToGateway},
        {"type 11, gateway to client", 11, DollarIdentOf(11, 0x21000011), 0x21000011, 0,
         GatewayToClient},
        {"type 11, client to gateway", 11, DollarIdentOf(11, 0x21000111), 0x21000111, 0,
         ClientToGateway},
        {"type 21, gateway to client", 21, BuildKind21Ident("4A21"), 0x34A21, 20, GatewayToClient},
        {"type 21, client to gateway", 21, BuildKind21Ident("4B21"), 0x34B21, 20, ClientToGateway},
        {"type 31, gateway to client", 31, BuildKind31Ident("356938021000031"), 0x21000031, 24,
         GatewayToClient},
        {"type 31, client to gateway", 31, BuildKind31Ident("356938021000131"), 0x21000131, 24,
         ClientToGateway},
    };
}

struct TPair {
    TFakeGateway Gateway;
    TFakeClient Client;
};

class FlowControl : public TRoutingTest {
  protected:
    // A registered gateway with its answer read off and a bound client; whichever of the two
    // is to pause gets the small window.
    TPair Connect(std::span<const std::uint8_t> identification, std::uint32_t idd,
                  std::size_t answerSize, TDirection direction) {
        const bool gatewayReads = direction == TDirection::ClientToGateway;
        TPair pair;
        pair.Gateway =
            TFakeGateway(GatePort(), identification, gatewayReads ? SmallReceiveBuffer : 0);
        if (answerSize > 0) {
            const TBytes answer = pair.Gateway.Read(answerSize, 5s);
            EXPECT_EQ(answer.size(), answerSize) << HexDump(answer);
        }
        pair.Client = BindWhenRegistered(ClientPort(), idd, "client", 10s,
                                         gatewayReads ? 0 : SmallReceiveBuffer);
        return pair;
    }
};

// Every pair runs at once, each reader pausing for the same few seconds, so that a byte of
// one pair turning up at another is caught too.
TEST_F(FlowControl, BulkReachesAPausedReaderWholeAndInOrderForEachFraming) {
    const std::vector<TBulkCase> cases = BulkCases();
    std::vector<TPair> pairs;
    std::vector<TBytes> data;
    std::vector<TBulkFlow> flows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TBulkCase& c = cases[i];
        SCOPED_TRACE(c.Name);
        pairs.push_back(Connect(c.Identification, c.Idd, c.AnswerSize, c.Direction));
        ASSERT_TRUE(pairs.back().Gateway.Valid() && pairs.back().Client.Valid());
        // Every byte value turns up, 0xFD, 0xFE, 0xC0, 0xC1 and 0xC3 included.
        data.push_back(PatternBytes(BulkSize, static_cast<std::uint32_t>(i + 1)));
        flows.push_back(FlowOf(c.Direction, c.Type, c.Idd, ClientSlotNumber(c.Type, c.Idd),
                               pairs.back().Gateway.Fd(), pairs.back().Client.Fd(), data.back()));
    }

    EXPECT_TRUE(RunBulkFlows(flows, PausedReaders(FirstBite, ReaderPause)))
        << "not every pair was through by the deadline";

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TBulkCase& c = cases[i];
        const TBulkFlow& flow = flows[i];
        SCOPED_TRACE(c.Name);
        EXPECT_FALSE(flow.SendFailed);
        EXPECT_EQ(flow.Sent, flow.ToSend.size());
        EXPECT_GE(flow.LongestSendWait, ReaderPause / 2)
            << "the server read on from the sender while its reader paused";
        EXPECT_FALSE(flow.ReaderEnded) << "the server closed the paused reader";
        if (c.Direction == TDirection::GatewayToClient) {
            EXPECT_TRUE(SameBytes(data[i], flow.Received));
        } else {
            EXPECT_TRUE(UnwrapsTo(c.Type, ClientSlotNumber(c.Type, c.Idd), flow.Received, data[i]));
        }
    }
}

// The time reply is queued behind the client's bytes that wait for the gateway, so it must
// arrive as a packet of its own between two of the client's packets.
TEST_F(FlowControl, TimeReplyAskedForDuringABulkArrivesBetweenWholePackets) {
    constexpr std::uint32_t Idd = 0x21000015;
    const std::uint32_t number = ClientSlotNumber(15, Idd);
    TPair pair = Connect(DollarIdentOf(15, Idd), Idd, 0, TDirection::ClientToGateway);
    ASSERT_TRUE(pair.Gateway.Valid() && pair.Client.Valid());
    const TBytes data = PatternBytes(BulkSize / 2, 15);

    TBulkFlow flow = FlowOf(TDirection::ClientToGateway, 15, Idd, number, pair.Gateway.Fd(),
                            pair.Client.Fd(), data);
    flow.Complete = [&data](std::span<const std::uint8_t> got) {
        const auto packets = SplitAmpStream(got);
        if (!packets) {
            return false;
        }
        std::size_t dataBytes = 0;
        for (const TAmpPacket& packet : *packets) {
            dataBytes += packet.Command == ClientDataCommand ? packet.Data.size() : 0;
        }
        return dataBytes >= data.size();
    };
    std::vector<TBulkFlow> flows;
    flows.push_back(std::move(flow));

    // The gateway asks while it reads nothing.
    const TBytes request = GatewayFraming(15, Idd, TBytes{0x10, 40}, 3);
    // Once the client is held back, its bytes wait for the gateway at the server and more of
    // them are still to come.
    bool asked = false;
    TBulkTiming timing = PausedReaders(0, ReaderPause);
    timing.OnSendersHeldBack = [&] {
        asked = ::send(pair.Gateway.Fd(), request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
    };
    const bool through = RunBulkFlows(flows, timing);
    ASSERT_TRUE(asked) << "the client was never held back while the gateway read nothing";
    EXPECT_TRUE(through);

    const TBytes& got = flows[0].Received;
    const auto packets = SplitAmpStream(got);
    ASSERT_TRUE(packets) << "not a clean sequence of whole packets: " << HexDump(got, 32);
    TBytes joined;
    std::vector<std::size_t> replies;
    for (std::size_t k = 0; k < packets->size(); ++k) {
        const TAmpPacket& packet = (*packets)[k];
        if (packet.Command == ClientDataCommand) {
            EXPECT_EQ(packet.Number, number);
            joined.insert(joined.end(), packet.Data.begin(), packet.Data.end());
        } else {
            replies.push_back(k);
            EXPECT_TRUE(IsTimePacket(BuildAmpPacket(packet.Number, packet.Command, packet.Data),
                                     number, 0x20));
        }
    }
    EXPECT_TRUE(SameBytes(data, joined));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_GT(replies[0], 0u) << "the reply went ahead of bytes queued before it";
    EXPECT_LT(replies[0] + 1, packets->size()) << "no client bytes were queued after the reply";
}

// The last bytes of a gateway that has gone still reach its client, and only then does the
// client's connection end.
TEST_F(FlowControl, ClientOfAGatewayThatLeftStillGetsWhatWasQueuedForIt) {
    constexpr std::uint32_t Idd = 0x21000211;
    TPair pair = Connect(DollarIdentOf(11, Idd), Idd, 0, TDirection::GatewayToClient);
    ASSERT_TRUE(pair.Gateway.Valid() && pair.Client.Valid());
    const TBytes data = PatternBytes(BulkSize / 2, 211);

    std::vector<TBulkFlow> flows;
    flows.push_back(
        FlowOf(TDirection::GatewayToClient, 11, Idd, 0, pair.Gateway.Fd(), pair.Client.Fd(), data));
    flows[0].EndAfterSending = true;
    // The kernel's own send buffer (megabytes on loopback) takes the whole stream at once.
    flows[0].SendBuffer = 0;
    EXPECT_TRUE(RunBulkFlows(flows, PausedReaders(FirstBite, ReaderPause)));
    ASSERT_EQ(flows[0].Sent, flows[0].ToSend.size());
    EXPECT_LT(flows[0].SendTime, ReaderPause) << "the gateway left only after its client read on";
    EXPECT_TRUE(SameBytes(data, flows[0].Received));
    const TCloseResult rest = pair.Client.ReadUntilClosed(20s);
    EXPECT_TRUE(rest.Closed) << "the client stays connected to a gateway that left";
    EXPECT_TRUE(rest.Bytes.empty()) << HexDump(rest.Bytes);
}

// Pairs enough to hold more than the server's whole limit: every reader of the server stops
// until the clients read again, and still no byte is lost or moved on any pair.
class FlowControlOverTheLimit : public FlowControl {
  protected:
    TServerOptions Options() const override {
        TServerOptions options;
        options.ExtraSettings = "OutputLimitMB=2\n";
        return options;
    }
};

TEST_F(FlowControlOverTheLimit, TwoHundredPausedPairsEachGetEveryByteInOrder) {
    constexpr int PairCount = 200;
    constexpr std::size_t PerPair = 512 * 1024;
    constexpr std::uint32_t FirstIdd = 0x22000000;
    std::vector<TPair> pairs;
    for (int k = 0; k < PairCount; ++k) {
        TPair pair;
        pair.Gateway = TFakeGateway(GatePort(), PlainIdentOf(3, FirstIdd + k));
        ASSERT_TRUE(pair.Gateway.Valid()) << k;
        pairs.push_back(std::move(pair));
    }
    for (int k = 0; k < PairCount; ++k) {
        pairs[k].Client =
            BindWhenRegistered(ClientPort(), FirstIdd + k, "client", 20s, SmallReceiveBuffer);
        ASSERT_TRUE(pairs[k].Client.Valid()) << k;
    }
    // Each pair sends its own stretch of one pattern, so that a byte that reached another
    // pair's client shows as a difference there; without 0xFD and 0xFE, which a stuffing
    // gateway would escape, the stretches go out as they are and 200 streams cost nothing to
    // build (the escapes are the business of the framing cases above).
    constexpr std::size_t Stride = 4099;
    TBytes pattern = PatternBytes(PerPair + PairCount * Stride, 1000);
    std::ranges::replace(pattern, std::uint8_t{0xFD}, std::uint8_t{0x7D});
    std::ranges::replace(pattern, std::uint8_t{0xFE}, std::uint8_t{0x7E});
    std::vector<std::span<const std::uint8_t>> data;
    std::vector<TBulkFlow> flows;
    for (int k = 0; k < PairCount; ++k) {
        data.push_back(std::span<const std::uint8_t>(pattern).subspan(k * Stride, PerPair));
        TBulkFlow flow;
        flow.SenderFd = pairs[k].Gateway.Fd();
        flow.ToSend.assign(data.back().begin(), data.back().end());
        flow.ReaderFd = pairs[k].Client.Fd();
        flow.ReadAtLeast = PerPair;
        flows.push_back(std::move(flow));
    }

    // Every client pauses from the start.
    constexpr auto Pause = 3s;
    EXPECT_TRUE(RunBulkFlows(flows, PausedReaders(0, Pause)));
    // Kernel buffers and a queue under its own mark would take each gateway's bytes during
    // the pause; only the limit of all queues together keeps most gateways waiting.
    const auto waited = std::count_if(
        flows.begin(), flows.end(), [&](const TBulkFlow& flow) { return flow.SendTime >= Pause; });
    EXPECT_GE(waited, PairCount / 2)
        << "the server read on from most gateways while all its queues held more than the limit";
    int wrong = 0;
    for (int k = 0; k < PairCount; ++k) {
        const TBulkFlow& flow = flows[k];
        const auto same = SameBytes(data[k], flow.Received);
        if (flow.SendFailed || flow.ReaderEnded || !same) {
            // The first few tell enough; the count says how many.
            if (++wrong <= 5) {
                ADD_FAILURE() << "pair " << k << ": sent " << flow.Sent << " of "
                              << flow.ToSend.size() << (flow.SendFailed ? " (failed)" : "")
                              << (flow.ReaderEnded ? ", reader closed" : "") << "; "
                              << same.message();
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "pairs that lost, moved or added bytes";
}

// Rows prepared before the start: a gateway row with a channel port and a fixed-port
// Ethernet row that listens on its own port.
class FlowControlRows : public FlowControl {
  protected:
    static constexpr std::uint32_t ChannelIdd = 0x21345678;

    virtual std::string MoreSettings() const { return {}; }

    TServerOptions Options() const override {
        TServerOptions options;
        options.ExtraSettings = "MultiPorts=1\n" + MoreSettings();
        return options;
    }

    void SetUp() override {
        Server = std::make_unique<TServerProcess>(Options());
        const auto taken = [&](int port) {
            return port == 0 || port == GatePort() || port == ClientPort();
        };
        do {
            ChannelPort = FreeLoopbackPort();
        } while (taken(ChannelPort));
        do {
            FixedPort = FreeLoopbackPort();
        } while (taken(FixedPort) || FixedPort == ChannelPort);
        FixedIdd = static_cast<std::uint32_t>(EthernetRowNumber(FixedPort));
        ASSERT_TRUE(WriteRows(Server->Home(), RowsWith({ChannelRow(ChannelIdd, 15, ChannelPort),
                                                        EthernetRow(91, FixedPort)})));
        ASSERT_TRUE(Server->Start());
        ASSERT_TRUE(Server->WaitForRouting(60s)) << "ports not listening\n" << Server->Log();
    }

    // A connection the server has accepted on `port` (it is attached in the same step).
    ::testing::AssertionResult Accepted(int port, const TPeerConnection& peer) {
        const int pid = Server->ProcessId();
        if (WaitUntil([&] { return ServerSocketOf(pid, port, peer.LocalPort()) > 0; }, 10s)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "not accepted on " << port << "\n" << Server->Log();
    }

    int ChannelPort = 0;
    int FixedPort = 0;
    std::uint32_t FixedIdd = 0;
};

// One flow through a reader that pauses: its sender was held back for most of the pause, the
// reader was never dropped, and every byte arrived in order.
void ExpectWholeAfterPause(TBulkFlow flow, std::span<const std::uint8_t> data) {
    std::vector<TBulkFlow> flows;
    flows.push_back(std::move(flow));
    EXPECT_TRUE(RunBulkFlows(flows, PausedReaders(FirstBite, ReaderPause)));
    EXPECT_GE(flows[0].LongestSendWait, ReaderPause / 2)
        << "the server read on from the sender while its reader paused";
    EXPECT_FALSE(flows[0].ReaderEnded);
    EXPECT_TRUE(SameBytes(data, flows[0].Received));
}

TEST_F(FlowControlRows, ChannelPortClientGetsABulkWholeAfterAPause) {
    TFakeGateway gateway(GatePort(), DollarIdentOf(15, ChannelIdd));
    ASSERT_TRUE(gateway.Valid());
    ASSERT_TRUE(Server->WaitForListening(ChannelPort, 20s)) << Server->Log();
    TPeerConnection reader(ChannelPort, SmallReceiveBuffer);
    ASSERT_TRUE(reader.Valid());
    ASSERT_TRUE(Accepted(ChannelPort, reader));
    const TBytes data = PatternBytes(BulkSize, 1551);

    ExpectWholeAfterPause(
        FlowOf(TDirection::GatewayToClient, 15, ChannelIdd, 0, gateway.Fd(), reader.Fd(), data),
        data);
}

TEST_F(FlowControlRows, FixedPortDeviceGetsABulkUnchangedAfterAPause) {
    ASSERT_TRUE(Server->WaitForListening(FixedPort, 20s)) << Server->Log();
    TPeerConnection device(FixedPort, SmallReceiveBuffer);
    ASSERT_TRUE(device.Valid());
    ASSERT_TRUE(Accepted(FixedPort, device));
    TFakeClient client = BindWhenRegistered(ClientPort(), FixedIdd);
    ASSERT_TRUE(client.Valid());
    const TBytes data = PatternBytes(BulkSize, 9191);

    ExpectWholeAfterPause(
        FlowOf(TDirection::ClientToGateway, 91, FixedIdd, 0, device.Fd(), client.Fd(), data), data);
}

// A peer that takes nothing is closed once it has taken nothing for its timeout: TimeoutOut
// for a client, and for a fixed-port device too (its slot's timeout is the client timeout).
constexpr int TimeoutSeconds = 2;

class FlowControlShortTimeout : public FlowControlRows {
  protected:
    std::string MoreSettings() const override {
        return "TimeoutOut=" + std::to_string(TimeoutSeconds) + "\n";
    }
};

// When fd's connection has ended (end of stream or reset), without reading from it: a peer
// that reads would be taking bytes.
bool EndedWithoutReading(int fd) {
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A closed peer that took nothing still has bytes in its kernel ahead of the end of its stream:
// it sees the end once it reads them (or when the closer gives up on it, 10 seconds later).
constexpr auto StallDeadline = std::chrono::seconds(TimeoutSeconds) + 20s;

TEST_F(FlowControlShortTimeout, DeviceThatTakesNothingIsClosedAndItsClientWithIt) {
    ASSERT_TRUE(Server->WaitForListening(FixedPort, 20s)) << Server->Log();
    TPeerConnection device(FixedPort, SmallReceiveBuffer);
    ASSERT_TRUE(device.Valid());
    ASSERT_TRUE(Accepted(FixedPort, device));
    TFakeClient client = BindWhenRegistered(ClientPort(), FixedIdd);
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(SetNonBlocking(client.Fd()));
    const TBytes data = PatternBytes(256 * 1024, 77);

    // The client sends on as far as it is let and learns at once when its device is closed;
    // the device reads nothing meanwhile.
    const auto start = Clock::now();
    std::optional<Clock::time_point> clientEnd;
    std::size_t offset = 0;
    while (!clientEnd && Clock::now() - start < StallDeadline) {
        const ssize_t n = ::send(client.Fd(), data.data() + offset, data.size() - offset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            offset = (offset + static_cast<std::size_t>(n)) % data.size();
        }
        if (EndedWithoutReading(client.Fd())) {
            clientEnd = Clock::now();
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(clientEnd) << "the device that takes nothing and its client are still connected\n"
                           << Server->Log();
    EXPECT_GE(*clientEnd - start, std::chrono::seconds(TimeoutSeconds))
        << "the device was closed before its timeout";
    // Reading now cannot keep a device that the server has closed already.
    EXPECT_TRUE(device.ReadUntilClosed(StallDeadline).Closed) << "the device is still connected";
}

// Holding a client back is the server's doing: its deadline must not run out meanwhile.
TEST_F(FlowControlShortTimeout, ClientHeldBackLongerThanItsTimeoutStaysConnected) {
    constexpr std::uint32_t Idd = 0x21000403;
    TPair pair = Connect(PlainIdentOf(3, Idd), Idd, 0, TDirection::ClientToGateway);
    ASSERT_TRUE(pair.Gateway.Valid() && pair.Client.Valid());
    const TBytes data = PatternBytes(BulkSize, 403);

    std::vector<TBulkFlow> flows;
    flows.push_back(
        FlowOf(TDirection::ClientToGateway, 3, Idd, 0, pair.Gateway.Fd(), pair.Client.Fd(), data));
    const auto pause = std::chrono::seconds(2 * TimeoutSeconds);
    EXPECT_TRUE(RunBulkFlows(flows, PausedReaders(FirstBite, pause)));
    EXPECT_GT(flows[0].LongestSendWait, std::chrono::seconds(TimeoutSeconds))
        << "the client was not held back for longer than its timeout";
    EXPECT_FALSE(flows[0].SendFailed) << "the held-back client was closed";
    EXPECT_TRUE(UnwrapsTo(3, 0, flows[0].Received, data));
}

TEST_F(FlowControlShortTimeout, ClientThatTakesNothingIsClosedAndItsGatewayReadAgain) {
    constexpr std::uint32_t Idd = 0x21000303;
    TFakeGateway gateway(GatePort(), PlainIdentOf(3, Idd));
    ASSERT_TRUE(gateway.Valid());
    TFakeClient client = BindWhenRegistered(ClientPort(), Idd, "client", 10s, SmallReceiveBuffer);
    ASSERT_TRUE(client.Valid());
    // More than the client's queue and buffers hold: the gateway gets through only once the
    // server reads it again.
    const TBytes stream = StuffType1(PatternBytes(BulkSize, 303));
    ASSERT_TRUE(SetNonBlocking(gateway.Fd()));
    const int sendBuffer = 64 * 1024;
    ::setsockopt(gateway.Fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);

    // The gateway being read again after a long wait shows when the server gave up on the
    // client (the client itself reads nothing, so it does not see its end yet).
    const auto start = Clock::now();
    auto lastSent = start;
    auto nextKeepAlive = start;
    std::optional<Clock::time_point> readAgain;
    std::size_t sent = 0;
    while (sent < stream.size() && Clock::now() - start < StallDeadline) {
        const ssize_t n = ::send(gateway.Fd(), stream.data() + sent, stream.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            const auto now = Clock::now();
            if (!readAgain && now - lastSent >= 1s) {
                readAgain = now;
            }
            lastSent = now;
        }
        // The client keeps its own deadline alive: only what it does not take can close it.
        if (!readAgain && Clock::now() >= nextKeepAlive) {
            const std::uint8_t keepAlive = 0x55;
            ::send(client.Fd(), &keepAlive, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            nextKeepAlive += 500ms;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(readAgain) << "the gateway was never read again\n" << Server->Log();
    EXPECT_GE(*readAgain - start, std::chrono::seconds(TimeoutSeconds))
        << "the client was closed before its timeout";
    EXPECT_EQ(sent, stream.size()) << "the gateway was not read again after its client went";
    EXPECT_TRUE(client.ReadUntilClosed(StallDeadline).Closed)
        << "the client that took nothing is still connected";
    EXPECT_FALSE(EndedWithoutReading(gateway.Fd())) << "the gateway went with its client";
}

} // namespace
} // namespace vexa
