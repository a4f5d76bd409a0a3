// Service commands on the gateway port, in-process: the reply builders against prepared rows,
// the decoders of command data, the handlers run on real loopback connections the way the
// registration listener runs them (table work under the lock, sends and hand-overs after),
// and the listener thread itself for what only it shows: a refused log request is watched
// again, an accepted one is left alone, a full client table reaches the operator.
#include "common/access_key.h"
#include "common/frame_codec.h"
#include "platform/codepage.h"
#include "platform/socket.h"
#include "server/core/access_list.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/net/access_guard.h"
#include "server/registration/accept_registration_in.h"
#include "server/registration/identify_gateway.h"
#include "server/registration/service_commands.h"
#include "server/relay/client_queries.h"
#include "server/relay/client_wrapping.h"
#include "server/relay/connection_output.h"
#include "server/tables/tables.h"
#include "tests/support/loopback.h"
#include "tests/support/message_view.h"
#include "tests/support/packet_builders.h"
#include "tests/unit/registration/registration_fixture.h"

#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <mutex>
#include <unistd.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::BytesOf;
using test_support::KeyField;
using test_support::Le16;
using test_support::Le32;
using test_support::Le64;
using test_support::NumberField;
using test_support::PutLe16;
using test_support::PutLe32;
using test_support::TBytes;
using test_support::TUniqueFd;

// Every request frame names this address as its sender. ReadReply expects the reply frame to carry
// it back in bytes 2 to 5, and a query's client slot expects it as its ClientIP.
constexpr std::string_view Sender = "10.20.30.40";

// The command words as the tools put them on the wire, written out here rather than taken
// from the server's table, so that a wrong value there shows.
constexpr std::uint16_t CommandLogRequest = 0x0101;
// A reply answers with the request's word plus its high bit, so 0x0110 comes back as 0x8110.
// ReadReply checks this for every framed reply.
constexpr std::uint16_t CommandAttach = 0x0102;
constexpr std::uint16_t CommandGatewayInfo = 0x0104;
constexpr std::uint16_t CommandGatewayList = 0x0106;
// In the tests below, the close command carries the number 12345678 as data, and the row that goes
// offline is the one whose IDD is 0x12345678.
constexpr std::uint16_t CommandCloseGateway = 0x0107;
constexpr std::uint16_t CommandStatePage = 0x0110;
constexpr std::uint16_t CommandExtendedPage = 0x0111;

// Page data is the first index S and the wanted count N as two 16-bit fields, then the name bytes
// with no terminator. Page(5, 10) is four bytes. Data of two or three bytes is too short for
// either page command.
TBytes Page(std::uint16_t start, std::uint16_t count, std::string_view nameCp1251 = {}) {
    TBytes out;
    PutLe16(out, start);
    PutLe16(out, count);
    out.insert(out.end(), nameCp1251.begin(), nameCp1251.end());
    return out;
}

// Attach data is the number field, one channel byte, then the name. It is padded with zero bytes
// to 35 bytes in all, so a shorter name ends at a 0. A longer one is not cut.
TBytes AttachData(std::uint32_t number, std::uint8_t channel, std::string_view nameCp1251) {
    TBytes out = NumberField(number);
    out.push_back(channel);
    out.insert(out.end(), nameCp1251.begin(), nameCp1251.end());
    out.resize(std::max<std::size_t>(out.size(), 35), 0);
    return out;
}

TBytes RequestFrame(std::uint16_t command, const TBytes& data) {
    return EncodeRequestFrame("127.0.0.1", Sender, command, data);
}

// One registration row as the tests need it. Ver defaults to kind 11. WithClient only sets a
// nonzero ClientConnectTime, which the extended page reads as a connected client.
struct TRowShape {
    std::int64_t Idd = 0;
    bool Use = false;
    std::int32_t Ver = 11;
    std::uint8_t Rssi = 0;
    std::string OperUtf8{};
    std::string ClientIP{};
    bool WithClient = false; // ClientConnectTime set
    std::string ClientNameUtf8{};
};

// Rows 1..n as given, Count n. TablesLock is taken here.
void PutRows(std::initializer_list<TRowShape> rows) {
    // Each row starts from a fresh TGateDesc, so nothing from an earlier test or call survives.
    // Row 0 is never touched, and rows are numbered from 1 in the order given.
    TTablesGuard guard;
    int r = 0;
    for (const TRowShape& shape : rows) {
        ++r;
        TGateDesc& row = RegTable[static_cast<std::size_t>(r)];
        row = TGateDesc{};
        SetRowIDD(r, shape.Idd);
        row.Use = shape.Use ? 1 : 0;
        row.Ver = shape.Ver;
        row.RSSI = shape.Rssi;
        row.Oper.Assign(Utf8ToCp1251(shape.OperUtf8));
        row.ClientIP.Assign(shape.ClientIP);
        row.ClientConnectTime = shape.WithClient ? 45000.5 : 0;
        row.ClientName.Assign(Utf8ToCp1251(shape.ClientNameUtf8));
        // Row records its own index, matching where the row sits in RegTable.
        row.Row = static_cast<std::uint16_t>(r);
    }
    // Count becomes the number of rows given, so an empty list leaves an empty table.
    SetCount(r);
}

// --- Reply builders --------------------------------------------------------------------

class QueryReplies : public test::TRegistrationTest {};

// Status follows the row: in use with a client IP gives 3, in use without one gives 1, and out of
// use (even with an IP) gives 2. An unknown number gives 0 on the gateway port and 2 on the client
// port. In both cases the index is Count + 1 = 4 and the row bytes are those of RegTable[4].
TEST_F(QueryReplies, InfoStatusAndRowIndexByPort) {
    PutRows({{.Idd = 0x30000001, .Use = true, .ClientIP = "10.0.0.1"},
             {.Idd = 0x30000002, .Use = true},
             {.Idd = 0x30000003, .Use = false, .ClientIP = "10.0.0.3"}});
    const struct {
        TQueryPort Port;
        std::uint32_t Number;
        std::uint16_t Status;
        std::uint16_t Index;
    } cases[] = {
        {TQueryPort::Gateway, 0x30000001, 3, 1}, {TQueryPort::Gateway, 0x30000002, 1, 2},
        {TQueryPort::Gateway, 0x30000003, 2, 3}, {TQueryPort::Gateway, 0x30000009, 0, 4},
        {TQueryPort::Gateway, 0, 0, 4},          {TQueryPort::Client, 0x30000009, 2, 4},
        {TQueryPort::Client, 0x30000001, 3, 1},
    };
    // The builders read RegTable and Count, so they run under the tables lock, as the listener
    // calls them.
    TTablesGuard guard;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.Number << " on the "
                     << (c.Port == TQueryPort::Gateway ? "gateway" : "client") << " port");
        const auto reply = InfoReply(NumberField(c.Number), c.Port);
        ASSERT_TRUE(reply);
        // Every info reply has the same size: three 16-bit words (1, status, index) and then one
        // whole row as GateDescToBytes lays it out.
        ASSERT_EQ(reply->size(), 6u + GateDescSize);
        EXPECT_EQ(Le16(*reply, 0), 1);
        EXPECT_EQ(Le16(*reply, 2), c.Status);
        EXPECT_EQ(Le16(*reply, 4), c.Index);
        const auto row = GateDescToBytes(RegTable[c.Index]);
        EXPECT_TRUE(std::equal(row.begin(), row.end(), reply->begin() + 6));
    }
}

