// Gateways meeting the real server on its gateway port: every kind of identification gets
// exactly its answer and is registered under the right number and type code; first blocks
// that identify nothing are closed without an answer; a second connection of a gateway
// closes the first; a gateway that never speaks is freed after its 60-second deadline.
#include "tests/support/routing_fixture.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

// The reply a gateway must draw from its identification, and so how many bytes the test reads:
// nothing, an 18-byte time packet, a 20-byte text answer or a 24-byte clock command.
enum class TAnswer { None, Time, Kind21, Clock };

// One identification block with the number and type code it must be registered under and the
// answer it must draw; AnswerNumber and AnswerCommand matter only for time answers, and only kind
// 18 sets the command to 0x00.
struct TKindCase {
    const char* Name;
    TBytes Identification;
    std::uint32_t Idd;
    int Type;
    TAnswer Answer;
    std::uint32_t AnswerNumber = 0; // time answers
    std::uint8_t AnswerCommand = 0x20;
};

// Builds a '$' identification whose text is 19 characters for kind 13, 18 for kinds 14 and above
// and 15 for the rest; the time bit is set either through TimeBit (kind 12) or through a mode byte
// of 0x30 (kinds 15 and 19).
TBytes Dollar(int kind, std::uint32_t idd, std::uint8_t modeByte = 0x20, bool timeBit = false) {
    TDollarIdent ident;
    ident.Kind = kind;
    ident.Idd = idd;
    ident.ModeByte = modeByte;
    ident.TimeBit = timeBit;
    ident.Text = kind == 13   ? "8970101123456789012"
                 : kind >= 14 ? "897010112345678901"
                              : "250011234567890";
    return BuildDollarIdent(ident);
}

// Worked numbers from these cases: kind 15 with number 0x10000115 expects a time answer carrying
// 10000115, its hex digits read as decimal; kind 21 text "1A2B" registers as 0x31A2B; the kind 31
// IMEI "356938035643809" registers as 0x35643809, its last eight digits read as hex.
std::vector<TKindCase> KindCases() {
    return {
        {"kind 1 (21 bytes)", PlainIdentOf(1, 0x10000001), 0x10000001, 1, TAnswer::None},
        {"kind 2 (37 bytes)", PlainIdentOf(2, 0x10000002), 0x10000002, 2, TAnswer::None},
        {"kind 3 (53 bytes)", PlainIdentOf(3, 0x10000003), 0x10000003, 3, TAnswer::None},
        {"kind 4 (55 bytes)", PlainIdentOf(4, 0x10000004), 0x10000004, 4, TAnswer::None},
        {"kind 11", Dollar(11, 0x10000011), 0x10000011, 11, TAnswer::None},
        {"kind 12 without the time bit", Dollar(12, 0x10000012, 0, false), 0x10000012, 12,
         TAnswer::None},
        {"kind 12 with the time bit", Dollar(12, 0x10000112, 0, true), 0x10000112, 12,
         TAnswer::Time, 0x10000112},
        {"kind 13 (raw number)", Dollar(13, 0x1000AB13), 0x1000AB13, 13, TAnswer::None},
        {"kind 14", Dollar(14, 0x1000AB14), 0x1000AB14, 14, TAnswer::Time, 0x1000AB14},
        {"kind 15 without the time bit", Dollar(15, 0x10000015, 0x20), 0x10000015, 15,
         TAnswer::None},
        // Kinds 15 and 18 are answered with the decimal reading, the others raw.
        {"kind 15 with the time bit", Dollar(15, 0x10000115, 0x30), 0x10000115, 15, TAnswer::Time,
         10000115},
        {"kind 16", Dollar(16, 0x1000AB16), 0x1000AB16, 16, TAnswer::Time, 0x1000AB16},
        {"kind 17", Dollar(17, 0x10000017), 0x10000017, 17, TAnswer::Time, 0x10000017},
        {"kind 18", Dollar(18, 0x10000018), 0x10000018, 18, TAnswer::Time, 10000018, 0x00},
        {"kind 19 without the time bit", Dollar(19, 0x1000AB19, 0x20), 0x1000AB19, 19,
         TAnswer::None},
        {"kind 19 with the time bit", Dollar(19, 0x1000AC19, 0x30), 0x1000AC19, 19, TAnswer::Time,
         0x1000AC19},
        {"kind 21", BuildKind21Ident("1A2B"), 0x31A2B, 21, TAnswer::Kind21},
        {"kind 31", BuildKind31Ident("356938035643809"), 0x35643809, 31, TAnswer::Clock},
    };
}

