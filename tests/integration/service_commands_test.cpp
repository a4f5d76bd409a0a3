// Service commands sent to the real server as the first message on its gateway port: the
// gateway's row and status, the whole list, closing a gateway, the state pages of a list
// prepared in the table file, attaching a client that then relays both ways, and requests
// with a wrong key, which wait for the deadline of a pending connection. The full client
// table needs more descriptors than one process has; it is tested in-process with the
// registration tests.
#include "common/access_key.h"
#include "platform/codepage.h"
#include "server/tables/table_file.h"
#include "tests/support/routing_fixture.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t CommandLogRequest = 0x0101;
constexpr std::uint16_t CommandGatewayList = 0x0106;
constexpr std::uint16_t CommandExtendedPage = 0x0111;
constexpr std::size_t RowSize = GatewayRowSize;
constexpr std::size_t ExtendedEntrySize = 16;

// The identity text these gateways send.
constexpr std::string_view Iccid = "897010112345678901";

TBytes ExtendedPageFrame(std::uint16_t start, std::uint16_t count, std::string_view nameCp1251) {
    TBytes data;
    PutLe16(data, start);
    PutLe16(data, count);
    data.insert(data.end(), nameCp1251.begin(), nameCp1251.end());
    data.resize(4 + 30, 0);
    return BuildCommandFrame(CommandExtendedPage, data);
}

// One request on a new gateway-port connection; the reply frame, invalid when none came.
TDecodedFrame Ask(int gatePort, std::span<const std::uint8_t> frame) {
    TFakeClient peer(gatePort);
    return peer.Request(frame, 5s);
}

class GatewayPortCommands : public TRoutingTest {};

// A client attached through the gateway port shows in the gateway's row once the table
// synchronisation has copied the client columns (once a minute): the information status 3
// with the sender's address from the attach frame, and the extended page's 4 for the asker
// that names that client.
TEST_F(GatewayPortCommands, InfoAndPagesSeeTheAttachedClient) {
    constexpr std::uint32_t WithClient = 0x30000511;
    constexpr std::uint32_t Alone = 0x30000512;
    TFakeGateway first(GatePort(), DollarIdentOf(11, WithClient, Iccid));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), WithClient), 11);
    const std::string name = Utf8ToCp1251("Оператор");
    TFakeClient client(GatePort());
    const TDecodedFrame attached = client.Request(BuildBindFrame(WithClient, 1, name));
    ASSERT_TRUE(attached.Valid);
    ASSERT_EQ(attached.Data, TBytes{0});
    TFakeGateway second(GatePort(), DollarIdentOf(11, Alone, Iccid));
    ASSERT_TRUE(WaitForStatus(GatePort(), Alone, 1));
    ASSERT_TRUE(WaitForStatus(GatePort(), WithClient, 3, 75s));

    const struct {
        const char* What;
        std::uint32_t Number;
        std::uint16_t Status;
        std::uint16_t Index;
        std::string ClientIP;
    } cases[] = {
        {"connected with a client", WithClient, 3, 1, std::string(ClientAddressText)},
        {"connected", Alone, 1, 2, ""},
        {"unknown: Count + 1", 0x30000513, 0, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const auto info = GatewayInfo(GatePort(), c.Number);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->Status, c.Status);
        EXPECT_EQ(info->Index, c.Index);
        ASSERT_EQ(info->Row.size(), RowSize);
        if (c.Status != 0) {
            EXPECT_EQ(Le32(info->Row, 0), c.Number);
            EXPECT_EQ(info->Row[8], 1) << "Use";
            EXPECT_EQ(Le32(info->Row, 9), 11u) << "Ver";
            EXPECT_EQ(RowText(info->Row, RowClientIPOffset), c.ClientIP) << "ClientIP";
        }
    }

    const struct {
        const char* What;
        std::string Asker;
        std::uint16_t State;
    } askers[] = {
        {"the client's own name", name, 4},
        {"another name", Utf8ToCp1251("Другой"), 3},
        {"no name", "", 3},
    };
    for (const auto& a : askers) {
        SCOPED_TRACE(a.What);
        const TDecodedFrame page = Ask(GatePort(), ExtendedPageFrame(0, 10, a.Asker));
        ASSERT_TRUE(page.Valid);
        ASSERT_EQ(page.Data.size(), 4 + 2 * ExtendedEntrySize);
        EXPECT_EQ(Le32(page.Data, 4 + 2), WithClient);
        EXPECT_EQ(Le16(page.Data, 4 + 10), a.State);
        EXPECT_EQ(Le16(page.Data, 4 + ExtendedEntrySize + 10), 1);
    }
}

