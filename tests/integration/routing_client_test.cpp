// Clients meeting the real server on its client port: the binding replies, the type-code
// query, framed commands, displacement by a second client and the offline notice, and the
// client deadlines (3 seconds unbound, TimeoutOut once bound, whatever the gateway sends).
#include "tests/support/routing_fixture.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

// The identity text these gateways send.
constexpr std::string_view Iccid = "897010112345678901";

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits until the gateway list (command 0x0110) holds `idd`: rows are written by the
// table synchronisation (every half second in tests). On failure, says what the list last looked
// like.
::testing::AssertionResult WaitForRow(int clientPort, std::uint32_t idd,
                                      std::chrono::milliseconds deadline) {
    std::string lastSeen = "no list reply";
    const bool found = WaitUntil(
        [&] {
            TFakeClient lister(clientPort);
            const TDecodedFrame reply = lister.Request(BuildListFrame(0, 1000), 3s);
            const auto list = reply.Valid ? ParseListReply(reply.Data) : std::nullopt;
            if (!list) {
                return false;
            }
            lastSeen = "list with Count " + std::to_string(list->Count) + " and " +
                       std::to_string(list->Entries.size()) + " entries";
            for (const TListEntry& entry : list->Entries) {
                if (entry.Idd == idd) {
                    return true;
                }
            }
            return false;
        },
        deadline, 500ms);
    if (!found) {
        return ::testing::AssertionFailure() << "the gateway's row never appeared: " << lastSeen;
    }
    return ::testing::AssertionSuccess();
}

class RoutingClient : public TRoutingTest {};

TEST_F(RoutingClient, FirstMessagesGetTheirBindingReply) {
    constexpr std::uint32_t Idd = 0x30000011;
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd, Iccid));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 11);

    const struct {
        const char* Name;
        TBytes Message;
        std::uint8_t Reply;
    } cases[] = {
        {"40 bytes naming the gateway", BuildBindingMessage(Idd), 0},
        {"40 bytes naming an unknown gateway", BuildBindingMessage(0x30000099), 1},
        {"39 bytes naming the gateway", BuildBindingMessage(Idd, "client", 39), 1},
        {"41 bytes naming the gateway", BuildBindingMessage(Idd, "client", 41), 1},
        {"number 0", BuildBindingMessage(0), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeClient client(ClientPort());
        const auto start = Clock::now();
        const auto reply = client.SendFirst(c.Message);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, c.Reply);
        if (c.Reply == 0) {
            const TBytes data = {0x31, 0x32};
            ASSERT_TRUE(client.Send(data));
            const TBytes expected = BuildAmpPacket(WireDecimal(Idd), 1, data);
            EXPECT_EQ(gateway.Read(expected.size(), 5s), expected);
            continue;
        }
        // A refused client is dropped about 3 seconds after its message.
        EXPECT_TRUE(ClosedWithoutAnswer(client, 10s));
        EXPECT_GE(SecondsSince(start), 2.0) << "dropped before its 3 seconds";
    }
}

TEST_F(RoutingClient, TypeQueryAnswersTheGatewaysTypeCode) {
    TFakeGateway type14(GatePort(), DollarIdentOf(14, 0x3000AB14, Iccid));
    TFakeGateway type31(GatePort(), BuildKind31Ident("356938030000031"));
    TFakeGateway type21(GatePort(), BuildKind21Ident("3C4D"));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), 0x3000AB14), 14);

    const struct {
        std::uint32_t Number;
        TBytes Reply;
    } cases[] = {
        {0x3000AB14, {14, 0}},
        {0x30000031, {31, 0}},
        {0x33C4D, {21, 0}},
        {0x30000099, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(HexDump(c.Reply));
        // Registration of the later gateways may lag behind the first one.
        if (c.Reply[0] != 0) {
            EXPECT_EQ(WaitUntilRegistered(ClientPort(), c.Number), c.Reply[0]);
        }
        TBytes framedQuery;
        PutLe32(framedQuery, 0xFFFFFFFD);
        PutLe32(framedQuery, c.Number);
        // As a binding message and as a framed bind: the answer is the same two bytes.
        for (const TBytes& query :
             {BuildTypeQuery(c.Number), BuildCommandFrame(0x0102, framedQuery)}) {
            TFakeClient client(ClientPort());
            ASSERT_TRUE(client.Send(query));
            EXPECT_EQ(client.Read(2, 5s), c.Reply);
            // Answered, then dropped like any client that is not bound.
            EXPECT_TRUE(ClosedWithoutAnswer(client, 10s));
        }
    }
}

TEST_F(RoutingClient, FramedBindIsAnsweredWithAFrame) {
    constexpr std::uint32_t Idd = 0x30000111;
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd, Iccid));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 11);
    for (const auto& [number, expected] :
         {std::pair<std::uint32_t, std::uint8_t>{Idd, 0}, {0x30000999, 1}}) {
        SCOPED_TRACE(number);
        TFakeClient client(ClientPort());
        const TDecodedFrame reply = client.Request(BuildBindFrame(number, 0, "framed"));
        ASSERT_TRUE(reply.Valid);
        EXPECT_EQ(reply.Command, 0x8102);
        EXPECT_EQ(reply.Parameter, 0);
        EXPECT_EQ(reply.Data, TBytes{expected});
    }
}

