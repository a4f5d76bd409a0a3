// Answers to identifications by kind (byte-exact where the bytes are fixed), and the two
// senders over real sockets: the answer on a gateway's stream and the UDP acknowledgement,
// each written to the data log only for the logged gateway.
#include "common/crc16.h"
#include "platform/file_util.h"
#include "platform/socket.h"
#include "server/registration/gateway_answers.h"
#include "server/tables/tables.h"
#include "tests/support/bytes.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_folder.h"
#include "tests/unit/registration/registration_fixture.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::Be16;
using test_support::Be32;
using test_support::BytesOf;
using test_support::TBytes;
using test_support::TUniqueFd;

// One fixed time for every answer, so the time fields in the expected bytes never change between
// runs.
const TDateTime AnswerTime = EncodeDateTime({2024, 3, 5, 7, 8, 9, 123});

// The default number 0x12345678 is the "raw" number that the time-answer cases expect back.
TGateIdent IdentOf(int kind, std::int64_t number = 0x12345678) {
    TGateIdent ident;
    ident.Kind = static_cast<std::uint8_t>(kind);
    ident.Number = number;
    return ident;
}

// A 34-byte first block with only bytes 8 and 10 set. Those are the two bytes the time-answer
// rules read.
TBytes BlockWith(std::uint8_t byte8, std::uint8_t byte10) {
    TBytes block(34, 0);
    block[8] = byte8;
    block[10] = byte10;
    return block;
}