// With Count 0, the gateway port still answers, with status 0 and index 1. The client port gives
// no reply at all. Three bytes are too short for a number on either port.
TEST_F(QueryReplies, InfoOnAnEmptyTableAndOnShortData) {
    TTablesGuard guard;
    const auto gateway = InfoReply(NumberField(0x30000001), TQueryPort::Gateway);
    ASSERT_TRUE(gateway);
    EXPECT_EQ(gateway->size(), 6u + GateDescSize);
    EXPECT_EQ(Le16(*gateway, 2), 0);
    EXPECT_EQ(Le16(*gateway, 4), 1); // Count + 1
    EXPECT_FALSE(InfoReply(NumberField(0x30000001), TQueryPort::Client));
    for (const TQueryPort port : {TQueryPort::Gateway, TQueryPort::Client}) {
        EXPECT_FALSE(InfoReply(TBytes{1, 2, 3}, port));
    }
}

// 41 bytes are a 2-byte count and three 13-byte entries: an 8-byte IDD, one Use byte and a 4-byte
// Ver. Ver -12 goes out as its 32-bit two's complement, 0xFFFFFFF4.
TEST_F(QueryReplies, GatewayListHasThirteenBytesPerRow) {
    PutRows({{.Idd = 0x30000001, .Use = true, .Ver = 11},
             {.Idd = 0x12345678, .Use = false, .Ver = -12},
             {.Idd = 0x90020000, .Use = true, .Ver = 91}});
    TTablesGuard guard;
    const auto list = GatewayListReply();
    ASSERT_EQ(list.size(), 41u);
    EXPECT_EQ(Le16(list, 0), 3);
    const struct {
        std::uint64_t Idd;
        std::uint8_t Use;
        std::uint32_t Ver;
    } expected[] = {{0x30000001, 1, 11}, {0x12345678, 0, 0xFFFFFFF4u}, {0x90020000, 1, 91}};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::size_t at = 2 + k * GatewayListEntrySize;
        EXPECT_EQ(Le64(list, at), expected[k].Idd);
        EXPECT_EQ(list[at + 8], expected[k].Use);
        EXPECT_EQ(Le32(list, at + 9), expected[k].Ver);
    }
}

// Even with count 0, one entry follows the count, taken from row 0. Its IDD and Ver are copied,
// but its Use byte comes out 0 although row 0 has Use 1.
TEST_F(QueryReplies, GatewayListOfAnEmptyTableCarriesTheHeaderRow) {
    TTablesGuard guard;
    RegTable[0].IDD = 0x777;
    RegTable[0].Ver = 5;
    RegTable[0].Use = 1;
    const auto list = GatewayListReply();
    ASSERT_EQ(list.size(), 2u + GatewayListEntrySize);
    EXPECT_EQ(Le16(list, 0), 0);
    EXPECT_EQ(Le64(list, 2), 0x777u);
    EXPECT_EQ(list[10], 0);
    EXPECT_EQ(Le32(list, 11), 5u);
}

// The two pages share their bounds: N' never runs past Count, and entry k is row S + k + 1.
TEST_F(QueryReplies, PagesStopAtTheEndOfTheList) {
    // Seven rows whose IDDs run from 0x30000001, so the entry with index i carries IDD 0x30000001
    // + i, the IDD of row i + 1.
    PutRows({{.Idd = 0x30000001},
             {.Idd = 0x30000002},
             {.Idd = 0x30000003},
             {.Idd = 0x30000004},
             {.Idd = 0x30000005},
             {.Idd = 0x30000006},
             {.Idd = 0x30000007}});
    // N' is min(N, Count - S), and nothing comes when S is at or past Count. S 5, N 10 gives 7 - 5
    // = 2 entries, indexes 5 and 6. S 65535 with N 65535 gives none. The header always holds Count
    // (7), then N'.
    const struct {
        std::uint16_t Start;
        std::uint16_t Wanted;
        std::vector<std::uint16_t> Indexes;
    } cases[] = {
        {5, 10, {5, 6}}, {0, 3, {0, 1, 2}}, {6, 1, {6}},        {7, 10, {}},
        {9, 1, {}},      {2, 0, {}},        {65535, 65535, {}}, {0, 65535, {0, 1, 2, 3, 4, 5, 6}},
    };
    TTablesGuard guard;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "S " << c.Start << " N " << c.Wanted);
        const auto plain = ListReply(Page(c.Start, c.Wanted));
        const auto extended = ExtendedListReply(Page(c.Start, c.Wanted), &OperatorNumber);
        // Both pages share the header and the index and IDD at the start of each entry. A plain
        // entry is 12 bytes, and an extended one is ExtendedEntrySize.
        ASSERT_TRUE(plain && extended);
        for (const auto& [reply, size] :
             {std::pair{*plain, std::size_t{12}}, std::pair{*extended, ExtendedEntrySize}}) {
            ASSERT_EQ(reply.size(), 4 + c.Indexes.size() * size);
            EXPECT_EQ(Le16(reply, 0), 7);
            EXPECT_EQ(Le16(reply, 2), c.Indexes.size());
            for (std::size_t k = 0; k < c.Indexes.size(); ++k) {
                EXPECT_EQ(Le16(reply, 4 + k * size), c.Indexes[k]);
                EXPECT_EQ(Le64(reply, 6 + k * size), 0x30000001u + c.Indexes[k]);
            }
        }
    }
    // Three bytes are shorter than the two page fields, so neither builder gives a reply.
    EXPECT_FALSE(ListReply(TBytes{5, 0, 10}));
    EXPECT_FALSE(ExtendedListReply(TBytes{5, 0, 10}, &OperatorNumber));
}