class RoutingIdentification : public TRoutingTest {};

// Each case opens its own gateway connection, and every case uses a different number, so earlier
// registrations do not collide with later ones.
TEST_F(RoutingIdentification, EachKindGetsExactlyItsAnswerAndIsRegistered) {
    for (const TKindCase& c : KindCases()) {
        SCOPED_TRACE(c.Name);
        TFakeGateway gateway(GatePort(), c.Identification);
        ASSERT_TRUE(gateway.Valid());
        switch (c.Answer) {
        case TAnswer::None:
            break;
        case TAnswer::Time:
            EXPECT_TRUE(IsTimePacket(gateway.Read(18, 5s), c.AnswerNumber, c.AnswerCommand));
            break;
        case TAnswer::Kind21: {
            TBytes expected = BytesOf("serverrm");
            // The expected answer is "serverrm" padded with zero bytes to exactly 20.
            expected.resize(20, 0);
            const TBytes answer = gateway.Read(20, 5s);
            EXPECT_EQ(answer, expected) << HexDump(answer);
            break;
        }
        case TAnswer::Clock: {
            const TBytes answer = gateway.Read(24, 5s);
            const auto time = ParseClockCommand(answer);
            ASSERT_TRUE(time) << HexDump(answer);
            const auto age = SecondsBeforeNow(*time);
            ASSERT_TRUE(age);
            // The clock must be no more than 5 seconds ahead of the test's clock and less than 120
            // seconds behind it.
            EXPECT_TRUE(*age > -5 && *age < 120) << HexDump(answer);
            break;
        }
        }
        // Nothing more, and nothing at all for the kinds that expect no answer.
        const TBytes extra = gateway.ReadFor(1s);
        EXPECT_TRUE(extra.empty()) << HexDump(extra);

        // Registered under the number and type code the message carries.
        EXPECT_EQ(WaitUntilRegistered(ClientPort(), c.Idd), c.Type);
        // Binding a client proves the registration can be used, not just listed.
        TFakeClient client = BindWhenRegistered(ClientPort(), c.Idd);
        EXPECT_TRUE(client.Valid());
    }
}