// Kinds 14, 16 and 17 are always answered with the raw number and command 0x20. Kind 18 uses the
// decimal value 12345678 and command 0x00. Kind 12 needs bit 0x10 in byte 8, and 0xEF/0xFF gives
// nothing because bit 0x10 of byte 10 does not count for it. Kind 15 takes either byte, and kind
// 19 is answered with byte 10 alone. Kinds 0, 1, 11 and 13 are never answered.
TEST(GatewayAnswer, TimeAnswerByKindAndRequestBits) {
    const std::uint32_t raw = 0x12345678;
    const std::uint32_t decimal = 12345678;
    const struct {
        int Kind;
        std::uint8_t Byte8;
        std::uint8_t Byte10;
        bool Answered;
        std::uint32_t Number;
        std::uint8_t Command;
    } cases[] = {
        {14, 0x00, 0x00, true, raw, 0x20},     {16, 0x00, 0x00, true, raw, 0x20},
        {17, 0x00, 0x00, true, raw, 0x20},     {18, 0x00, 0x00, true, decimal, 0x00},
        {12, 0x10, 0x00, true, raw, 0x20},     {12, 0xEF, 0xFF, false, 0, 0},
        {15, 0x00, 0x10, true, decimal, 0x20}, {15, 0x10, 0x00, true, decimal, 0x20},
        {15, 0x00, 0x00, false, 0, 0},         {19, 0x00, 0x10, true, raw, 0x20},
        {19, 0x00, 0x00, false, 0, 0},         {11, 0x10, 0x10, false, 0, 0},
        {13, 0x10, 0x10, false, 0, 0},         {1, 0x10, 0x10, false, 0, 0},
        {0, 0x10, 0x10, false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto answer =
            BuildGatewayAnswer(IdentOf(c.Kind), BlockWith(c.Byte8, c.Byte10), AnswerTime);
        if (!c.Answered) {
            EXPECT_TRUE(answer.empty()) << c.Kind;
            continue;
        }
        ASSERT_EQ(answer.size(), 18u) << c.Kind;
        EXPECT_EQ(answer[0], 0x26);
        EXPECT_EQ(Be32(answer, 1), c.Number) << c.Kind;
        EXPECT_EQ(answer[5], c.Command) << c.Kind;
        // The last two bytes hold the CRC16 of the first 16 bytes, in big-endian order.
        EXPECT_EQ(CRC16(std::span(answer).first(16)), Be16(answer, 16)) << c.Kind;
    }
}

// Pins every byte for one raw-number kind and one decimal-number kind, so any change to the layout
// or the CRC shows here.
TEST(GatewayAnswer, TimeAnswersAreByteExact) {
    EXPECT_EQ(BuildGatewayAnswer(IdentOf(14), {}, AnswerTime),
              (TBytes{0x26, 0x12, 0x34, 0x56, 0x78, 0x20, 0x00, 0x08, 0x07, 0xE8, 0x03, 0x05, 0x07,
                      0x08, 0x23, 0xA3, 0x73, 0xA2}));
    EXPECT_EQ(BuildGatewayAnswer(IdentOf(18), {}, AnswerTime),
              (TBytes{0x26, 0x00, 0xBC, 0x61, 0x4E, 0x00, 0x00, 0x08, 0x07, 0xE8, 0x03, 0x05, 0x07,
                      0x08, 0x23, 0xA3, 0xC5, 0x84}));
}

// A block too short to hold byte 8 or byte 10 is read as if that byte were 0, not refused.
TEST(GatewayAnswer, ShortBlocksCountMissingBytesAsZero) {
    // Eight bytes end before byte 8, so the request bit is absent and kind 12 gets no answer.
    EXPECT_TRUE(BuildGatewayAnswer(IdentOf(12), TBytes(8, 0xFF), AnswerTime).empty());
    EXPECT_TRUE(BuildGatewayAnswer(IdentOf(15), TBytes(10, 0), AnswerTime).empty());
    // Nine bytes reach byte 8, and its 0x10 is enough for kind 12.
    EXPECT_EQ(BuildGatewayAnswer(IdentOf(12), TBytes(9, 0x10), AnswerTime).size(), 18u);
}

// Kind 21 gets the fixed text "serverrm" padded with zeros to 20 bytes, whatever its number or
// block.
TEST(GatewayAnswer, FixedAndTextAnswers) {
    TBytes serverrm = BytesOf("serverrm");
    serverrm.resize(20, 0);
    EXPECT_EQ(BuildGatewayAnswer(IdentOf(21, 0x31A2B), TBytes(20, 0), AnswerTime), serverrm);

    // Kind 31 gets the answer time as YYYYMMDDhhmmss followed by ",MOD=DAT,\r", whatever its
    // number.
    EXPECT_EQ(BuildGatewayAnswer(IdentOf(31, 0x35643809), {}, AnswerTime),
              BytesOf("20240305070809,MOD=DAT,\r"));
    // 58.999 seconds is written as 58: milliseconds are dropped, not rounded.
    EXPECT_EQ(BuildGatewayAnswer(IdentOf(31), {}, EncodeDateTime({2023, 12, 31, 23, 59, 58, 999})),
              BytesOf("20231231235958,MOD=DAT,\r"));
}

// Even a block full of 0xFF, with every request bit set, gets no answer for plain kinds 1 to 4.
TEST(GatewayAnswer, PlainKindsGetNothing) {
    for (const int kind : {1, 2, 3, 4}) {
        EXPECT_TRUE(BuildGatewayAnswer(IdentOf(kind), TBytes(55, 0xFF), AnswerTime).empty())
            << kind;
    }
}

// The senders: a temporary installation folder for the data log, and the gateway shown as
// "12345678" as the logged one.
class GatewayAnswerSendTest : public test::TRegistrationTest {
  protected:
    // Points the paths at the temporary folder so the data log lands there. It then turns the data
    // log on for gateway 12345678 only.
    void SetUp() override {
        TRegistrationTest::SetUp();
        SetPaths(TPaths(Folder.Path()));
        TSettings settings = *CurrentSettings();
        settings.RecordLogEnabled = true;
        settings.RecordLogGate = 12345678;
        PublishSettings(settings);
    }
    // Gives no value when the log file does not exist, which is how the tests show that a gateway
    // was not logged.
    std::optional<std::string> LogOf(const char* number) const {
        return ReadTextFile(Folder.Path() / (std::string("gate-") + number + "_05.03.2024.log"));
    }

    test_support::TTempFolder Folder;
};

TEST_F(GatewayAnswerSendTest, AnswerGoesToTheSlotSocketAndIntoTheLog) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const TUniqueFd local(fds[0]);
    const TUniqueFd peer(fds[1]);
    {
        TTablesGuard guard;
        // The slot must hold the socket and be in use before AnswerGateway can write to it.
        SetInSocket(4, local.Get());
        SocketsIn[4].Use = true;
        AnswerGateway(4, TBytes(32, 0), IdentOf(14));
    }
    const TBytes expected{0x26, 0x12, 0x34, 0x56, 0x78, 0x20, 0x00, 0x08, 0x07,
                          0xE8, 0x03, 0x05, 0x07, 0x08, 0x23, 0xA3, 0x73, 0xA2};
    EXPECT_EQ(test_support::ReadWithDeadline(peer.Get(), 18, 2s), expected);
    // Each log line is "G<-Vexa;", the time in brackets, then each byte as two hex digits followed
    // by a blank, ending with CRLF.
    EXPECT_EQ(LogOf("12345678"), "G<-Vexa;[07:08:09]; 26 12 34 56 78 20 00 08 07 E8 03 05 07 "
                                 "08 23 A3 73 A2 \r\n");

    // Another gateway is answered but not logged; a kind without answer sends nothing.
    {
        TTablesGuard guard;
        // The block's contents do not matter for kind 21; the answer is always the padded
        // "serverrm".
        AnswerGateway(4, BytesOf("20 bytes of anything"), IdentOf(21, 0x31A2B));
        // Kind 1 sends nothing, and the 50 ms wait below proves that no extra bytes follow the 20.
        AnswerGateway(4, TBytes(21, 0xFF), IdentOf(1));
    }
    TBytes serverrm = BytesOf("serverrm");
    serverrm.resize(20, 0);
    EXPECT_EQ(test_support::ReadWithDeadline(peer.Get(), 20, 2s), serverrm);
    EXPECT_FALSE(test_support::WaitReadable(peer.Get(), 50ms));
    // Gateway 0x31A2B is not the logged gateway, so no log file is created for it.
    EXPECT_FALSE(LogOf("00031A2B").has_value());
    {
        TTablesGuard guard;
        // The slot is cleared before local closes its descriptor, so the table keeps no handle to
        // a closed socket.
        SetInSocket(4, 0);
    }
}

