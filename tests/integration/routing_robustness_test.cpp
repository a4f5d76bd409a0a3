// Hostile traffic against the real server while one gateway and its client keep talking:
// random and broken first blocks, broken packets inside identified streams, random client
// data, idle, half-closed and reset connections by the hundred (about 500 in all). The
// server must neither crash nor let any of it leak into the watched pair, which has to
// stay byte-exact throughout.
#include "tests/support/routing_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>

namespace vexa {
namespace {

using namespace test_support;

TBytes RandomBytes(std::mt19937& random, std::size_t size) {
    std::uniform_int_distribution<int> byte(0, 255);
    TBytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(byte(random));
    }
    return out;
}

// An echo gateway with a bound client: each check sends a random block through the server
// to the gateway and back, and must get it back exactly.
class TWatchedPair {
  public:
    static constexpr std::uint32_t Idd = 0x40000011;

    TWatchedPair(int gatePort, int clientPort)
        : Gateway(gatePort, DollarIdentOf(11, Idd), 11, Idd) {
        if (WaitUntilRegistered(clientPort, Idd) == 11) {
            Client = BindWhenRegistered(clientPort, Idd, "watched");
            Gateway.Start();
        }
    }

    bool Valid() const { return Gateway.Valid() && Client.Valid(); }

    ::testing::AssertionResult RoundTrip(std::mt19937& random) {
        const TBytes block = RandomBytes(random, 1 + random() % 400);
        if (!Client.Send(block)) {
            return ::testing::AssertionFailure() << "client send failed";
        }
        const TBytes back = Client.Read(block.size(), 10s);
        if (back != block) {
            return ::testing::AssertionFailure()
                   << "sent " << HexDump(block, 24) << "\ngot  " << HexDump(back, 24)
                   << "\ngateway " << (Gateway.Connected() ? "open" : "closed");
        }
        return ::testing::AssertionSuccess();
    }