// With no rows yet the list is empty: a page is answered with Count 0 and no entries,
// the info query gets no answer at all, a delete finds nothing, and 0xFFFE or an unknown
// command close the client.
TEST_F(RoutingClient, QueryCommandsOnAnEmptyGatewayList) {
    {
        TFakeClient client(ClientPort());
        const TDecodedFrame reply = client.Request(BuildListFrame(0, 10));
        ASSERT_TRUE(reply.Valid);
        EXPECT_EQ(reply.Command, 0x8110);
        const auto list = ParseListReply(reply.Data);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->Count, 0);
        EXPECT_TRUE(list->Entries.empty());
    }
    {
        TFakeClient client(ClientPort());
        ASSERT_TRUE(client.Send(BuildInfoFrame(0x30000211)));
        EXPECT_TRUE(ClosedWithoutAnswer(client, 10s));
    }
    {
        TFakeClient client(ClientPort());
        const TDecodedFrame reply = client.Request(BuildDeleteFrame(WireDecimal(0x30000999)));
        ASSERT_TRUE(reply.Valid);
        EXPECT_EQ(reply.Command, 0x8107);
        EXPECT_EQ(reply.Data, (TBytes{0, 0}));
    }
    for (const std::uint16_t command : {CommandClose, std::uint16_t{0x0999}}) {
        SCOPED_TRACE(command);
        TFakeClient client(ClientPort());
        ASSERT_TRUE(client.Send(BuildCommandFrame(command)));
        EXPECT_TRUE(ClosedWithoutAnswer(client, 10s));
    }
}

// Rows come from the table synchronisation, so these wait up to one of its passes.
TEST_F(RoutingClient, QueryCommandsAnswerFromTheGatewayList) {
    constexpr std::uint32_t Idd = 0x30000211;
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd, Iccid));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 11);
    ASSERT_TRUE(WaitForRow(ClientPort(), Idd, 30s));

    {
        TFakeClient client(ClientPort());
        const TDecodedFrame reply = client.Request(BuildListFrame(0, 10));
        ASSERT_TRUE(reply.Valid);
        EXPECT_EQ(reply.Command, 0x8110);
        const auto list = ParseListReply(reply.Data);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->Count, 1);
        ASSERT_EQ(list->Entries.size(), 1u);
        EXPECT_EQ(list->Entries[0].Index, 0);
        EXPECT_EQ(list->Entries[0].Idd, Idd);
        EXPECT_TRUE(list->Entries[0].Status == 1 || list->Entries[0].Status == 3);

        // A start at or beyond the count gets no entries.
        const TDecodedFrame beyond = client.Request(BuildListFrame(1, 10));
        ASSERT_TRUE(beyond.Valid);
        const auto empty = ParseListReply(beyond.Data);
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->Count, 1);
        EXPECT_TRUE(empty->Entries.empty());
    }
    {
        TFakeClient client(ClientPort());
        const TDecodedFrame reply = client.Request(BuildInfoFrame(Idd));
        ASSERT_TRUE(reply.Valid);
        EXPECT_EQ(reply.Command, 0x8104);
        ASSERT_EQ(reply.Data.size(), 6u + 348u);
        EXPECT_EQ(Le16(reply.Data, 0), 1);
        EXPECT_EQ(Le16(reply.Data, 2), 1); // row in use, no client
        EXPECT_EQ(Le16(reply.Data, 4), 1); // the first row
        EXPECT_EQ(Le32(reply.Data, 6), Idd);
        EXPECT_EQ(Le32(reply.Data, 10), 0u);
    }
    {
        // Delete names the gateway in its decimal reading; the gateway is closed.
        TFakeClient client(ClientPort());
        const TDecodedFrame reply = client.Request(BuildDeleteFrame(WireDecimal(Idd)));
        ASSERT_TRUE(reply.Valid);
        EXPECT_EQ(reply.Command, 0x8107);
        EXPECT_EQ(reply.Data, (TBytes{1, 0}));
        EXPECT_TRUE(ClosedWithoutAnswer(gateway, 15s));
    }
    {
        TFakeClient client(ClientPort());
        const TDecodedFrame reply = client.Request(BuildDeleteFrame(WireDecimal(0x30000999)));
        ASSERT_TRUE(reply.Valid);
        EXPECT_EQ(reply.Data, (TBytes{0, 0}));
    }
    // 0xFFFE and unknown commands close the client without a reply.
    for (const std::uint16_t command : {CommandClose, std::uint16_t{0x0999}}) {
        SCOPED_TRACE(command);
        TFakeClient client(ClientPort());
        ASSERT_TRUE(client.Send(BuildCommandFrame(command)));
        EXPECT_TRUE(ClosedWithoutAnswer(client, 10s));
    }
}

