// The relay between a gateway and its bound client through the real server, byte for
// byte: gateway data reach the client without the gateway's framing and client data reach
// the gateway in it, for every type code; bytes that are not a valid packet of the gateway
// pass unchanged; service packets are answered with the time; and the commit text switches
// a stuffed gateway to transparent relaying.
#include "tests/support/gateway_cases.h"
#include "tests/support/proc_sockets.h"
#include "tests/support/routing_fixture.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using namespace test_support;

const TBytes& Awkward = AwkwardBytes();

// A registered gateway of one case with a bound client; the identification's answer has
// been read off the gateway already.
struct TPair {
    TFakeGateway Gateway;
    TFakeClient Client;
};

class RoutingRelay : public TRoutingTest {
  protected:
    TPair Connect(const TGatewayCase& c, std::string_view clientName = "client") {
        TPair pair;
        pair.Gateway = TFakeGateway(GatePort(), c.Identification);
        if (c.AnswerSize > 0) {
            const TBytes answer = pair.Gateway.Read(c.AnswerSize, 5s);
            EXPECT_EQ(answer.size(), c.AnswerSize) << HexDump(answer);
        }
        pair.Client = BindWhenRegistered(ClientPort(), c.Idd, clientName);
        return pair;
    }

    // The number the server must put into '&' packets for this client.
    std::uint32_t ClientNumber(const TGatewayCase& c, const TPair& pair) const {
        if (c.Type != 16) {
            return ClientSlotNumber(c.Type, c.Idd);
        }
        const int pid = Server->ProcessId();
        const int gatewaySocket = ServerSocketOf(pid, GatePort(), pair.Gateway.LocalPort());
        const int clientSocket = ServerSocketOf(pid, ClientPort(), pair.Client.LocalPort());
        EXPECT_GT(gatewaySocket, 0);
        EXPECT_GT(clientSocket, 0);
        return Type16ClientNumber(gatewaySocket, clientSocket);
    }
};

TEST_F(RoutingRelay, EachTypeUnwrapsGatewayDataAndWrapsClientData) {
    for (const TGatewayCase& c : GatewayCases()) {
        SCOPED_TRACE(c.Name);
        TPair pair = Connect(c);
        ASSERT_TRUE(pair.Gateway.Valid() && pair.Client.Valid());

        ASSERT_TRUE(pair.Gateway.SendData(c.Type, c.Idd, Awkward));
        const TBytes atClient = pair.Client.Read(Awkward.size(), 5s);
        EXPECT_EQ(atClient, Awkward) << "client got " << HexDump(atClient);
        const TBytes clientExtra = pair.Client.ReadFor(300ms);
        EXPECT_TRUE(clientExtra.empty()) << HexDump(clientExtra);

        ASSERT_TRUE(pair.Client.Send(Awkward));
        const TBytes expected = ServerWrapping(c.Type, ClientNumber(c, pair), 1, Awkward);
        const TBytes atGateway = pair.Gateway.Read(expected.size(), 5s);
        EXPECT_EQ(atGateway, expected)
            << "gateway got " << HexDump(atGateway) << "\nwanted " << HexDump(expected);
        if (c.Type >= 11 && c.Type <= 20) {
            const auto packet = ParseAmpPacket(atGateway);
            EXPECT_TRUE(packet && packet->CrcOk);
        }
        const TBytes gatewayExtra = pair.Gateway.ReadFor(300ms);
        EXPECT_TRUE(gatewayExtra.empty()) << HexDump(gatewayExtra);
    }
}

TEST_F(RoutingRelay, FramedBindOnAChannelMarksTheWrappedPackets) {
    const TGatewayCase c = GatewayCases()[4]; // type 11
    TFakeGateway gateway(GatePort(), c.Identification);
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), c.Idd), 11);
    TFakeClient client(ClientPort());
    const TDecodedFrame reply = client.Request(BuildBindFrame(c.Idd, 1, "framed"));
    ASSERT_TRUE(reply.Valid);
    EXPECT_EQ(reply.Command, 0x8102);
    EXPECT_EQ(reply.Data, TBytes{0});

    const TBytes data = {0x55, 0xAA};
    ASSERT_TRUE(client.Send(data));
    const TBytes expected = BuildAmpPacket(WireDecimal(c.Idd), 2, data);
    EXPECT_EQ(gateway.Read(expected.size(), 5s), expected);
}