// Most blocks here are valid identifications with one field changed, so each case fails for one
// reason only.
TEST_F(RoutingIdentification, FirstBlocksThatIdentifyNothingAreClosedWithoutAnswer) {
    TPlainIdent controlByte;
    controlByte.Number = 0x10000001;
    controlByte.Byte15 = 1;
    TDollarIdent byte5;
    byte5.Kind = 13;
    byte5.Idd = 0x10000013;
    byte5.Byte5 = 1;
    TBytes wrongCrc = Dollar(13, 0x10000013);
    // Flipping the lowest bit of the last byte leaves everything but the checksum intact.
    wrongCrc.back() ^= 0x01;
    TBytes hundred = Dollar(13, 0x10000013);
    // Exactly 100 bytes is refused, while the 150-byte block in the next test is accepted.
    hundred.resize(100, 'x');
    TBytes noTerminator = BuildKind21Ident("ABCDEF0123456");
    // Overwriting byte 19 with 'A' gives the case named below, a kind 21 text without its 0 byte.
    noTerminator[19] = 'A';
    TBytes randomBlock;
    for (int i = 0; i < 33; ++i) {
        // A fixed sequence starting 11, 48, 85, so the run repeats exactly and its first byte is
        // not '$'.
        randomBlock.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    }

    const struct {
        const char* Name;
        TBytes Block;
    } cases[] = {
        {"kind 1 with number 0", PlainIdentOf(1, 0)},
        {"kind 1 with number above 99999999", PlainIdentOf(1, 0x9A000000)},
        {"kind 1 with byte 15 not 0", BuildPlainIdent(controlByte)},
        {"'$' with raw number 0", Dollar(13, 0)},
        {"'$' with byte 5 = 1 and a right checksum", BuildDollarIdent(byte5)},
        {"'$' with a wrong checksum", wrongCrc},
        {"an identifiable packet in a block of exactly 100 bytes", hundred},
        {"kind 21 text without its 0 byte", noTerminator},
        {"kind 21 text that is not hexadecimal", BuildKind21Ident("12XZ")},
        {"kind 31 IMEI that is not hexadecimal", BuildKind31Ident("3569380ZZZZZZZZ")},
        {"33 bytes of no kind", randomBlock},
        {"one byte", TBytes{0x24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeGateway gateway(GatePort(), c.Block);
        ASSERT_TRUE(gateway.Valid());
        // The server must close the connection within 10 seconds and send nothing first.
        EXPECT_TRUE(ClosedWithoutAnswer(gateway, 10s));
    }
}

TEST_F(RoutingIdentification, LongFirstBlockIsDecodedFromItsFirst99Bytes) {
    TBytes block = Dollar(13, 0x10001513);
    // Padding after a valid kind 13 block; only the first 99 bytes are decoded, so the filler does
    // not stop registration.
    block.resize(150, 'x');
    TFakeGateway gateway(GatePort(), block);
    ASSERT_TRUE(gateway.Valid());
    EXPECT_EQ(WaitUntilRegistered(ClientPort(), 0x10001513), 13);
    const TBytes extra = gateway.ReadFor(500ms);
    EXPECT_TRUE(extra.empty()) << HexDump(extra);
}

TEST_F(RoutingIdentification, SecondConnectionOfAGatewayClosesTheFirst) {
    constexpr std::uint32_t Idd = 0x12345678;
    const TBytes ident = Dollar(11, Idd);
    TFakeGateway older(GatePort(), ident);
    ASSERT_TRUE(older.Valid());
    TFakeClient olderClient = BindWhenRegistered(ClientPort(), Idd);
    ASSERT_TRUE(olderClient.Valid());

    // The same identification again, on a new connection.
    TFakeGateway newer(GatePort(), ident);
    ASSERT_TRUE(newer.Valid());
    EXPECT_TRUE(ClosedWithoutAnswer(older, 10s));
    // The older connection's client goes with it (type 11 sends no offline notice).
    EXPECT_TRUE(ClosedWithoutAnswer(olderClient, 10s));

    // A fresh client must bind to the newer connection.
    TFakeClient client = BindWhenRegistered(ClientPort(), Idd);
    ASSERT_TRUE(client.Valid());
    // The bytes 0x24 and 0x26 inside the data must reach the client unchanged.
    const TBytes data = {1, 2, 3, 0x24, 0x26};
    ASSERT_TRUE(newer.SendData(11, Idd, data));
    EXPECT_EQ(client.Read(data.size(), 5s), data);
}

// The only test here that waits for a real timeout: about 65 seconds.
TEST_F(RoutingIdentification, SilentGatewayIsFreedAfterSixtySeconds) {
    // Taken before connecting, so the measured wait covers the whole life of the connection.
    const auto start = Clock::now();
    // An empty first block: the gateway connects and never sends anything.
    TFakeGateway silent(GatePort(), {});
    ASSERT_TRUE(silent.Valid());
    const TCloseResult result = silent.ReadUntilClosed(90s);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    EXPECT_TRUE(result.Closed) << "still open after " << waited.count() << " s";
    EXPECT_TRUE(result.Bytes.empty()) << HexDump(result.Bytes);
    // Allows 5 seconds of slack below the 60-second deadline; the 90-second read bound leaves 30
    // above it.
    EXPECT_GE(waited.count(), 55) << "freed before its 60-second deadline";
}

} // namespace
} // namespace vexa