TEST_F(GatewayPortCommands, CloseMarksTheRowAndClosesTheGateway) {
    constexpr std::uint32_t Idd = 0x12345678;
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd, Iccid));
    ASSERT_TRUE(WaitForStatus(GatePort(), Idd, 1));

    const TDecodedFrame reply = Ask(GatePort(), BuildDeleteFrame(12345678));
    ASSERT_TRUE(reply.Valid);
    EXPECT_EQ(reply.Command, 0x8107);
    EXPECT_EQ(reply.Data, (TBytes{1, 0}));
    EXPECT_TRUE(ClosedWithoutAnswer(gateway, 15s));
    const auto info = GatewayInfo(GatePort(), Idd);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Status, 2) << "the row is offline";
    EXPECT_EQ(RowText(info->Row, 66), "D180");

    // Numbers without a row: one unknown, one whose decimal reading has nine digits.
    for (const std::uint32_t n : {99999998u, 123456789u}) {
        SCOPED_TRACE(n);
        const TDecodedFrame none = Ask(GatePort(), BuildDeleteFrame(n));
        ASSERT_TRUE(none.Valid);
        EXPECT_EQ(none.Data, (TBytes{0, 0}));
    }
}

TEST_F(GatewayPortCommands, AttachedClientRelaysBothWays) {
    constexpr std::uint32_t Idd = 0x30000211;
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd, Iccid));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 11);

    TFakeClient client(GatePort());
    const TDecodedFrame reply = client.Request(BuildBindFrame(Idd, 0, "attached"));
    ASSERT_TRUE(reply.Valid);
    EXPECT_EQ(reply.Command, 0x8102);
    EXPECT_EQ(reply.Data, TBytes{0});

    const TBytes toGateway = {0x31, 0x32, 0x33};
    ASSERT_TRUE(client.Send(toGateway));
    const TBytes expected = BuildAmpPacket(WireDecimal(Idd), 1, toGateway);
    EXPECT_EQ(gateway.Read(expected.size(), 5s), expected);
    const TBytes toClient = {0x41, 0x42};
    ASSERT_TRUE(gateway.SendData(11, Idd, toClient));
    EXPECT_EQ(client.Read(toClient.size(), 5s), toClient);

    // A number that no gateway has: refused, then dropped like any client after a query.
    TFakeClient refused(GatePort());
    const TDecodedFrame no = refused.Request(BuildBindFrame(0x30000999, 0, "attached"));
    ASSERT_TRUE(no.Valid);
    EXPECT_EQ(no.Data, TBytes{1});
    EXPECT_TRUE(ClosedWithoutAnswer(refused, 10s));
}

TEST_F(GatewayPortCommands, TypeQueryAnswersTwoBytes) {
    constexpr std::uint32_t Idd = 0x3000AB14;
    TFakeGateway gateway(GatePort(), DollarIdentOf(14, Idd, Iccid));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 14);
    const struct {
        std::uint32_t Asked;
        TBytes Reply;
    } cases[] = {{Idd, {14, 0}}, {0x30000999, {0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Asked);
        TBytes data = NumberField(0xFFFFFFFD);
        PutLe32(data, c.Asked);
        TFakeClient peer(GatePort());
        ASSERT_TRUE(peer.Send(BuildCommandFrame(CommandBind, data)));
        EXPECT_EQ(peer.Read(2, 5s), c.Reply);
    }
}