// For a type 11 to 20 gateway, anything that is not a valid packet of its own reaches the
// client exactly as sent, header and all. What may still be the start of an own packet (a
// packet cut short, a '$' at the end) waits for the next bytes of the stream, and then goes
// on unchanged in front of them when they do not complete it.
TEST_F(RoutingRelay, BytesThatAreNoOwnPacketReachTheClientUnchanged) {
    const TGatewayCase c = GatewayCases()[4]; // type 11
    const std::uint32_t wire = WireDecimal(c.Idd);
    const TBytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    TBytes wrongCrc = BuildDollarPacket(wire, 1, data);
    wrongCrc.back() ^= 0x40;
    TBytes oversize(1051, 0x33);
    TBytes truncated = BuildDollarPacket(wire, 1, data);
    truncated.resize(truncated.size() - 4);
    const TBytes more = BytesOf("....."); // completes no packet, and starts none
    const struct {
        const char* Name;
        TBytes Block;
        bool Waits;
    } cases[] = {
        {"wrong checksum", wrongCrc, false},
        {"foreign number", BuildDollarPacket(WireDecimal(0x20000099), 1, data), false},
        {"raw number of a decimal type", BuildDollarPacket(c.Idd, 1, data), false},
        {"channel 6", BuildDollarPacket(wire, 6, data), false},
        {"length 1051", BuildDollarPacket(wire, 1, oversize), false},
        {"plain text", BytesOf("no packet here $& at all"), false},
        {"truncated packet", truncated, true},
        {"a '$' that may start a packet", BytesOf("$&"), true},
    };

    TPair pair = Connect(c);
    ASSERT_TRUE(pair.Gateway.Valid() && pair.Client.Valid());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        ASSERT_TRUE(pair.Gateway.Send(k.Block));
        TBytes expected = k.Block;
        if (k.Waits) {
            const TBytes early = pair.Client.ReadFor(300ms);
            EXPECT_TRUE(early.empty()) << HexDump(early);
            ASSERT_TRUE(pair.Gateway.Send(more));
            expected.insert(expected.end(), more.begin(), more.end());
        }
        const TBytes atClient = pair.Client.Read(expected.size(), 5s);
        EXPECT_EQ(atClient, expected) << HexDump(atClient);
        const TBytes extra = pair.Client.ReadFor(300ms);
        EXPECT_TRUE(extra.empty()) << HexDump(extra);
    }
}

// A gateway that leaves in the middle of a packet: its last bytes were waiting for the rest,
// and still reach the client, as plain bytes, before the client is closed with it.
TEST_F(RoutingRelay, AGatewayThatLeavesMidPacketStillHasItsLastBytesDelivered) {
    const TGatewayCase c = GatewayCases()[4]; // type 11
    TBytes cut = BuildDollarPacket(WireDecimal(c.Idd), 1, TBytes{1, 2, 3, 4, 5, 6});
    cut.resize(cut.size() - 3);
    TPair pair = Connect(c);
    ASSERT_TRUE(pair.Gateway.Valid() && pair.Client.Valid());
    ASSERT_TRUE(pair.Gateway.Send(cut));
    EXPECT_TRUE(pair.Client.ReadFor(300ms).empty()) << "it may still become a packet";
    pair.Gateway.Close();
    const TBytes atClient = pair.Client.Read(cut.size(), 5s);
    EXPECT_EQ(atClient, cut) << HexDump(atClient);
    EXPECT_TRUE(WaitForEndOfStream(pair.Client.Fd(), 10s));
}

TEST_F(RoutingRelay, TransparentRelayPassesWholePackets) {
    const TGatewayCase c = GatewayCases()[4]; // type 11
    const std::uint32_t wire = WireDecimal(c.Idd);
    const TBytes data = {0x10, 0x20, 0x30};

    // A client named TERMINAL makes the gateway transparent: its packets arrive whole.
    {
        TPair pair = Connect(c, "TERMINAL");
        ASSERT_TRUE(pair.Gateway.Valid() && pair.Client.Valid());
        const TBytes packet = BuildDollarPacket(wire, 1, data);
        ASSERT_TRUE(pair.Gateway.Send(packet));
        const TBytes atClient = pair.Client.Read(packet.size(), 5s);
        EXPECT_EQ(atClient, packet) << HexDump(atClient);
    }
    // A client that frames its own '&' packets for this gateway has them passed unchanged;
    // its next unframed block is wrapped again. Another gateway of the type: the server may
    // not have seen the first one leave yet, and a client binds to whichever connection of
    // a number is live when it asks.
    const TGatewayCase other{"type 11, second", CaseDollarIdent(11, 0x20000111), 0x20000111, 11, 0};
    const std::uint32_t otherWire = WireDecimal(other.Idd);
    TPair pair = Connect(other);
    ASSERT_TRUE(pair.Gateway.Valid() && pair.Client.Valid());
    const TBytes own = BuildAmpPacket(otherWire, 1, data);
    ASSERT_TRUE(pair.Client.Send(own));
    EXPECT_EQ(pair.Gateway.Read(own.size(), 5s), own);
    ASSERT_TRUE(pair.Client.Send(data));
    const TBytes wrapped = BuildAmpPacket(otherWire, 1, data);
    EXPECT_EQ(pair.Gateway.Read(wrapped.size(), 5s), wrapped);
}