// At entry offset 10 is a 16-bit state, at 12 the signal class, at 13 a 16-bit flag that is 1 for
// a negative Ver, and at 15 the operator byte OperatorNumber gives for the row's name. That byte
// is 2, 1 and 8 here, and 0 for "Unknown" or no name.
TEST_F(QueryReplies, ExtendedPageEntries) {
    PutRows({
        // A UDP gateway of kind 12 on "Билайн", offline.
        {.Idd = 0x30000001, .Use = false, .Ver = -12, .Rssi = 21, .OperUtf8 = "Билайн"},
        {.Idd = 0x30000002, .Use = true, .Ver = 13, .Rssi = 190, .OperUtf8 = "МТС"},
        {.Idd = 0x30000003,
         .Use = true,
         .Ver = 11,
         .Rssi = 26,
         .OperUtf8 = "МОТИВ",
         .WithClient = true,
         .ClientNameUtf8 = "Оператор"},
        {.Idd = 0x30000004,
         .Use = true,
         .Ver = 11,
         .Rssi = 0,
         .OperUtf8 = "Unknown",
         .WithClient = true,
         .ClientNameUtf8 = "Другой"},
        {.Idd = 0x30000005, .Use = true, .Ver = -14, .Rssi = 142, .WithClient = true},
    });
    // State 2 is a row out of use and 1 a row in use without a client. A client whose name equals
    // the name in the request gives 4, and any other client gives 3, including row 5's client with
    // no name.
    const struct {
        std::uint16_t State;
        std::uint8_t SignalClass;
        std::uint16_t Udp;
        std::uint8_t Operator;
    } expected[] = {{2, 4, 1, 2}, {1, 4, 0, 1}, {4, 5, 0, 8}, {3, 0, 0, 0}, {3, 0, 1, 0}};
    TTablesGuard guard;
    const auto reply = ExtendedListReply(Page(0, 10, Utf8ToCp1251("Оператор")), &OperatorNumber);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 4 + 5 * ExtendedEntrySize);
    for (std::size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const std::size_t at = 4 + k * ExtendedEntrySize;
        EXPECT_EQ(Le16(*reply, at + 10), expected[k].State);
        EXPECT_EQ((*reply)[at + 12], expected[k].SignalClass);
        EXPECT_EQ(Le16(*reply, at + 13), expected[k].Udp);
        EXPECT_EQ((*reply)[at + 15], expected[k].Operator);
    }
    // Without a name no client counts as the asker's own, not even one without a name.
    const auto unnamed = ExtendedListReply(Page(2, 3), &OperatorNumber);
    ASSERT_TRUE(unnamed);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(Le16(*unnamed, 4 + k * ExtendedEntrySize + 10), 3) << k;
    }
}

// Only the magnitude of the kind matters, with two scales. Kinds 13 and 14 rise one class at 143,
// 156, 168, 181 and 194, and anything under 143 is 0. Every other kind, including 0, 15 and
// INT_MIN, uses 1–6, 7–12, 13–19, 20–25 and 26–32 for classes 1 to 5, and 0 or above 32 gives 0.
// So kind 15 with RSSI 150 gives 0.
TEST(SignalClass, ByScaleOfTheKind) {
    const struct {
        std::int32_t Ver;
        std::uint8_t Rssi;
        int Class;
    } cases[] = {
        {11, 0, 0},    {11, 1, 1},   {11, 6, 1},   {11, 7, 2},   {11, 12, 2},     {11, 13, 3},
        {11, 19, 3},   {11, 20, 4},  {11, 25, 4},  {11, 26, 5},  {11, 32, 5},     {11, 33, 0},
        {11, 255, 0},  {-12, 21, 4}, {0, 5, 1},    {15, 150, 0}, {13, 20, 0},     {13, 142, 0},
        {13, 143, 1},  {13, 155, 1}, {13, 156, 2}, {14, 167, 2}, {14, 168, 3},    {-13, 180, 3},
        {-14, 181, 4}, {13, 193, 4}, {13, 194, 5}, {14, 255, 5}, {INT_MIN, 5, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignalClass(c.Ver, c.Rssi), c.Class) << "Ver " << c.Ver << " RSSI " << +c.Rssi;
    }
}

// A byte above 0x7F is taken as the character 848 above it, then written in the code page: 0xB1 is
// 177, and 177 + 848 = 1025 = U+0401. Code page Cyrillic bytes come back unchanged. 0x80 gives a
// character without a code page form, written as '?'. A 0 byte ends the name, and at most Limit
// bytes are read.
TEST(NameBytes, HighBytesAreCharactersOf848AndUp) {
    const auto cp = [](std::string_view utf8) { return Utf8ToCp1251(utf8); };
    const struct {
        const char* What;
        TBytes In;
        std::size_t Limit;
        std::string Out;
    } cases[] = {
        {"plain", BytesOf("TERMINAL"), 30, "TERMINAL"},
        {"Cyrillic letters", BytesOf(cp("Оператор")), 30, cp("Оператор")},
        {"ended by 0", {'A', 0, 'B'}, 30, "A"},
        {"0xB1 is U+0401", {0xB1}, 30, cp("Ё")},
        {"0x80 has no code page form", {0x80, 'x'}, 30, "?x"},
        {"at most the limit", TBytes(35, 'x'), 30, std::string(30, 'x')},
        {"empty", {}, 30, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameFromBytes(c.In, c.Limit), c.Out) << c.What;
    }
}

// The number alone is enough: channel 0 and an empty name. Fewer than four bytes give no request.
TEST(CommandData, AttachRequest) {
    EXPECT_FALSE(DecodeAttachRequest(TBytes{1, 2, 3}));

    const auto bare = DecodeAttachRequest(NumberField(0x30000011));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->Number, 0x30000011u);
    EXPECT_EQ(bare->Channel, 0);
    EXPECT_EQ(bare->Name, "");

    const auto named = DecodeAttachRequest(AttachData(0x30000011, 1, Utf8ToCp1251("Оператор")));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->Channel, 1);
    EXPECT_EQ(named->Name, Utf8ToCp1251("Оператор"));
    EXPECT_EQ(named->QueryNumber, 0u);

    // A type query names its gateway in the four bytes after the number.
    TBytes query = NumberField(TypeQueryNumber);
    // The asked gateway's number goes right after TypeQueryNumber. When fewer than four bytes
    // follow it, QueryNumber stays 0.
    PutLe32(query, 0x30000011);
    const auto type = DecodeAttachRequest(query);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->Number, TypeQueryNumber);
    EXPECT_EQ(type->QueryNumber, 0x30000011u);
    const auto cut = DecodeAttachRequest(TBytes{0xFD, 0xFF, 0xFF, 0xFF, 0x11, 0x00});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->QueryNumber, 0u);
}

// The key is compared exactly. Case matters, a character short fails, and one byte cut from the
// field fails. Bytes after a whole key are ignored. The key's characters as plain single bytes,
// shifted by one byte, do not match, so only KeyField's layout is accepted.
TEST(CommandData, AccessKey) {
    std::string lower(HistoricAccessKey);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    TBytes trailing = KeyField(HistoricAccessKey);
    trailing.push_back(0x55);
    TBytes truncated = KeyField(HistoricAccessKey);
    truncated.pop_back();
    const struct {
        const char* What;
        TBytes Data;
        bool Accepted;
    } cases[] = {
        {"the key", KeyField(HistoricAccessKey), true},
        {"the key and more data", trailing, true},
        {"lower case", KeyField(lower), false},
        {"one digit short", KeyField(HistoricAccessKey.substr(1)), false},
        {"cut in its last unit", truncated, false},
        {"no data", {}, false},
        {"the key as single bytes",
         BytesOf(std::string(1, '\x20') + std::string(HistoricAccessKey)), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HasAccessKey(c.Data, HistoricAccessKey), c.Accepted) << c.What;
    }
}

// --- Handlers on real connections ----------------------------------------------------

using test_support::TMessageView;