  private:
    TEchoGateway Gateway;
    TFakeClient Client;
};

bool IsKindLength(std::size_t size) {
    return size == 20 || size == 21 || size == 37 || size == 53 || size == 55;
}

class RoutingRobustness : public TRoutingTest {};

TEST_F(RoutingRobustness, HostileTrafficLeavesABoundPairIntact) {
    std::mt19937 random(20240305);
    TWatchedPair pair(GatePort(), ClientPort());
    ASSERT_TRUE(pair.Valid());
    ASSERT_TRUE(pair.RoundTrip(random));

    {
        SCOPED_TRACE("random and broken first blocks");
        std::vector<TFakeGateway> junk;
        for (std::size_t size = 1; size <= 300; size += 3) {
            if (IsKindLength(size)) {
                continue; // lengths that name a kind by themselves
            }
            TBytes block = RandomBytes(random, size);
            if (size % 2 == 0) {
                block[0] = 0x24; // looks like a packet; length and checksum are random
            }
            junk.emplace_back(GatePort(), block);
        }
        const TBytes data(30, 0x55);
        TBytes oversize = BuildDollarPacket(WireDecimal(0x40000098), 0, data);
        oversize[6] = 0xFF; // a length of 0xFF1E with 30 bytes behind it
        TBytes truncated = BuildDollarPacket(WireDecimal(0x40000099), 0, data);
        truncated.resize(12);
        junk.emplace_back(GatePort(), oversize);
        junk.emplace_back(GatePort(), truncated);
        for (std::size_t i = 0; i < junk.size(); ++i) {
            ASSERT_TRUE(junk[i].Valid()) << i;
            EXPECT_TRUE(ClosedWithoutAnswer(junk[i], 30s)) << i;
        }
    }
    ASSERT_TRUE(pair.RoundTrip(random));

    {
        SCOPED_TRACE("broken packets inside an identified type-11 stream");
        constexpr std::uint32_t Idd = 0x40000111;
        TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd));
        TFakeClient client = BindWhenRegistered(ClientPort(), Idd);
        ASSERT_TRUE(client.Valid());
        TBytes lying = BuildDollarPacket(WireDecimal(Idd), 1, TBytes(8, 0x11));
        lying[6] = 0xFF;
        lying[7] = 0xFF; // claims 65535 data bytes
        TBytes cut = BuildDollarPacket(WireDecimal(Idd), 1, TBytes(40, 0x22));
        cut.resize(20);
        TBytes randomBlock = RandomBytes(random, 900);
        randomBlock[0] = 0x24;
        // A lone '$' and a cut packet may be the start of a packet until more bytes come;
        // the plain bytes at the end settle it, and everything arrives unchanged, in order.
        TBytes sent;
        for (const TBytes& block : {lying, TBytes{0x24}, cut, randomBlock, BytesOf("........")}) {
            ASSERT_TRUE(gateway.Send(block));
            sent.insert(sent.end(), block.begin(), block.end());
        }
        const TBytes atClient = client.Read(sent.size(), 5s);
        EXPECT_EQ(atClient, sent) << HexDump(atClient);
    }
    ASSERT_TRUE(pair.RoundTrip(random));

    {
        SCOPED_TRACE("random data both ways on other framings");
        const struct {
            int Type;
            TBytes Identification;
            std::uint32_t Idd;
            std::size_t AnswerSize;
        } gateways[] = {
            {1, PlainIdentOf(1, 0x40000001), 0x40000001, 0},
            {21, BuildKind21Ident("4D5E"), 0x34D5E, 20},
            {31, BuildKind31Ident("356938040000031"), 0x40000031, 24},
        };
        for (const auto& g : gateways) {
            SCOPED_TRACE(g.Type);
            TFakeGateway gateway(GatePort(), g.Identification);
            EXPECT_EQ(gateway.Read(g.AnswerSize, 5s).size(), g.AnswerSize);
            TFakeClient client = BindWhenRegistered(ClientPort(), g.Idd);
            ASSERT_TRUE(client.Valid());
            for (int i = 0; i < 5; ++i) {
                TBytes noise = RandomBytes(random, 1 + random() % 600);
                // A type-21 frame starting with C6 is sent back to the gateway by design;
                // keep the gateway's side of the check to the client's data.
                std::replace(noise.begin(), noise.end(), std::uint8_t{0xC6}, std::uint8_t{0xC5});
                ASSERT_TRUE(gateway.Send(noise));
                // Client data are wrapped byte-exactly whatever they hold.
                const TBytes data = RandomBytes(random, 1 + random() % 300);
                ASSERT_TRUE(client.Send(data));
                const TBytes expected = ServerWrapping(g.Type, 0, 1, data);
                TBytes atGateway = gateway.Read(expected.size(), 5s);
                EXPECT_EQ(atGateway, expected) << HexDump(atGateway, 24);
                client.ReadFor(100ms); // whatever the random gateway bytes decoded to
            }
        }
    }
    ASSERT_TRUE(pair.RoundTrip(random));

    {
        SCOPED_TRACE("idle, half-closed and reset connections");
        std::vector<TPeerConnection> idleGateways;
        std::vector<TPeerConnection> idleClients;
        for (int i = 0; i < 150; ++i) {
            idleGateways.emplace_back(GatePort());
        }
        for (int i = 0; i < 50; ++i) {
            idleClients.emplace_back(ClientPort());
        }
        ASSERT_TRUE(pair.RoundTrip(random));
        // Half of the idle gateways stop sending: the server must see the end and close.
        for (std::size_t i = 0; i < idleGateways.size(); i += 2) {
            ASSERT_TRUE(idleGateways[i].Valid()) << i;
            ::shutdown(idleGateways[i].Fd(), SHUT_WR);
        }
        for (std::size_t i = 0; i < idleGateways.size(); i += 2) {
            EXPECT_TRUE(ClosedWithoutAnswer(idleGateways[i], 15s)) << i;
        }
        // The others and the clients vanish with a reset.
        for (auto& peer : idleGateways) {
            peer.Reset();
        }
        for (auto& peer : idleClients) {
            peer.Reset();
        }
        // Connections reset at once, before the server has looked at them.
        for (int i = 0; i < 50; ++i) {
            TPeerConnection(GatePort()).Reset();
            TPeerConnection(ClientPort()).Reset();
        }
        ASSERT_TRUE(pair.RoundTrip(random));
    }

    // Still accepting and registering.
    constexpr std::uint32_t LateIdd = 0x40000211;
    TFakeGateway late(GatePort(), DollarIdentOf(11, LateIdd));
    TFakeClient lateClient = BindWhenRegistered(ClientPort(), LateIdd);
    ASSERT_TRUE(lateClient.Valid());
    const TBytes data = {9, 8, 7};
    ASSERT_TRUE(late.SendData(11, LateIdd, data));
    EXPECT_EQ(lateClient.Read(data.size(), 5s), data);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(pair.RoundTrip(random));
    }
}

} // namespace
} // namespace vexa