TEST_F(RoutingRelay, ServicePacketsAreAnsweredWithTheTime) {
    const struct {
        const char* Name;
        int Type;
        std::uint32_t Idd;
        std::uint8_t Channel;
        TBytes Data;
        bool Answered;
        std::uint32_t Number;
        std::uint8_t Command;
    } cases[] = {
        {"type 15, channel 3, D0 = 0x10", 15, 0x20000115, 3, {0x10, 40}, true, 20000115, 0x20},
        {"type 15, channel 3, D0 = 0", 15, 0x20000215, 3, {0x00, 40}, false, 0, 0},
        {"type 14, channel 5", 14, 0x2000AC14, 5, {0x01}, true, 0x2000AC14, 0x20},
        {"type 18, channel 5", 18, 0x20000118, 5, {0x01}, true, 20000118, 0x05},
        {"type 14, channel 1", 14, 0x2000AD14, 1, {0x01}, false, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        TFakeGateway gateway(GatePort(), CaseDollarIdent(k.Type, k.Idd));
        ASSERT_TRUE(gateway.Valid());
        if (k.Type == 14 || k.Type == 18) {
            EXPECT_EQ(gateway.Read(18, 5s).size(), 18u); // the identification's answer
        }
        ASSERT_EQ(WaitUntilRegistered(ClientPort(), k.Idd), k.Type);
        ASSERT_TRUE(gateway.SendData(k.Type, k.Idd, k.Data, k.Channel));
        if (k.Answered) {
            EXPECT_TRUE(IsTimePacket(gateway.Read(18, 5s), k.Number, k.Command));
        }
        const TBytes extra = gateway.ReadFor(1s);
        EXPECT_TRUE(extra.empty()) << HexDump(extra);
    }
}

TEST_F(RoutingRelay, StuffedGatewayDropsBlocksWithAnEndByte) {
    const TGatewayCase c = GatewayCases()[0]; // type 1
    TPair pair = Connect(c);
    ASSERT_TRUE(pair.Gateway.Valid() && pair.Client.Valid());
    const TBytes forServer = {0x41, 0xFE, 0x42};
    ASSERT_TRUE(pair.Gateway.Send(forServer));
    const TBytes dropped = pair.Client.ReadFor(1s);
    EXPECT_TRUE(dropped.empty()) << HexDump(dropped);
    // An escape before any other byte stands for that byte.
    ASSERT_TRUE(pair.Gateway.Send(TBytes{0x41, 0xFD, 0x42}));
    EXPECT_EQ(pair.Client.Read(2, 5s), (TBytes{0x41, 0x42}));
}

TEST_F(RoutingRelay, Type21FrameStartingWithC6IsSentBackMarked) {
    const TGatewayCase c = GatewayCases()[13]; // type 21
    TPair pair = Connect(c);
    ASSERT_TRUE(pair.Gateway.Valid() && pair.Client.Valid());
    const TBytes block = {0xC0, 0xC6, 0x00, 0x05, 0x00, 0x11, 0x22, 0xC1};
    ASSERT_TRUE(pair.Gateway.Send(block));
    TBytes expected = block;
    expected[4] = 1;
    const TBytes back = pair.Gateway.Read(expected.size(), 5s);
    EXPECT_EQ(back, expected) << HexDump(back);
    const TBytes atClient = pair.Client.ReadFor(500ms);
    EXPECT_TRUE(atClient.empty()) << HexDump(atClient);
}

TEST_F(RoutingRelay, CommitTextSwitchesAStuffedGatewayToTransparent) {
    const TGatewayCase c = GatewayCases()[2]; // type 3
    TPair pair = Connect(c);
    ASSERT_TRUE(pair.Gateway.Valid() && pair.Client.Valid());
    const TBytes escaped = {0xFD, 0xFE, 0x41};

    ASSERT_TRUE(pair.Client.Send(escaped));
    EXPECT_EQ(pair.Gateway.Read(5, 5s), StuffType1(escaped));

    ASSERT_TRUE(pair.Client.Send(BytesOf("***COMMIT CONFIG***\r\n")));
    TBytes commit = pair.Gateway.Read(19, 5s);
    const TBytes tail = pair.Gateway.ReadFor(500ms);
    commit.insert(commit.end(), tail.begin(), tail.end());
    // The text itself, unstuffed; a line end after it is the sender's choice.
    const std::string text(commit.begin(), commit.end());
    EXPECT_TRUE(text == "***COMMIT CONFIG***" || text == "***COMMIT CONFIG***\r" ||
                text == "***COMMIT CONFIG***\r\n")
        << HexDump(commit);

    ASSERT_TRUE(pair.Client.Send(escaped));
    const TBytes plain = pair.Gateway.Read(escaped.size(), 5s);
    EXPECT_EQ(plain, escaped) << HexDump(plain);
    const TBytes extra = pair.Gateway.ReadFor(300ms);
    EXPECT_TRUE(extra.empty()) << HexDump(extra);
}

} // namespace
} // namespace vexa