// A second client of a gateway displaces the first; only clients of type-17 gateways are
// told with the offline notice, also when their gateway goes away.
struct TDisplacementCase {
    int Type;
    std::uint32_t Idd;
    bool Notice;
};

void CheckDisplacement(int gatePort, int clientPort, const TDisplacementCase& c) {
    SCOPED_TRACE(c.Type);
    TFakeGateway gateway(gatePort, DollarIdentOf(c.Type, c.Idd, Iccid));
    if (c.Type == 17) {
        ASSERT_EQ(gateway.Read(18, 5s).size(), 18u); // the time answer
    }
    ASSERT_EQ(WaitUntilRegistered(clientPort, c.Idd), c.Type);
    if (c.Notice) {
        // The notice depends on the gateway's row, written by the synchronisation.
        ASSERT_TRUE(WaitForRow(clientPort, c.Idd, 30s));
    }
    const TBytes notice = c.Notice ? BuildOfflineNotice(ClientSlotNumber(c.Type, c.Idd)) : TBytes{};

    TFakeClient first = BindWhenRegistered(clientPort, c.Idd, "first");
    ASSERT_TRUE(first.Valid());
    TFakeClient second(clientPort);
    ASSERT_EQ(second.Bind(c.Idd, "second"), std::optional<std::uint8_t>(0));
    const TCloseResult displaced = first.ReadUntilClosed(10s);
    EXPECT_TRUE(displaced.Closed);
    EXPECT_EQ(displaced.Bytes, notice) << HexDump(displaced.Bytes);
    if (c.Notice) {
        const auto packet = ParseAmpPacket(displaced.Bytes);
        EXPECT_TRUE(packet && packet->CrcOk && packet->Command == 0xF0);
    }

    // The second client relays; when the gateway goes, it is closed the same way.
    const TBytes data = {0x01, 0x02};
    ASSERT_TRUE(gateway.SendData(c.Type, c.Idd, data));
    EXPECT_EQ(second.Read(data.size(), 5s), data);
    gateway.Close();
    const TCloseResult orphaned = second.ReadUntilClosed(15s);
    EXPECT_TRUE(orphaned.Closed);
    EXPECT_EQ(orphaned.Bytes, notice) << HexDump(orphaned.Bytes);
}

TEST_F(RoutingClient, SecondClientDisplacesTheFirstWithoutANoticeForType15) {
    CheckDisplacement(GatePort(), ClientPort(), {15, 0x30000015, false});
}

// The type-17 notice reads the gateway's row, written by the table synchronisation.
TEST_F(RoutingClient, DisplacedClientOfType17GetsTheOfflineNotice) {
    CheckDisplacement(GatePort(), ClientPort(), {17, 0x30000017, true});
}

class RoutingClientTimeouts : public TRoutingTest {
  protected:
    TServerOptions Options() const override {
        TServerOptions options;
        options.ExtraSettings = "TimeoutOut=5\n";
        return options;
    }
};

TEST_F(RoutingClientTimeouts, SilentUnboundClientIsDroppedAfterAboutThreeSeconds) {
    const auto start = Clock::now();
    TFakeClient client(ClientPort());
    ASSERT_TRUE(client.Valid());
    EXPECT_TRUE(ClosedWithoutAnswer(client, 15s));
    EXPECT_GE(SecondsSince(start), 2.0);
}

TEST_F(RoutingClientTimeouts, SilentBoundClientIsDroppedAfterTimeoutOutWhileDataFlows) {
    constexpr std::uint32_t Idd = 0x30000311;
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd, Iccid));
    TFakeClient client = BindWhenRegistered(ClientPort(), Idd);
    ASSERT_TRUE(client.Valid());
    const auto bound = Clock::now();

    // The gateway keeps sending; the client only reads.
    const TBytes data = {0xAB, 0xCD};
    TBytes received;
    bool closed = false;
    for (int i = 0; i < 80 && !closed; ++i) {
        ASSERT_TRUE(gateway.SendData(11, Idd, data));
        TCloseResult result = client.ReadUntilClosed(250ms);
        received.insert(received.end(), result.Bytes.begin(), result.Bytes.end());
        closed = result.Closed;
    }
    const double lived = SecondsSince(bound);
    ASSERT_TRUE(closed) << "still connected after " << lived << " s";
    EXPECT_GE(lived, 4.0) << "dropped before TimeoutOut";
    EXPECT_GE(received.size(), 2 * data.size()) << "no gateway data reached the client";
    EXPECT_EQ(received.size() % data.size(), 0u);

    // The gateway itself stays: a new client binds to it.
    TFakeClient next(ClientPort());
    EXPECT_EQ(next.Bind(Idd), std::optional<std::uint8_t>(0));
}

} // namespace
} // namespace vexa