// Handlers run on real loopback sockets, with the client relay and log sender replaced by
// recorders.
class ServiceCommands : public test::TRegistrationTest {
  protected:
    void SetUp() override {
        TRegistrationTest::SetUp();
        // Client slots get their deadline from ClientTimeOut, so 120 here makes a query's TimeOut
        // Now + 120 s.
        SavedClientTimeOut = ClientTimeOut.load();
        ClientTimeOut = 120;
        SetView(&View);
        // Wrong keys of one test must not lock out the next one's connections.
        AccessGuard().Reset();
        // This keeps the settings published after the base SetUp, so tests that publish their own
        // are undone before the base TearDown restores the originals.
        SavedSettings = CurrentSettings();
    }
    // Connections still in any slot are closed under the lock through the slot's own reset. Only
    // after that are the peers closed and the closer flushed.
    void TearDown() override {
        PublishSettings(*SavedSettings);
        AccessGuard().Reset();
        SetView(nullptr);
        ClientTimeOut = SavedClientTimeOut;
        {
            TTablesGuard guard;
            for (int slot = 0; slot < InSlotTotal; ++slot) {
                if (IsSocket(SocketsIn[slot].Sockets)) {
                    InitInSocket(slot);
                }
            }
            for (int slot = 0; slot < OutSlotTotal; ++slot) {
                if (IsSocket(SocketsOut[slot].Sockets)) {
                    InitOutSocket(slot);
                }
            }
        }
        // Descriptors taken by the recording log sender are in no table, so nothing else would
        // close them.
        for (const int fd : LogFds) {
            ::close(fd);
        }
        Peers.clear(); // the closer drains until the peer goes
        FlushSocketCloser();
        ResetOutputs();
        TRegistrationTest::TearDown();
    }

    // A connection in gateway slot `slot`, pending as the accept thread leaves it. Returns
    // the server's descriptor; the peer's end is Peer(i) in order of creation.
    int Pending(int slot) {
        // The clock is fixed, so ConnectTime and TimeOut are exact values the tests compare with
        // EXPECT_DOUBLE_EQ.
        auto [peer, server] = test_support::ConnectedPair();
        EXPECT_TRUE(peer.Valid() && server.Valid());
        // The server end moves into the slot while the peer stays in Peers, so PeerFd(i) is the
        // i-th connection created by Pending in the test.
        const int fd = server.Release();
        SetNonBlocking(fd, true);
        Peers.push_back(std::move(peer));
        TTablesGuard guard;
        TSocketsIn& gate = SocketsIn[slot];
        SetInSocket(slot, fd);
        gate.Use = true;
        gate.Pending = true;
        gate.ConnectTime = Now();
        gate.TimeOut = Now() + SecondsToDays(60);
        return fd;
    }
    // An identified gateway of kind 11 in `slot`.
    int Gateway(int slot, std::int64_t idd) {
        // Its peer is the Peers entry that this Pending call made. The slot loses Pending and gets
        // the IDD through NoteInIDD.
        const int fd = Pending(slot);
        TTablesGuard guard;
        TSocketsIn& gate = SocketsIn[slot];
        gate.Pending = false;
        gate.IDD = idd;
        NoteInIDD(slot, idd);
        gate.Ver = 11;
        gate.Identified = true;
        return fd;
    }
    // at() throws on a peer index that was never created, instead of reading past the end.
    int PeerFd(std::size_t i) const { return Peers.at(i).Get(); }

    // The listener's part: the hook under the lock, then its later steps without.
    struct TRun {
        bool Handled = false;
        std::vector<std::function<void()>> Later;
    };
    // This is split from Finish so that a test can change the tables between the locked step and
    // the later ones, as the accept thread might.
    TRun Handle(int slot, int fd, const TBytes& frameBytes) {
        const TDecodedFrame frame = DecodeFrame(frameBytes);
        EXPECT_TRUE(frame.Valid);
        TCommandEffects effects;
        // The real listener would watch the connection again. Here each (slot, fd) is only
        // recorded.
        effects.WatchAgain = [this](int s, int f) { WatchedAgain.push_back({s, f}); };
        TRun run;
        {
            TTablesGuard guard;
            run.Handled = Hook(slot, fd, frame, effects);
        }
        run.Later = std::move(effects.Later);
        return run;
    }
    // The steps run in order without the tables lock, as in the listener.
    static void Finish(TRun& run) {
        for (const auto& step : run.Later) {
            step();
        }
    }
    TRun Run(int slot, int fd, const TBytes& frameBytes) {
        TRun run = Handle(slot, fd, frameBytes);
        Finish(run);
        return run;
    }

    // The frame the peer receives, checked to be the reply to `command` addressed back.
    TDecodedFrame ReadReply(int peerFd, std::uint16_t command) {
        TBytes got;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            const TBytes more = test_support::ReadWithDeadline(peerFd, 1, 2s);
            if (more.empty()) {
                break;
            }
            got.insert(got.end(), more.begin(), more.end());
            if (got.size() >= 4 && got[got.size() - 2] == 0x10 && got.back() == 0x03) {
                const TDecodedFrame frame = DecodeFrame(got);
                if (frame.Valid) {
                    EXPECT_EQ(frame.Command, command | 0x8000);
                    EXPECT_EQ(frame.Parameter, 0);
                    // Destination: the sender's address from the request.
                    EXPECT_EQ(TBytes(got.begin() + 2, got.begin() + 6), (TBytes{10, 20, 30, 40}));
                    return frame;
                }
            }
        }
        ADD_FAILURE() << "no reply frame";
        return {};
    }

    // True while the slot still waits for a first block on the same descriptor, which is how a
    // frame left to the listener looks.
    static bool PendingWith(int slot, int fd) {
        TTablesGuard guard;
        const TSocketsIn& gate = SocketsIn[slot];
        return gate.Sockets == fd && gate.Use && gate.Pending;
    }
    // A slot emptied the way a hand-over leaves it: no socket, no use, not pending and no
    // deadline.
    static bool Released(int slot) {
        TTablesGuard guard;
        const TSocketsIn& gate = SocketsIn[slot];
        return gate.Sockets == 0 && !gate.Use && !gate.Pending && gate.TimeOut == 0;
    }

    TMessageView View;
    int SavedClientTimeOut = 0;
    std::shared_ptr<const TSettings> SavedSettings;
    std::vector<TUniqueFd> Peers;
    // The relay recorder takes every hand-over unless a test sets this false. The log sender
    // refuses every request unless LogSenderFree is set.
    bool RelayRunning = true;
    bool LogSenderFree = false;
    std::vector<std::pair<int, int>> ToClientRelay;
    std::vector<std::pair<int, int>> WatchedAgain;
    std::vector<int> LogFds;
    // Declared after the vectors and flags its callbacks use through this. The first callback
    // takes a (client slot, fd) for the client relay, and the second takes a log request's fd.
    // Each returns whether it took it.
    TServiceCommands Hook = MakeServiceCommands(
        [this](int slot, int fd) {
            if (!RelayRunning) {
                return false;
            }
            ToClientRelay.push_back({slot, fd});
            return true;
        },
        [this](int fd) {
            if (!LogSenderFree) {
                return false;
            }
            LogFds.push_back(fd);
            return true;
        });
};