// "TERMINAL" makes the gateway take its client's bytes as they are; any other client's
// bytes are stuffed for a type-1 gateway.
TEST_F(GatewayPortCommands, TerminalClientIsRelayedUnwrapped) {
    constexpr std::uint32_t Idd = 0x30000301;
    TFakeGateway gateway(GatePort(), PlainIdentOf(1, Idd));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 1);
    const TBytes data = {0xFD, 0x01, 0xFE};
    const struct {
        const char* Name;
        TBytes Expected;
    } cases[] = {
        {"operator", {0xFD, 0xED, 0x01, 0xFD, 0xEE}},
        {"TERMINAL", data},
        {"operator", {0xFD, 0xED, 0x01, 0xFD, 0xEE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeClient client(GatePort());
        const TDecodedFrame reply = client.Request(BuildBindFrame(Idd, 0, c.Name));
        ASSERT_TRUE(reply.Valid);
        ASSERT_EQ(reply.Data, TBytes{0});
        ASSERT_TRUE(client.Send(data));
        EXPECT_EQ(gateway.Read(c.Expected.size(), 5s), c.Expected);
    }
}

// The list and the pages of rows prepared in the table file before the start.
class PreparedListCommands : public TRoutingTest {
  protected:
    virtual int RowCount() const = 0;

    void SetUp() override {
        Server = std::make_unique<TServerProcess>(Options());
        TRowImage rows(RowTotal);
        for (int r = 1; r <= RowCount(); ++r) {
            TGateDesc& row = rows[static_cast<std::size_t>(r)];
            row.IDD = 0x30000100 + r;
            row.Ver = 11;
            row.RSSI = 10;
            row.Row = static_cast<std::uint16_t>(r);
        }
        // A UDP gateway of kind 12 on "Билайн" with a strong signal.
        rows[2].Ver = -12;
        rows[2].RSSI = 21;
        rows[2].Oper.Assign(Utf8ToCp1251("Билайн"));
        rows[0].Row = static_cast<std::uint16_t>(RowCount());
        ASSERT_TRUE(WriteTableFile(Server->Home() / TableFileName, rows));
        ASSERT_TRUE(WriteTableFile(Server->Home() / TableBackupName, rows));
        ASSERT_TRUE(Server->Start());
        ASSERT_TRUE(Server->WaitForRouting(60s)) << "ports not listening\n" << Server->Log();
    }
};

class ThreeRowList : public PreparedListCommands {
  protected:
    int RowCount() const override { return 3; }
};

TEST_F(ThreeRowList, GatewayListWithTheKeyHas13BytesPerRow) {
    const TDecodedFrame reply =
        Ask(GatePort(), BuildCommandFrame(CommandGatewayList, KeyField(HistoricAccessKey)));
    ASSERT_TRUE(reply.Valid);
    EXPECT_EQ(reply.Command, 0x8106);
    ASSERT_EQ(reply.Data.size(), 41u);
    EXPECT_EQ(Le16(reply.Data, 0), 3);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::size_t at = 2 + k * 13;
        EXPECT_EQ(Le32(reply.Data, at), 0x30000101u + k);
        EXPECT_EQ(Le32(reply.Data, at + 4), 0u);
        EXPECT_EQ(reply.Data[at + 8], 0) << "offline";
        EXPECT_EQ(Le32(reply.Data, at + 9), k == 1 ? 0xFFFFFFF4u : 11u);
    }
}

class SevenRowList : public PreparedListCommands {
  protected:
    int RowCount() const override { return 7; }
};

