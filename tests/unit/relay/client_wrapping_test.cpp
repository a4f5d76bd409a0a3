// Client-side codecs: the framing put around client bytes for each type code (byte-exact,
// CRCs computed independently), the first-message readers and the pass-through tests.
#include "platform/codepage.h"
#include "server/relay/client_wrapping.h"
#include "server/relay/gateway_splitter.h"
#include "tests/support/bytes.h"
#include "tests/unit/relay/split_items.h"

#include <gtest/gtest.h>
#include <string>

namespace vexa {
namespace {

using test::Joined;
using namespace test_support;

// Table-driven tests compare WrapClientBlock's output for each type code with hand-built bytes.
// They round-trip the wrapped blocks through SplitGatewayBlock and check how large blocks are
// split into several packets or frames. DecodeBindingMessage and DecodeFramedBind are fed both
// valid and malformed first messages. IsOwnFramedPacket and IsCommitConfig are checked against
// near-miss inputs. Each case streams its name or bytes into the failure message so a failing row
// can be identified.
TEST(ClientWrapping, ByteExactByType) {
    // These bytes contain 0xC0, 0xC1 and 0xC3, which type 21 escapes as C3 E0, C3 E1 and C3 E3;
    // the fixed-port and unknown types pass them unchanged.
    const TBytes escapes = TBytes{0x01, 0xC0, 0x02, 0xC1, 0xC3};
    // Traced from the expected bytes: stuffing types turn FD into FD ED and FE into FD EE. Packet
    // types emit 26, a four-byte big-endian number (12345678 is 00 BC 61 4E), a channel byte, a
    // 16-bit length, the data and two CRC bytes, which is 10 bytes plus the data. Type 21 emits
    // C0, a 0 byte, the 16-bit n, the 16-bit T, the escaped data and C1, where T is the whole
    // frame length, 7 plus the escaped bytes.
    const struct {
        const char* Name;
        int Ver;
        std::uint32_t Number;
        std::uint8_t Channel;
        bool Option;
        TBytes Data;
        TBytes Expected;
    } cases[] = {
        {"stuffing", 1, 0, 0, false, TBytes{0x01, 0xFD, 0x02, 0xFE, 0x03},
         TBytes{0x01, 0xFD, 0xED, 0x02, 0xFD, 0xEE, 0x03}},
        {"stuffing 10", 10, 0, 0, false, TBytes{0xFE, 0xFE}, TBytes{0xFD, 0xEE, 0xFD, 0xEE}},
        {"packet channel 0", 11, 12345678, 0, false, BytesOf("ABC"),
         TBytes{0x26, 0x00, 0xBC, 0x61, 0x4E, 0x01, 0x00, 0x03, 'A', 'B', 'C', 0x67, 0xC9}},
        {"packet channel 5", 17, 12345678, 5, false, BytesOf("ABC"),
         TBytes{0x26, 0x00, 0xBC, 0x61, 0x4E, 0x02, 0x00, 0x03, 'A', 'B', 'C', 0xA9, 0x29}},
        {"packet raw number, stuffing bytes untouched", 13, 0x12345678, 1, false,
         TBytes{0xFD, 0xFE},
         TBytes{0x26, 0x12, 0x34, 0x56, 0x78, 0x02, 0x00, 0x02, 0xFD, 0xFE, 0xD4, 0x59}},
        {"delimited with escapes", 21, 0, 0, false, escapes,
         TBytes{0xC0, 0x00, 0x00, 0x05, 0x00, 0x0F, 0x01, 0xC3, 0xE0, 0x02, 0xC3, 0xE1, 0xC3, 0xE3,
                0xC1}},
        {"delimited plain", 21, 0, 0, false, BytesOf("ab"),
         TBytes{0xC0, 0x00, 0x00, 0x02, 0x00, 0x09, 'a', 'b', 0xC1}},
        {"line frame", 31, 0, 0, false, BytesOf("hi"),
         TBytes{0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01, 0x00, 0x02, 'h', 'i', 0x0D, 0x0A}},
        {"line frame with option", 31, 0, 0, true, BytesOf("hi"), BytesOf("hi")},
        {"fixed port 91", 91, 5, 1, false, escapes, escapes},
        {"fixed port 92", 92, 5, 1, true, escapes, escapes},
        {"COM fixed port", 81, 5, 1, false, escapes, escapes},
        {"unknown type", 0, 5, 1, false, TBytes{0xFE, 0xFD}, TBytes{0xFE, 0xFD}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WrapClientBlock(c.Ver, c.Number, c.Channel, c.Option, c.Data), c.Expected)
            << c.Name;
    }
}

// What the relay wraps, the gateway-side decoder of the same type code gives back.
TEST(ClientWrapping, RoundTripThroughTheSplitter) {
    // Because 7 and 256 share no factor, i*7 cut to a byte runs through all 256 values, so every
    // escape and stuffing byte appears in the data.
    TBytes data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    for (const int ver : {1, 2, 3, 4, 21, 31}) {
        const TBytes wrapped = WrapClientBlock(ver, 0, 0, false, data);
        EXPECT_EQ(Joined(SplitGatewayBlock(TSplitInput{ver, 0, false, false}, wrapped)), data)
            << ver;
    }
    // The packet type is not split here; it is checked by IsOwnFramedPacket, because 12345678 is
    // the decimal reading of 0x12345678.
    EXPECT_TRUE(IsOwnFramedPacket(WrapClientBlock(11, 12345678, 0, false, data), 0x12345678, 11));
}

TEST(ClientWrapping, DataBeyondSixteenBitsIsWrappedInSeveralPackets) {
    const TBytes data(70000, 0x41);
    const TBytes packets = WrapClientBlock(11, 1, 0, false, data);
    // 70000 bytes become packets of 65535 and 4465 data bytes with 10 bytes of overhead each, so
    // the output is 20 bytes longer and the second packet starts at 65535 + 10 = 65545.
    ASSERT_EQ(packets.size(), data.size() + 20);
    EXPECT_TRUE(IsOwnFramedPacket(packets, 1, 11));
    EXPECT_TRUE(IsOwnFramedPacket(std::span(packets).subspan(65545), 1, 11));
    // Byte 6 of the second packet is the high byte of its length: 4465 >> 8 = 17.
    EXPECT_EQ(packets[65545 + 6], (70000 - 65535) >> 8);

    // Type 21: n and T both stay within 16 bits even when every byte needs an escape.
    const TBytes escaped(40000, 0xC0);
    // 40000 bytes of 0xC0 escape to 80000 bytes, which is more than a 16-bit T can hold, so the
    // data must go into several frames.
    const TBytes frames = WrapClientBlock(21, 0, 0, false, escaped);
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(frames[4], 0xFF); // first frame T is 65535 or 65534
    EXPECT_EQ(Joined(SplitGatewayBlock(TSplitInput{21, 0, false, false}, frames)), escaped);

    const TBytes lines = WrapClientBlock(31, 0, 0, false, data);
    // Type 31 also splits 70000 bytes into two frames, each with an 8-byte header and a CR LF
    // ending, which adds 20 bytes.
    EXPECT_EQ(lines.size(), data.size() + 20);
    EXPECT_EQ(Joined(SplitGatewayBlock(TSplitInput{31, 0, false, false}, lines)), data);
}

TEST(ClientWrapping, EmptyDataStillMakesOnePacket) {
    EXPECT_EQ(WrapClientBlock(21, 0, 0, false, {}),
              (TBytes{0xC0, 0x00, 0x00, 0x00, 0x00, 0x07, 0xC1}));
    EXPECT_EQ(WrapClientBlock(11, 0, 0, false, {}).size(), 10u);
    // The stuffing type adds nothing of its own, so empty data gives empty output, while the
    // framed types still emit a whole empty frame.
    EXPECT_TRUE(WrapClientBlock(3, 0, 0, false, {}).empty());
}

// Lays out a binding message: the number at bytes 0–3 and the second value at bytes 4–7, both
// little-endian, then a 16-bit value at bytes 8–9, and up to 30 name bytes from byte 10. The
// remaining bytes stay 0, so any shorter name is 0-terminated.
TBytes BindingMessage(std::uint32_t number, std::uint32_t second, const TBytes& name) {
    TBytes message(BindingMessageSize, 0);
    for (int i = 0; i < 4; ++i) {
        message[i] = static_cast<std::uint8_t>(number >> (8 * i));
        message[4 + i] = static_cast<std::uint8_t>(second >> (8 * i));
    }
    message[8] = 0x34; // the unused 16-bit value
    message[9] = 0x12;
    std::copy(name.begin(), name.begin() + std::min<std::size_t>(name.size(), 30),
              message.begin() + 10);
    return message;
}

TEST(ClientBinding, UnframedMessage) {
    const std::string name = Utf8ToCp1251("Клиент");
    // The name is converted to single bytes (six bytes for six letters), and the decoder is
    // expected to return those bytes unchanged.
    ASSERT_EQ(name, "\xCA\xEB\xE8\xE5\xED\xF2");
    const TBytes message = BindingMessage(0x12345678, 0x0100007F, BytesOf(name));
    const TBindingRequest request = DecodeBindingMessage(message);
    EXPECT_EQ(request.Number, 0x12345678u);
    // The second value is reported as QueryNumber only when the number is TypeQueryNumber;
    // otherwise QueryNumber stays 0.
    EXPECT_EQ(request.QueryNumber, 0u);
    EXPECT_EQ(request.Channel, 0);
    EXPECT_EQ(request.Name, name);
    EXPECT_EQ(Cp1251ToUtf8(request.Name), "Клиент");

    // Anything but 40 bytes names no gateway.
    for (const std::size_t size : {0, 1, 39, 41, 80}) {
        TBytes other = message;
        // The sizes lie on both sides of the expected length, and growing the message pads it with
        // 0x55, so no size other than the exact one can pass as a binding message.
        other.resize(size, 0x55);
        const TBindingRequest refused = DecodeBindingMessage(other);
        EXPECT_EQ(refused.Number, 0u) << size;
        EXPECT_TRUE(refused.Name.empty()) << size;
    }
}

TEST(ClientBinding, TypeQueryAndNames) {
    const TBindingRequest query =
        DecodeBindingMessage(BindingMessage(TypeQueryNumber, 0x87654321, BytesOf("q")));
    EXPECT_EQ(query.Number, TypeQueryNumber);
    EXPECT_EQ(query.QueryNumber, 0x87654321u);

    // A name that fills its 30 bytes is ended by the end of the message.
    const TBytes full(30, 'N');
    EXPECT_EQ(DecodeBindingMessage(BindingMessage(1, 0, full)).Name, std::string(30, 'N'));
    // Bytes after the terminating 0 are not part of the name.
    TBytes message = BindingMessage(1, 0, BytesOf("TERMINAL"));
    // TERMINAL fills bytes 10–17 and its terminating 0 is at byte 18, so byte 20 lies past the end
    // of the name.
    message[20] = 'x';
    EXPECT_EQ(DecodeBindingMessage(message).Name, "TERMINAL");
    // Bytes 0x80..0xBF stay the code page 1251 characters the client sent (0xA8 is Ё).
    EXPECT_EQ(DecodeBindingMessage(BindingMessage(1, 0, TBytes{0xA8, 0x80, 0xBF})).Name,
              "\xA8\x80\xBF");
}

TEST(ClientBinding, FramedBind) {
    // A framed bind is a little-endian number, a channel byte and a 0-terminated name; the 'x'
    // after the 0 must be ignored.
    TBytes data = TBytes{0x78, 0x56, 0x34, 0x12, 0x02};
    const TBytes terminal = BytesOf("TERMINAL");
    data.insert(data.end(), terminal.begin(), terminal.end());
    data.push_back(0);
    data.push_back('x');
    const TBindingRequest request = DecodeFramedBind(data);
    EXPECT_EQ(request.Number, 0x12345678u);
    EXPECT_EQ(request.Channel, 2);
    EXPECT_EQ(request.Name, "TERMINAL");

    // With 50 bytes of 'n', the number is 0x6E6E6E6E and the channel is 'n'. The name covers bytes
    // 5 to 34, so it is cut at 30 bytes.
    const struct {
        const char* Name;
        TBytes Data;
        std::uint32_t Number;
        std::uint8_t Channel;
        std::string ClientName;
    } cases[] = {
        {"empty", {}, 0, 0, ""},
        {"three bytes", TBytes{1, 2, 3}, 0, 0, ""},
        {"number only", TBytes{1, 0, 0, 0}, 1, 0, ""},
        {"no name", TBytes{1, 0, 0, 0, 7}, 1, 7, ""},
        {"name ended by the data", TBytes{1, 0, 0, 0, 7, 0xCA, 'b'}, 1, 7,
         "\xCA"
         "b"},
        {"name stops after offset 34", TBytes(50, 'n'), 0x6E6E6E6E, 'n', std::string(30, 'n')},
    };
    for (const auto& c : cases) {
        const TBindingRequest decoded = DecodeFramedBind(c.Data);
        EXPECT_EQ(decoded.Number, c.Number) << c.Name;
        EXPECT_EQ(decoded.Channel, c.Channel) << c.Name;
        EXPECT_EQ(decoded.Name, c.ClientName) << c.Name;
    }
    const TBindingRequest query =
        DecodeFramedBind(TBytes{0xFD, 0xFF, 0xFF, 0xFF, 0x21, 0x43, 0x65, 0x87});
    EXPECT_EQ(query.Number, TypeQueryNumber);
    EXPECT_EQ(query.QueryNumber, 0x87654321u);
}

TEST(ClientRelay, OwnFramedPackets) {
    // 12345678 is the decimal reading of IDD 0x12345678.
    const TBytes own =
        TBytes{0x26, 0x00, 0xBC, 0x61, 0x4E, 0x01, 0x00, 0x03, 'A', 'B', 'C', 0x67, 0xC9};
    const TBytes rawOwn =
        TBytes{0x26, 0x12, 0x34, 0x56, 0x78, 0x02, 0x00, 0x02, 0xFD, 0xFE, 0xD4, 0x59};
    TBytes withTail = own;
    withTail.push_back(0x99);
    TBytes badCrc = own;
    badCrc.back() ^= 0x01;
    TBytes dollar = own;
    dollar[0] = 0x24;
    TBytes longLength = own;
    // The length field now says 4 while only 3 data bytes follow, so the packet would run past the
    // end of the block.
    longLength[7] = 0x04;
    // The table shows that bytes after a valid packet are tolerated, that raw type 13 accepts both
    // raw and decimal numbering, and that decimal type 11 rejects a raw number.
    const struct {
        const char* Name;
        TBytes Block;
        std::int64_t Idd;
        int Ver;
        bool Own;
    } cases[] = {
        {"own packet", own, 0x12345678, 11, true},
        {"own packet, type 20", own, 0x12345678, 20, true},
        {"bytes after the packet", withTail, 0x12345678, 15, true},
        {"wrong CRC", badCrc, 0x12345678, 11, false},
        {"'$' marker", dollar, 0x12345678, 11, false},
        {"foreign gateway", own, 0x12345679, 11, false},
        {"length past the block", longLength, 0x12345678, 11, false},
        {"too short", TBytes{0x26, 0x00, 0xBC, 0x61, 0x4E}, 0x12345678, 11, false},
        {"not a packet type", own, 0x12345678, 3, false},
        {"raw number on a raw type", rawOwn, 0x12345678, 13, true},
        {"decimal number on a raw type", own, 0x12345678, 13, true},
        {"raw number on a decimal type", rawOwn, 0x12345678, 11, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsOwnFramedPacket(c.Block, c.Idd, c.Ver), c.Own) << c.Name;
    }
}

TEST(ClientRelay, CommitConfig) {
    const std::string text = "***COMMIT CONFIG***";
    // The match is exact and case-sensitive, and it allows at most one trailing CR LF; a lone CR,
    // a doubled CR LF or a cut-off marker is rejected.
    const struct {
        std::string Block;
        bool Commit;
    } cases[] = {
        {text, true},
        {text + "\r\n", true},
        {text + "\r", false},
        {text + "\r\n\r\n", false},
        {"***COMMIT CONFIG**!", false},
        {"***commit config***", false},
        {text.substr(0, 18), false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsCommitConfig(BytesOf(c.Block)), c.Commit) << c.Block;
    }
}

} // namespace
} // namespace vexa