// Each query waits in slot 10 + index and moves to client slot index, since earlier cases keep
// theirs. With two rows, the list is 2 + 2 × 13 bytes. Page(0, 10) gives two 12-byte entries, and
// Page(1, 10) gives one extended entry. The close reply is 2 bytes.
TEST_F(ServiceCommands, QueriesMoveTheConnectionIntoAClientSlotAndReplyThere) {
    PutRows({{.Idd = 0x12345678, .Use = true}, {.Idd = 0x30000002, .Use = false}});
    const struct {
        std::uint16_t Command;
        TBytes Data;
        std::size_t ReplySize;
    } cases[] = {
        {CommandGatewayInfo, NumberField(0x30000002), 6 + GateDescSize},
        {CommandGatewayList, KeyField(HistoricAccessKey), 2 + 2 * GatewayListEntrySize},
        {CommandStatePage, Page(0, 10), 4 + 2 * 12},
        {CommandExtendedPage, Page(1, 10, "name"), 4 + ExtendedEntrySize},
        {CommandCloseGateway, NumberField(12345678), 2},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Command);
        const int slot = 10 + index;
        const int client = index; // the lowest free client slot
        const int fd = Pending(slot);
        const TRun run = Run(slot, fd, RequestFrame(c.Command, c.Data));
        EXPECT_TRUE(run.Handled);
        EXPECT_TRUE(Released(slot));
        {
            TTablesGuard guard;
            const TSocketsOut& out = SocketsOut[client];
            EXPECT_EQ(out.Sockets, fd);
            EXPECT_TRUE(out.Use);
            EXPECT_FALSE(out.Handshake);
            EXPECT_EQ(out.IDD, QueryServedIDD);
            EXPECT_EQ(out.GateSlot, -1);
            EXPECT_EQ(out.ClientIP.Str(), Sender);
            // Every query slot is marked as served by QueryServedIDD and bound to no gateway slot.
            // It keeps the sender's address and the ClientTimeOut deadline.
            EXPECT_DOUBLE_EQ(out.ConnectTime, Now());
            EXPECT_DOUBLE_EQ(out.TimeOut, Now() + SecondsToDays(120));
            EXPECT_TRUE(IndexesConsistent());
        }
        ASSERT_EQ(ToClientRelay.size(), static_cast<std::size_t>(index + 1));
        EXPECT_EQ(ToClientRelay.back(), std::make_pair(client, fd));
        const TDecodedFrame reply = ReadReply(PeerFd(static_cast<std::size_t>(index)), c.Command);
        EXPECT_EQ(reply.Data.size(), c.ReplySize);
        ++index;
    }
    // The close command took its row offline and marked it.
    TTablesGuard guard;
    EXPECT_EQ(RegTable[1].ID.Str(), "D180");
    EXPECT_EQ(+RegTable[1].Use, 0);
}

// A page of the whole list to a requester that reads nothing (no key is needed for it) must
// not hold the listener: the reply waits in the connection's output, and the listener is
// free for the next gateway at once. Once the requester reads, it gets the reply whole.
TEST_F(ServiceCommands, AReplyTheRequesterDoesNotReadWaitsInItsOutput) {
    // The reply is 4 + 20000 × ExtendedEntrySize bytes of data. A page count of 20000 still fits
    // the 16-bit field.
    constexpr int Rows = 20000;
    {
        TTablesGuard guard;
        for (int r = 1; r <= Rows; ++r) {
            RegTable[static_cast<std::size_t>(r)] = TGateDesc{};
            SetRowIDD(r, 0x30000000 + r);
            RegTable[static_cast<std::size_t>(r)].Use = 1;
            RegTable[static_cast<std::size_t>(r)].Row = static_cast<std::uint16_t>(r);
        }
        SetCount(Rows);
    }
    const int fd = Pending(3);
    // A small send buffer: the socket takes far less of the 320 KB reply than it holds.
    const int small = 4096;
    // With a 4096-byte send buffer, most of the reply stays queued, which QueuedFor confirms
    // below.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    const TRun run = Run(3, fd, RequestFrame(CommandExtendedPage, Page(0, Rows)));
    EXPECT_TRUE(run.Handled);
    {
        TTablesGuard guard;
        EXPECT_TRUE(SocketsOut[0].Use) << "the requester was dropped";
        EXPECT_EQ(SocketsOut[0].Sockets, fd);
    }
    ASSERT_EQ(ToClientRelay.size(), 1u);
    EXPECT_EQ(ToClientRelay.back(), std::make_pair(0, fd));
    EXPECT_GT(QueuedFor(fd), 0u) << "the socket took the whole reply: the test shows nothing";

    // The requester reads; the writer's rounds send the rest, up to the frame's end.
    const std::size_t dataSize = 4 + static_cast<std::size_t>(Rows) * ExtendedEntrySize;
    TBytes got;
    const auto end = std::chrono::steady_clock::now() + 30s;
    const auto complete = [&] {
        return got.size() > dataSize && got[got.size() - 2] == 0x10 && got.back() == 0x03;
    };
    // Each round flushes the queued output under the lock and then lets the peer read up to 1 MiB
    // for 20 ms. The loop is capped at 30 s.
    while (!complete() && std::chrono::steady_clock::now() < end) {
        {
            TTablesGuard guard;
            FlushOutputsForTest();
        }
        const TBytes more = test_support::ReadWithDeadline(PeerFd(0), 1 << 20, 20ms);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(complete()) << got.size() << " bytes";
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], 0x10);
    EXPECT_EQ(got[1], 0x02);
    // Starting 0x10 0x02 and with nothing left queued, the reply arrived whole.
    EXPECT_EQ(QueuedFor(fd), 0u);
}

// The gateway in slot 4 is peer 0 and the requester in slot 9 is peer 1. PacketType is set to 7 so
// that its reset shows.
TEST_F(ServiceCommands, CloseCommandClosesTheGatewayAndResetsItsRow) {
    PutRows({{.Idd = 0x12345678, .Use = true}});
    Gateway(4, 0x12345678);
    {
        TTablesGuard guard;
        RegTable[1].PacketType = 7;
    }
    const int fd = Pending(9);
    Run(9, fd, RequestFrame(CommandCloseGateway, NumberField(12345678)));
    const TDecodedFrame reply = ReadReply(PeerFd(1), CommandCloseGateway);
    // {1, 0} is the answer for a gateway that was found and closed.
    EXPECT_EQ(reply.Data, (TBytes{1, 0}));
    EXPECT_TRUE(test_support::WaitForEndOfStream(PeerFd(0), 5s)) << "the gateway stays connected";
    TTablesGuard guard;
    EXPECT_FALSE(SocketsIn[4].Use);
    EXPECT_EQ(RegTable[1].ID.Str(), "D180");
    EXPECT_EQ(+RegTable[1].Use, 0);
    EXPECT_EQ(+RegTable[1].PacketType, ResetPacketType);
}

TEST_F(ServiceCommands, WithoutAClientRelayTheConnectionEndsAfterItsReply) {
    RelayRunning = false;
    const int fd = Pending(3);
    // Four zero bytes: Count 0 and N' 0 on the empty table. After the reply the connection ends,
    // and client slot 0 is freed, since the relay took nothing.
    Run(3, fd, RequestFrame(CommandStatePage, Page(0, 1)));
    const TDecodedFrame reply = ReadReply(PeerFd(0), CommandStatePage);
    EXPECT_EQ(reply.Data, (TBytes{0, 0, 0, 0}));
    EXPECT_TRUE(test_support::WaitForEndOfStream(PeerFd(0), 5s));
    TTablesGuard guard;
    EXPECT_FALSE(SocketsOut[0].Use);
    EXPECT_EQ(SocketsOut[0].Sockets, 0);
}