TEST_F(SevenRowList, StatePagesStopAtTheEndOfTheList) {
    const struct {
        const char* What;
        TBytes Frame;
        std::size_t EntrySize;
        std::vector<std::uint16_t> Indexes;
    } cases[] = {
        {"state page from 5", BuildListFrame(5, 10), 12, {5, 6}},
        {"state page from 7", BuildListFrame(7, 10), 12, {}},
        {"extended page from 5", ExtendedPageFrame(5, 10, ""), ExtendedEntrySize, {5, 6}},
        {"extended page from 0, 3 rows", ExtendedPageFrame(0, 3, ""), ExtendedEntrySize, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const TDecodedFrame reply = Ask(GatePort(), c.Frame);
        ASSERT_TRUE(reply.Valid);
        ASSERT_EQ(reply.Data.size(), 4 + c.Indexes.size() * c.EntrySize);
        EXPECT_EQ(Le16(reply.Data, 0), 7);
        EXPECT_EQ(Le16(reply.Data, 2), c.Indexes.size());
        for (std::size_t k = 0; k < c.Indexes.size(); ++k) {
            const std::size_t at = 4 + k * c.EntrySize;
            EXPECT_EQ(Le16(reply.Data, at), c.Indexes[k]);
            EXPECT_EQ(Le32(reply.Data, at + 2), 0x30000101u + c.Indexes[k]);
            EXPECT_EQ(Le16(reply.Data, at + 10), 2) << "offline";
        }
    }
}

TEST_F(SevenRowList, ExtendedPageReportsSignalUdpAndOperator) {
    const TDecodedFrame reply = Ask(GatePort(), ExtendedPageFrame(1, 1, ""));
    ASSERT_TRUE(reply.Valid);
    EXPECT_EQ(reply.Command, 0x8111);
    ASSERT_EQ(reply.Data.size(), 4 + ExtendedEntrySize);
    const std::span<const std::uint8_t> entry(reply.Data.data() + 4, ExtendedEntrySize);
    EXPECT_EQ(Le16(entry, 0), 1);
    EXPECT_EQ(Le32(entry, 2), 0x30000102u);
    EXPECT_EQ(entry[12], 4) << "signal class";
    EXPECT_EQ(Le16(entry, 13), 1) << "UDP";
    EXPECT_EQ(entry[15], 2) << "operator";
}

// Requests with a wrong key leave the connection pending: nothing is sent, it outlives the
// 3 seconds of a taken-over query, and it goes when the pending deadline (60 seconds from
// the accept) has passed. (A log request that finds no free log sender waits the same way;
// the server always has one free here, so that path is tested in-process.)
TEST_F(GatewayPortCommands, WrongKeyWaitsForThePendingDeadline) {
    const std::string wrongKey(32, '0');
    const struct {
        const char* What;
        TBytes Frame;
    } cases[] = {
        {"gateway list, wrong key", BuildCommandFrame(CommandGatewayList, KeyField(wrongKey))},
        {"log request, wrong key", BuildCommandFrame(CommandLogRequest, KeyField(wrongKey))},
    };
    const auto connected = Clock::now();
    std::vector<TFakeClient> peers;
    for (const auto& c : cases) {
        peers.emplace_back(GatePort());
        ASSERT_TRUE(peers.back().Send(c.Frame)) << c.What;
    }
    // Neither may be answered or closed early: a wait for what must not happen is a sleep.
    std::this_thread::sleep_for(5s);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(cases[i].What);
        const TCloseResult early = peers[i].ReadUntilClosed(10ms);
        EXPECT_FALSE(early.Closed) << "closed like a taken-over query";
        EXPECT_TRUE(early.Bytes.empty()) << HexDump(early.Bytes);
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(cases[i].What);
        EXPECT_TRUE(ClosedWithoutAnswer(peers[i], 75s));
        const double lived = std::chrono::duration<double>(Clock::now() - connected).count();
        EXPECT_GE(lived, 55.0) << "closed before the pending deadline";
    }
}

} // namespace
} // namespace vexa