// This test has no expectations: it passes only if every call returns without a signal or a crash.
TEST_F(GatewayAnswerSendTest, AnswerToAGoneOrMissingSocketIsDropped) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const TUniqueFd local(fds[0]);
    ::close(fds[1]); // the gateway already left: no SIGPIPE, no error escapes
    TTablesGuard guard;
    SetInSocket(2, local.Get());
    AnswerGateway(2, {}, IdentOf(16, 0x11111111));
    AnswerGateway(5, {}, IdentOf(16, 0x11111111)); // a slot without a socket
    // Slots -1 and InSlotTotal lie outside the table and must be ignored.
    AnswerGateway(-1, {}, IdentOf(16));
    AnswerGateway(InSlotTotal, {}, IdentOf(16));
    SetInSocket(2, 0);
}

// The receiver binds to port 0 to get a free port, and that port is then copied into the
// destination.
TEST_F(GatewayAnswerSendTest, UdpAckReachesTheSenderAndTheLog) {
    const TUniqueFd receiver(::socket(AF_INET, SOCK_DGRAM, 0));
    const TUniqueFd shared(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(receiver.Valid() && shared.Valid());
    sockaddr_in to{};
    ASSERT_TRUE(ParseAddress("127.0.0.1", 0, to));
    ASSERT_EQ(::bind(receiver.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    to.sin_port = htons(static_cast<std::uint16_t>(LocalPort(receiver.Get())));

    // The UDP socket is still unset at this point, so SendUdpAck must send nothing and log
    // nothing.
    SendUdpAck(0x12345678, to); // no UDP socket yet: nothing is sent or logged
    EXPECT_FALSE(LogOf("12345678").has_value());

    SetSockUDP(shared.Get());
    SendUdpAck(0x12345678, to);
    ASSERT_TRUE(test_support::WaitReadable(receiver.Get(), 2s));
    std::uint8_t buffer[64];
    const ssize_t n = ::recv(receiver.Get(), buffer, sizeof buffer, 0);
    // Bytes 1 to 4 carry the decimal value 12345678, the same as in the kind 18 time answer. The
    // whole acknowledgement is 10 bytes.
    EXPECT_EQ(TBytes(buffer, buffer + std::max<ssize_t>(n, 0)),
              (TBytes{0x26, 0x00, 0xBC, 0x61, 0x4E, 0x22, 0x00, 0x00, 0x9C, 0x01}));
    // The ack is logged under "12345678", the logged gateway, in the same line format as stream
    // answers.
    EXPECT_EQ(LogOf("12345678"), "G<-Vexa;[07:08:09]; 26 00 BC 61 4E 22 00 00 9C 01 \r\n");
    // Cleared so that later tests do not send through a socket this test closes.
    SetSockUDP(0);
}

} // namespace
} // namespace vexa