// With every client slot taken, each command is closed without a reply. The operator sees message
// 10 with ": 3" after an attach and ": 4" after the others.
TEST_F(ServiceCommands, FullClientTableClosesUnansweredWithMessageTen) {
    PutRows({{.Idd = 0x12345678, .Use = true}});
    {
        TTablesGuard guard;
        for (int slot = 0; slot < OutSlotCount; ++slot) {
            SocketsOut[slot].Use = true;
        }
    }
    const std::string message = GetMessage(CurrentSettings()->LngFileName, 10);
    ASSERT_FALSE(message.empty());
    const struct {
        std::uint16_t Command;
        TBytes Data;
        const char* Suffix;
    } cases[] = {
        {CommandAttach, AttachData(0x12345678, 0, "x"), ": 3"},
        {CommandGatewayInfo, NumberField(0x12345678), ": 4"},
        {CommandGatewayList, KeyField(HistoricAccessKey), ": 4"},
        {CommandCloseGateway, NumberField(12345678), ": 4"},
        {CommandStatePage, Page(0, 1), ": 4"},
        {CommandExtendedPage, Page(0, 1), ": 4"},
    };
    std::size_t peer = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Command);
        // Slot 2 was released by the previous case, so it can take the next connection.
        const int fd = Pending(2);
        const TRun run = Run(2, fd, RequestFrame(c.Command, c.Data));
        EXPECT_TRUE(run.Handled);
        EXPECT_TRUE(Released(2));
        EXPECT_EQ(View.Last(), message + c.Suffix);
        const TBytes got = test_support::ReadWithDeadline(PeerFd(peer++), 1, 5s);
        EXPECT_TRUE(got.empty()) << "a reply was sent";
        // Clears the panel so that each case's message is checked on its own.
        View.ShowStatus(PanelMessage, "");
    }
    EXPECT_TRUE(ToClientRelay.empty());
    TTablesGuard guard;
    // With no client slot, the close command does not touch row 1.
    EXPECT_EQ(RegTable[1].ID.Str(), "") << "the close was carried out";
}

TEST_F(ServiceCommands, LogRequestWithAWrongKeyChangesNothing) {
    LogSenderFree = true;
    const int fd = Pending(6);
    // A wrong key and empty data have the same result: handled, with no later step, still pending
    // on the same descriptor, and the log sender is never asked.
    for (const TBytes& key : {KeyField("00000000000000000000000000000000"), TBytes{}}) {
        const TRun run = Run(6, fd, RequestFrame(CommandLogRequest, key));
        EXPECT_TRUE(run.Handled);
        EXPECT_TRUE(run.Later.empty());
        EXPECT_TRUE(PendingWith(6, fd));
    }
    EXPECT_TRUE(LogFds.empty());
}

// The operator's own key: the historic one is a wrong key now. Five of them within a minute
// lock the sender out (told once), and then even the right key is closed unanswered.
TEST_F(ServiceCommands, WrongKeysLockTheSenderOut) {
    TSettings settings = *CurrentSettings();
    settings.AccessKey = "00112233445566778899AABBCCDDEEFF";
    PublishSettings(settings);
    LogSenderFree = true;
    const int fd = Pending(6);
    // Only the fifth wrong key has a later step, the one that tells the operator. Until then the
    // connection stays pending.
    for (int i = 0; i < TWrongKeyLimiter::WrongKeyLimit; ++i) {
        SCOPED_TRACE(i);
        const TRun run = Run(6, fd, RequestFrame(CommandLogRequest, KeyField(HistoricAccessKey)));
        EXPECT_TRUE(run.Handled);
        EXPECT_TRUE(PendingWith(6, fd)) << "a wrong key changes nothing";
        EXPECT_EQ(run.Later.size(), i + 1 == TWrongKeyLimiter::WrongKeyLimit ? 1u : 0u);
    }
    EXPECT_NE(View.Last().find("refused for 300 s after 5 wrong access keys"), std::string::npos)
        << View.Last();
    EXPECT_TRUE(LogFds.empty());

    // Once locked out, even the operator's key closes the connection with no later step, so the
    // notice is not repeated.
    const TRun locked = Run(6, fd, RequestFrame(CommandLogRequest, KeyField(settings.AccessKey)));
    EXPECT_TRUE(locked.Handled);
    EXPECT_TRUE(locked.Later.empty()) << "told once";
    EXPECT_TRUE(LogFds.empty());
    {
        TTablesGuard guard;
        EXPECT_FALSE(SocketsIn[6].Use) << "closed";
    }
    EXPECT_EQ(AccessGuard().Counts().LockedOut, 1u);

    // Another sender with the right key is served.
    const int other = Pending(7);
    {
        TTablesGuard guard;
        // Slot 7 gets a different sender address. The lockout is tied to the sender, so the right
        // key from here reaches the log sender.
        SocketsIn[7].Addr.sin_addr.s_addr = htonl(0x0A000001);
    }
    Run(7, other, RequestFrame(CommandLogRequest, KeyField(settings.AccessKey)));
    EXPECT_EQ(LogFds, std::vector<int>{other});
}

// ServiceAllow: every service frame from outside it closes the connection, unanswered.
TEST_F(ServiceCommands, SendersOutsideServiceAllowAreClosed) {
    TSettings settings = *CurrentSettings();
    settings.ServiceAllow = ParseAccessList("10.0.0.0/8").List;
    PublishSettings(settings);
    const int outside = Pending(3);
    const int inside = Pending(4);
    {
        TTablesGuard guard;
        SocketsIn[3].Addr.sin_addr.s_addr = htonl(0xC0A80001); // 192.168.0.1
        SocketsIn[4].Addr.sin_addr.s_addr = htonl(0x0A000001);
    }
    // A refused sender is closed in the locked step, with nothing left for later and no client
    // slot. It counts once as ServiceRefused.
    const TRun refused = Run(3, outside, RequestFrame(CommandStatePage, Page(0, 5)));
    EXPECT_TRUE(refused.Handled);
    EXPECT_TRUE(refused.Later.empty());
    {
        TTablesGuard guard;
        EXPECT_FALSE(SocketsIn[3].Use);
        EXPECT_EQ(OutSlotOfSocket(outside), -1) << "no client slot took it";
    }
    EXPECT_TRUE(test_support::WaitForEndOfStream(PeerFd(0), 15s));
    EXPECT_EQ(AccessGuard().Counts().ServiceRefused, 1u);

    Run(4, inside, RequestFrame(CommandStatePage, Page(0, 5)));
    EXPECT_TRUE(ReadReply(PeerFd(1), 0x8110).Valid);
}

TEST_F(ServiceCommands, LogRequestTakenByALogSender) {
    LogSenderFree = true;
    const int fd = Pending(6);
    // The accepted descriptor leaves slot 6 without a client slot and is not watched again.
    const TRun run = Run(6, fd, RequestFrame(CommandLogRequest, KeyField(HistoricAccessKey)));
    EXPECT_TRUE(run.Handled);
    EXPECT_EQ(LogFds, std::vector<int>{fd});
    EXPECT_TRUE(Released(6));
    EXPECT_TRUE(WatchedAgain.empty());
    // The descriptor is the sender's now: open, and no table names it.
    TTablesGuard guard;
    EXPECT_EQ(InSlotOfSocket(fd), -1);
    EXPECT_EQ(OutSlotOfSocket(fd), -1);
}

// No free log sender: the connection waits again in its slot, with its deadline.
TEST_F(ServiceCommands, LogRequestWithoutAFreeSenderWaitsAgain) {
    const int fd = Pending(6);
    TDateTime deadline;
    {
        TTablesGuard guard;
        // 17 s differs from Pending's 60 s, so the check shows the slot keeps the deadline it had,
        // not a new one.
        SocketsIn[6].TimeOut = deadline = Now() + SecondsToDays(17);
    }
    const TRun run = Run(6, fd, RequestFrame(CommandLogRequest, KeyField(HistoricAccessKey)));
    EXPECT_TRUE(run.Handled);
    EXPECT_TRUE(PendingWith(6, fd));
    {
        TTablesGuard guard;
        EXPECT_DOUBLE_EQ(SocketsIn[6].TimeOut, deadline);
        EXPECT_TRUE(IndexesConsistent());
    }
    EXPECT_EQ(WatchedAgain, (std::vector<std::pair<int, int>>{{6, fd}}));
    // Nothing is sent back while the request waits for a log sender.
    EXPECT_TRUE(test_support::ReadWithDeadline(PeerFd(0), 1, 200ms).empty());
}

// The slot is free while the log sender is asked; when the accept thread fills it meanwhile,
// the connection waits in another slot.
TEST_F(ServiceCommands, RefusedLogRequestWhoseSlotWasTakenWaitsInAnother) {
    const int fd = Pending(0);
    // After the locked step, slot 0 is already free, and the newcomer takes it before the later
    // steps run.
    TRun run = Handle(0, fd, RequestFrame(CommandLogRequest, KeyField(HistoricAccessKey)));
    ASSERT_TRUE(Released(0));
    const int newcomer = Pending(0);
    Finish(run);
    EXPECT_TRUE(PendingWith(0, newcomer));
    // The refused connection waits in slot 1, the free slot found when it is put back, and is
    // watched there.
    EXPECT_TRUE(PendingWith(1, fd));
    EXPECT_EQ(WatchedAgain, (std::vector<std::pair<int, int>>{{1, fd}}));
}

// SharePort is the setting for the case. Reply is the expected answer byte. Bound says whether the
// client ends up tied to gateway slot 7, and Transparent is slot 7's flag afterwards.
struct TAttachCase {
    const char* What;
    std::uint32_t Number;
    std::string NameUtf8;
    int SharePort;
    std::uint8_t Reply;
    bool Bound;
    bool Transparent;
};

// Each case starts from the same gateway state. TERMINAL sets Transparent even with sharing off.
// Binding needs sharing on and a known gateway. An unknown number or 0 answers 1 and leaves the
// slot as a plain query. Every case is still handed to the client relay.
TEST_F(ServiceCommands, AttachBindsTheClientToItsGateway) {
    constexpr std::int64_t Idd = 0x30000011;
    const int gatewayFd = Gateway(7, Idd);
    const TAttachCase cases[] = {
        {"terminal", Idd, "TERMINAL", 1, 0, true, true},
        {"named client", Idd, "Оператор", 1, 0, true, false},
        {"unknown gateway", 0x30000099, "Оператор", 1, 1, false, false},
        {"number 0", 0, "x", 1, 1, false, false},
        {"sharing off", Idd, "Оператор", 0, 0, false, false},
        {"terminal, sharing off", Idd, "TERMINAL", 0, 0, false, true},
    };
    std::size_t peer = 1;
    int slot = 20;
    for (const TAttachCase& c : cases) {
        SCOPED_TRACE(c.What);
        TSettings settings = *CurrentSettings();
        settings.SharePort = c.SharePort;
        PublishSettings(settings);
        {
            TTablesGuard guard;
            SocketsIn[7].Transparent = false;
            SocketsIn[7].Identified = true;
            SocketsIn[7].ClientSockets[0] = 0;
        }
        const int fd = Pending(slot);
        const TRun run =
            Run(slot, fd,
                RequestFrame(CommandAttach, AttachData(c.Number, 1, Utf8ToCp1251(c.NameUtf8))));
        EXPECT_TRUE(run.Handled);
        EXPECT_TRUE(Released(slot));
        const TDecodedFrame reply = ReadReply(PeerFd(peer++), CommandAttach);
        EXPECT_EQ(reply.Data, TBytes{c.Reply});
        ASSERT_FALSE(ToClientRelay.empty());
        const int client = ToClientRelay.back().first;
        EXPECT_EQ(ToClientRelay.back().second, fd);
        TTablesGuard guard;
        const TSocketsOut& out = SocketsOut[client];
        const TSocketsIn& gate = SocketsIn[7];
        EXPECT_EQ(out.Sockets, fd);
        EXPECT_EQ(out.Channel, 1);
        EXPECT_EQ(out.IDD, c.Reply == 0 ? std::int64_t{c.Number} : QueryServedIDD);
        EXPECT_EQ(out.GateSlot, c.Bound ? 7 : -1);
        EXPECT_EQ(gate.ClientSockets[0], c.Bound ? fd : 0);
        EXPECT_EQ(gate.Transparent, c.Transparent);
        // A bound client takes the gateway's socket and kind. The gateway takes the channel and is
        // no longer Identified.
        if (c.Bound) {
            EXPECT_EQ(out.GateSocket, gatewayFd);
            EXPECT_EQ(out.Ver, 11);
            EXPECT_EQ(gate.Channel, 1);
            EXPECT_FALSE(gate.Identified);
            EXPECT_EQ(out.ClientName.Str(), Utf8ToCp1251(c.NameUtf8));
        }
        EXPECT_TRUE(IndexesConsistent());
        ++slot;
    }
}

// The first client, peer 1, is closed when the second attaches. The gateway's client socket and
// the IDD's first client slot then point at the second.
TEST_F(ServiceCommands, SecondAttachToAGatewayDisplacesTheFirst) {
    constexpr std::int64_t Idd = 0x30000011;
    Gateway(7, Idd);
    const int first = Pending(20);
    Run(20, first, RequestFrame(CommandAttach, AttachData(Idd, 0, "first")));
    ReadReply(PeerFd(1), CommandAttach);
    const int second = Pending(21);
    Run(21, second, RequestFrame(CommandAttach, AttachData(Idd, 0, "second")));
    ReadReply(PeerFd(2), CommandAttach);
    EXPECT_TRUE(test_support::WaitForEndOfStream(PeerFd(1), 5s));
    TTablesGuard guard;
    EXPECT_EQ(SocketsIn[7].ClientSockets[0], second);
    EXPECT_EQ(OutSlotOfSocket(first), -1);
    EXPECT_EQ(FirstOutSlotOfIDD(Idd), OutSlotOfSocket(second));
}

// The answer is two raw bytes with no frame: the gateway's kind and 0, or 0 0 when it is not
// connected. The slot keeps TypeQueryNumber as its IDD and binds to no gateway.
TEST_F(ServiceCommands, TypeQueryAnswersTwoUnframedBytes) {
    Gateway(7, 0x30000011);
    const struct {
        std::uint32_t Asked;
        TBytes Reply;
    } cases[] = {{0x30000011, {11, 0}}, {0x30000099, {0, 0}}};
    std::size_t peer = 1;
    int slot = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Asked);
        TBytes data = NumberField(TypeQueryNumber);
        PutLe32(data, c.Asked);
        const int fd = Pending(slot);
        Run(slot, fd, RequestFrame(CommandAttach, data));
        EXPECT_EQ(test_support::ReadWithDeadline(PeerFd(peer++), 2, 5s), c.Reply);
        TTablesGuard guard;
        const int client = OutSlotOfSocket(fd);
        ASSERT_GE(client, 0);
        EXPECT_EQ(SocketsOut[client].IDD, std::int64_t{TypeQueryNumber});
        EXPECT_EQ(SocketsOut[client].GateSlot, -1);
        ++slot;
    }
}

// Data too short for a command, and words this hook does not know (0x0105 among them, even with a
// valid key), are not taken. The connection stays pending for the listener's own handling.
TEST_F(ServiceCommands, ShortDataAndUnknownCommandsAreLeftToTheListener) {
    const struct {
        std::uint16_t Command;
        TBytes Data;
    } cases[] = {
        {CommandAttach, {1, 2, 3}},
        {CommandGatewayInfo, {1, 2, 3}},
        {CommandCloseGateway, {}},
        {CommandStatePage, {0, 0}},
        {CommandExtendedPage, {0, 0, 1}},
        {0x0999, {1, 2, 3, 4}},
        {0x0105, KeyField(HistoricAccessKey)},
    };
    const int fd = Pending(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Command);
        const TRun run = Run(5, fd, RequestFrame(c.Command, c.Data));
        EXPECT_FALSE(run.Handled);
        EXPECT_TRUE(run.Later.empty());
        EXPECT_TRUE(PendingWith(5, fd));
    }
}

// --- The registration listener with the handlers ---------------------------------------

class ListenerWithCommands : public ServiceCommands {
  protected:
    // This runs the real listener thread. The first callback does nothing, and client hand-overs
    // are recorded under HandLock because the listener thread writes them while the test reads
    // them.
    void StartListener(TLogRequest logs) {
        Listener = std::make_unique<TAcceptRegistrationIn>([](int, int) {},
                                                           MakeServiceCommands(
                                                               [this](int slot, int fd) {
                                                                   std::scoped_lock lock(HandLock);
                                                                   Handed.push_back({slot, fd});
                                                                   return true;
                                                               },
                                                               std::move(logs)));
        Listener->Start();
    }
    // The thread is stopped and joined before the base TearDown closes sockets and resets tables,
    // so it cannot touch them afterwards.
    void TearDown() override {
        if (Listener) {
            Listener->Terminate();
            Listener->WaitFor();
        }
        ServiceCommands::TearDown();
    }
    // Gives the pending connection in the slot to the listener to watch.
    void Hand(int slot, int fd) { Listener->Hand(slot, fd); }

    std::unique_ptr<TAcceptRegistrationIn> Listener;
    std::mutex HandLock;
    std::vector<std::pair<int, int>> Handed;
};

// Refused, the connection is the listener's again: its next first block is read, here a
// close command.
TEST_F(ListenerWithCommands, RefusedLogRequestIsReadAgain) {
    std::atomic<int> asked{0};
    // The log sender refuses and counts each request, so the test can wait until the first has
    // been asked.
    StartListener([&](int) {
        ++asked;
        return false;
    });
    const int fd = Pending(3);
    Hand(3, fd);
    ASSERT_TRUE(test_support::SendAll(
        PeerFd(0), RequestFrame(CommandLogRequest, KeyField(HistoricAccessKey))));
    ASSERT_TRUE(test_support::WaitUntil([&] { return asked.load() == 1; }, 5s));
    ASSERT_TRUE(test_support::SendAll(PeerFd(0), RequestFrame(0xFFFE, {})));
    // The connection ending shows that the listener read the second frame on the same descriptor.
    EXPECT_TRUE(test_support::WaitForEndOfStream(PeerFd(0), 5s));
}

// Accepted, the connection is no longer read by the listener: what the peer sends next is
// still there for the log sender.
TEST_F(ListenerWithCommands, AcceptedLogRequestIsLeftToTheSender) {
    std::atomic<int> taken{-1};
    StartListener([&](int fd) {
        taken = fd;
        return true;
    });
    const int fd = Pending(3);
    Hand(3, fd);
    ASSERT_TRUE(test_support::SendAll(
        PeerFd(0), RequestFrame(CommandLogRequest, KeyField(HistoricAccessKey))));
    ASSERT_TRUE(test_support::WaitUntil([&] { return taken.load() == fd; }, 5s));
    // The descriptor now belongs to the log sender, and LogFds makes TearDown close it.
    LogFds.push_back(fd);
    const TBytes ping = RequestFrame(0xFFFF, {});
    ASSERT_TRUE(test_support::SendAll(PeerFd(0), ping));
    // The listener must not read it: a pass would have by now, and only a sleep shows that.
    std::this_thread::sleep_for(300ms);
    // The ping is still there whole on the server end, so the listener did not read from this
    // descriptor after the hand-over.
    EXPECT_EQ(test_support::ReadWithDeadline(fd, ping.size(), 2s), ping);
    EXPECT_TRUE(Released(3));
}

TEST_F(ListenerWithCommands, QueryIsAnsweredAndHandedToTheClientRelay) {
    StartListener({});
    const int fd = Pending(3);
    Hand(3, fd);
    ASSERT_TRUE(test_support::SendAll(PeerFd(0), RequestFrame(CommandStatePage, Page(0, 5))));
    ReadReply(PeerFd(0), CommandStatePage);
    // The hand-over runs on the listener thread after the reply, so the test waits for it. It
    // should name client slot 0.
    ASSERT_TRUE(test_support::WaitUntil(
        [&] {
            std::scoped_lock lock(HandLock);
            return !Handed.empty();
        },
        5s));
    std::scoped_lock lock(HandLock);
    EXPECT_EQ(Handed.front(), std::make_pair(0, fd));
}

// Every client slot is taken before the listener starts, so the info request cannot be served.
TEST_F(ListenerWithCommands, FullClientTableIsShownToTheOperator) {
    {
        TTablesGuard guard;
        for (int slot = 0; slot < OutSlotCount; ++slot) {
            SocketsOut[slot].Use = true;
        }
    }
    StartListener({});
    const int fd = Pending(3);
    Hand(3, fd);
    ASSERT_TRUE(test_support::SendAll(PeerFd(0), RequestFrame(CommandGatewayInfo, NumberField(1))));
    EXPECT_TRUE(test_support::WaitForEndOfStream(PeerFd(0), 5s));
    // Message 10 with ": 4" is what the operator sees for a command other than attach, as in the
    // in-process test.
    const std::string expected = GetMessage(CurrentSettings()->LngFileName, 10) + ": 4";
    EXPECT_TRUE(test_support::WaitUntil([&] { return View.Last() == expected; }, 5s))
        << View.Last();
}

} // namespace
} // namespace vexa
