// Identification of first blocks by kind (a table of messages and the records they give),
// the refusals, the bounds of short packets, and what RegisterGateway writes into a slot.
#include "common/gateway_packets.h"
#include "server/registration/identify_gateway.h"
#include "tests/support/packet_builders.h"
#include "tests/unit/registration/registration_fixture.h"

#include <algorithm>

namespace vexa {
namespace {

using test_support::BuildPlainIdent;
using test_support::BytesOf;
using test_support::PlainIdentOf;
using test_support::TBytes;

// The timeout setting most cases use. The plain kinds get period 2 from it (120 / 60) and the
// 20-byte kind gets period 6 (120 / 20).
constexpr int DefaultTimeoutIn = 120;

// Copies text into place without a terminator. The caller must leave enough room after the
// position.
void Put(TBytes& bytes, std::size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Wraps data in a '$' packet: a 10-byte frame around the data, with byte 5 as the channel and byte
// 7 as the data length.
TBytes Packet(std::uint32_t wire, const TBytes& data, std::uint8_t channel = 0) {
    return BuildDollarPacket(wire, channel, data);
}

// Kind 11 with data length 16: IMSI and signal.
TBytes Kind11(std::uint32_t wire, std::string_view imsi, std::uint8_t signal) {
    // The signal sits at data byte 15, right after the 15-byte IMSI.
    TBytes data(16, 0);
    Put(data, 0, imsi);
    data[15] = signal;
    return Packet(wire, data);
}

// Two SIMs, each with an IMSI, a signal and a byte set to 1. Byte 34 chooses which SIM the record
// reports: 1 or 2.
TBytes Kind12(std::string_view imsi1, std::uint8_t signal1, std::string_view imsi2,
              std::uint8_t signal2, std::uint8_t active) {
    TBytes data(35, 0);
    Put(data, 0, imsi1);
    data[15] = signal1;
    data[16] = 1;
    Put(data, 17, imsi2);
    data[32] = signal2;
    data[33] = 1;
    data[34] = active;
    return Packet(12345678, data);
}

// Kind 13: a 19-character ICCID followed by the signal at data byte 19.
TBytes Kind13(std::uint32_t wire, std::string_view iccid, std::uint8_t signal) {
    TBytes data(20, 0);
    Put(data, 0, iccid);
    data[19] = signal;
    return Packet(wire, data);
}

// Kinds 14 (length 22) and 16 (length 23): mode, period, 19-byte text, signal.
TBytes Module14(std::uint8_t modeByte, std::uint8_t period, std::string_view text,
                std::uint8_t signal, std::size_t length = 22) {
    // The signal is always at byte 21. The length alone, 22 or 23, decides between kinds 14 and
    // 16.
    TBytes data(length, 0);
    data[0] = modeByte;
    data[1] = period;
    Put(data, 2, text);
    data[21] = signal;
    return Packet(0x12345678, data);
}

// Kinds 15 (length 24) and 17 (length 25): variant word first.
TBytes Module15(std::uint32_t wire, std::uint16_t variant, std::uint8_t modeByte,
                std::uint8_t period, std::string_view text, std::uint8_t signal,
                std::size_t length = 24) {
    // The variant is written big-endian in bytes 0 and 1. The signal is always at byte 23, even
    // when the length is 25.
    TBytes data(length, 0);
    data[0] = static_cast<std::uint8_t>(variant >> 8);
    data[1] = static_cast<std::uint8_t>(variant);
    data[2] = modeByte;
    data[3] = period;
    Put(data, 4, text);
    data[23] = signal;
    return Packet(wire, data);
}

// Byte 0 is the period and byte 1 the interface (1, 2 or another value). The text starts at byte
// 6.
TBytes Kind18(std::uint8_t period, std::uint8_t face, std::string_view text) {
    TBytes data(26, 0);
    data[0] = period;
    data[1] = face;
    Put(data, 6, text);
    return Packet(12345678, data);
}

// The 20-byte message: filler, the text from byte 6, then its ending 0 byte.
TBytes Twenty(std::string_view text) {
    // Filled with 0x7E so that only the explicit 0 after the text can end it.
    TBytes b(20, 0x7E);
    Put(b, 6, text);
    b[6 + text.size()] = 0;
    return b;
}

// One expected record. DataOffset is where the data after the identification starts, and for '$'
// packets that equals the data length plus 10.
struct TIdentCase {
    const char* Name;
    TBytes Block;
    int Kind;
    std::int64_t Number;
    std::string OperText;
    int Signal;
    std::string IPText;
    int Period;
    std::uint32_t DataOffset;
};

// Bytes after a '$' packet are left alone: the DataOffset of 30 still ends at the packet.
TEST(IdentifyGateway, EachKindGivesItsRecord) {
    TBytes withPayload = Kind13(0x12345678, "8970101000000000001", 21);
    withPayload.insert(withPayload.end(), {0xDE, 0xAD});
    // Byte 20 is read by nobody: a value there must change nothing.
    const TBytes kind1 = BuildPlainIdent({.Kind = 1, .Number = 0x12345678, .Byte20 = 0xAA});
    // Kind 3 takes the IMSI; kinds 1 and 3 report no signal.
    const TBytes kind3 = BuildPlainIdent({.Kind = 3, .Number = 0x42, .Imsi = "250991234567890"});
    const TBytes kind4 =
        BuildPlainIdent({.Kind = 4, .Number = 0x42, .Imsi = "", .SignalDigits = "20"});
    const TBytes imeiText = BytesOf("AT$IMEI=356938035643809,IP=10.1.2.3,COLPROT=2\r");
    TBytes imsiWithControls = Kind11(12345678,
                                     "2500\x01"
                                     "1234567890",
                                     9);

    // Kind 11 is any '$' packet whose length is not listed; 0x00BC614E is 12345678, so the decimal
    // digits become the number 0x12345678. Kind 21 reads its text as hexadecimal and adds 0x30000:
    // "1A2B" gives 0x31A2B. Kind 31 takes characters 8 to 15 of the IMEI as hexadecimal.
    const TIdentCase cases[] = {
        {"kind 1", kind1, 1, 0x12345678, "", 0, " 10.0.0.5", 2, 21},
        {"kind 3 IMSI", kind3, 3, 0x42, "250991234567890", 0, " 10.0.0.5", 2, 53},
        // Its IMSI bytes are zeros: a text of blanks.
        {"kind 4 signal", kind4, 4, 0x42, std::string(15, ' '), 177, " 10.0.0.5", 2, 55},
        {"kind 11 decimal", Kind11(12345678, "250011234567890", 17), 11, 0x12345678,
         "250011234567890", 17, "127.0.0.1", 2, 26},
        {"kind 11 control bytes as spaces", imsiWithControls, 11, 0x12345678, "2500 1234567890", 9,
         "127.0.0.1", 2, 26},
        {"kind 11 any unlisted length", Packet(0x00BC614E, TBytes(21, 0)), 11, 0x12345678,
         std::string(15, ' '), 0, "127.0.0.1", 2, 31},
        {"kind 12 SIM 1", Kind12("250011111111111", 11, "250992222222222", 22, 1), 12, 0x12345678,
         "250011111111111", 11, "127.0.0.1", 2, 45},
        {"kind 12 SIM 2", Kind12("250011111111111", 11, "250992222222222", 22, 2), 12, 0x12345678,
         "250992222222222", 22, "127.0.0.1", 2, 45},
        {"kind 13 raw", Kind13(0x12345678, "8970101000000000001", 21), 13, 0x12345678,
         "8970101000000000001", 21, "127.0.0.1", 2, 30},
        {"kind 13 followed by payload", withPayload, 13, 0x12345678, "8970101000000000001", 21,
         "127.0.0.1", 2, 30},
        {"kind 14 GSM", Module14(0x30, 5, "8970199123", 31), 14, 0x12345678, "8970199123", 31,
         "127.0.0.1", 5, 32},
        {"kind 14 LAN", Module14(0xE0, 3, "192.168.1.5", 0), 14, 0x12345678, "", 0, "192.168.1.5",
         3, 32},
        {"kind 14 other mode", Module14(0x60, 3, "whatever", 4), 14, 0x12345678, "", 4, "", 3, 32},
        {"kind 16", Module14(0x50, 4, "8970102", 8, 23), 16, 0x12345678, "8970102", 8, "127.0.0.1",
         4, 33},
        {"kind 15 decimal", Module15(12345678, 0, 0x20, 6, "8937501", 12), 15, 0x12345678,
         "8937501", 12, "127.0.0.1", 6, 34},
        {"kind 15 variant 16 is 19 raw", Module15(0x12345678, 16, 0x20, 6, "8937501", 12), 19,
         0x12345678, "8937501", 12, "127.0.0.1", 6, 34},
        {"kind 17 variant 16 stays 17", Module15(0x12345678, 16, 0xF0, 1, "10.0.0.9", 0, 25), 17,
         0x12345678, "", 0, "10.0.0.9", 1, 35},
        {"kind 18 WiFi", Kind18(7, 1, "home-net"), 18, 0x12345678, "WiFi: home-net", 0, "127.0.0.1",
         7, 36},
        {"kind 18 Ethernet, no text", Kind18(7, 2, ""), 18, 0x12345678, "Eth:", 0, "127.0.0.1", 7,
         36},
        {"kind 18 unknown interface", Kind18(7, 3, "x"), 18, 0x12345678, "", 0, "127.0.0.1", 7, 36},
        {"kind 21", Twenty("1A2B"), 21, 0x31A2B, "", 0, "", 6, 20},
        {"kind 21 lower case", Twenty("ff"), 21, 0x300FF, "", 0, "", 6, 20},
        {"kind 31", imeiText, 31, 0x35643809, "", 0, "10.1.2.3", 2,
         static_cast<std::uint32_t>(imeiText.size())},
    };
    // Every field is checked for each case, so a change in any kind shows up under that case's
    // name.
    for (const auto& c : cases) {
        const TGateIdent ident = IdentifyGateway(c.Block, DefaultTimeoutIn);
        EXPECT_EQ(ident.Kind, c.Kind) << c.Name;
        EXPECT_EQ(ident.Number, c.Number) << c.Name;
        EXPECT_EQ(ident.OperText, c.OperText) << c.Name;
        EXPECT_EQ(ident.Signal, c.Signal) << c.Name;
        EXPECT_EQ(ident.IPText, c.IPText) << c.Name;
        EXPECT_EQ(ident.Period, c.Period) << c.Name;
        EXPECT_EQ(ident.DataOffset, c.DataOffset) << c.Name;
    }
}

// NumberText is the number in hexadecimal, eight digits.
TEST(IdentifyGateway, PlainMessageFieldsAndNumberText) {
    const TBytes block =
        BuildPlainIdent({.Kind = 2, .Number = 0x12345678, .Imei = "3569380356438091"});
    const TGateIdent ident = IdentifyGateway(block, DefaultTimeoutIn);
    EXPECT_EQ(ident.Kind, 2);
    EXPECT_EQ(ident.NumberText, "12345678");
    EXPECT_EQ(ident.Phone, "89161234567");
    EXPECT_EQ(ident.IMEI, "3569380356438091");

    // The telephone is taken as it is, control bytes included.
    const TBytes raw = BuildPlainIdent({.Kind = 1,
                                        .Number = 0x12345678,
                                        .Phone = std::string("8916\x01\x02"
                                                             "34567",
                                                             11)});
    // The phone keeps its full 11 bytes, with no replacement of control bytes, unlike IMSI text,
    // which turns them into spaces.
    EXPECT_EQ(IdentifyGateway(raw, DefaultTimeoutIn).Phone, std::string("8916\x01\x02"
                                                                        "34567",
                                                                        11));
}

// 0xE0 >> 5 = 7, 0x3F >> 5 = 1 and 0x5F >> 5 = 2. The lower five bits are ignored.
TEST(IdentifyGateway, ModeIsTheTopThreeBitsOfTheModeByte) {
    EXPECT_EQ(IdentifyGateway(Module14(0xE0, 3, "", 0), DefaultTimeoutIn).Mode, 7);
    EXPECT_EQ(IdentifyGateway(Module14(0x3F, 3, "", 0), DefaultTimeoutIn).Mode, 1);
    EXPECT_EQ(IdentifyGateway(Module15(1, 0, 0x5F, 3, "", 0), DefaultTimeoutIn).Mode, 2);
}

// From 145 at "00", the values rise by 8 for each 5 in the digits ("05" gives 153, "20" gives
// 177). Anything that is not two decimal digits gives 0.
TEST(IdentifyGateway, KindFourSignalDigits) {
    const struct {
        const char* Digits;
        int Signal;
    } cases[] = {
        {"00", 145},
        {"20", 177},
        {"05", 153},
        {"69", 255},
        // Beyond 69 the formula leaves the byte; the strongest value stays, never a wrap.
        {"70", 255},
        {"99", 255},
        {"2A", 0},
        {" 5", 0},
        {"-1", 0},
    };
    for (const auto& c : cases) {
        const TBytes block =
            BuildPlainIdent({.Kind = 4, .Number = 0x12345678, .SignalDigits = c.Digits});
        const TGateIdent ident = IdentifyGateway(block, DefaultTimeoutIn);
        EXPECT_EQ(ident.Kind, 4) << c.Digits;
        EXPECT_EQ(ident.Signal, c.Signal) << c.Digits;
    }
}

// Each case runs both a plain message and a 20-byte message under the same setting.
TEST(IdentifyGateway, PeriodFromTheTimeoutSetting) {
    const struct {
        int TimeoutIn;
        int Plain;  // TimeoutIn / 60
        int Twenty; // TimeoutIn / 20
    } cases[] = {
        {120, 2, 6},
        {60, 1, 3},
        {29, 0, 1},
        {90, 2, 4},  // 1.5 -> 2
        {150, 2, 8}, // 2.5 -> 2: halves to even
        {0, 0, 0},
        {-5, 0, 0},
        // Periods are one byte: a huge setting gives the largest period, not a wrapped one.
        {100000, 255, 255},
    };
    // PlainIdentOf(1, 1) is a plain kind 1 message with number 1.
    for (const auto& c : cases) {
        EXPECT_EQ(IdentifyGateway(PlainIdentOf(1, 1), c.TimeoutIn).Period, c.Plain) << c.TimeoutIn;
        EXPECT_EQ(IdentifyGateway(Twenty("1"), c.TimeoutIn).Period, c.Twenty) << c.TimeoutIn;
    }
    // Kinds 14 to 19 report their own period whatever the setting says.
    EXPECT_EQ(IdentifyGateway(Module14(0x20, 9, "", 0), 100000).Period, 9);
}

// Every refusal must leave kind 0, number 0 and all three texts empty, never a half-filled record.
TEST(IdentifyGateway, RefusalsGiveAnEmptyRecord) {
    const TBytes channelOne = Packet(0x12345678, TBytes(20, 0x31), 1); // valid CRC, byte 5 = 1
    const TBytes byte15 = BuildPlainIdent({.Kind = 1, .Number = 0x12345678, .Byte15 = 1});
    TBytes longClaim = Kind11(12345678, "250011234567890", 1);
    longClaim[7] = 200; // the length claims more than the block holds
    // The text is empty, so the 0 byte sits right at byte 6.
    TBytes shortText = Twenty("");
    const TBytes noEnd(20, '1');
    // Thirteen characters from byte 6 put the 0 byte at 19, the last byte, which is not accepted
    // as an ending.
    const TBytes endAtLast = Twenty("1234567890123"); // its 0 is byte 19, the last one

    const struct {
        const char* Name;
        TBytes Block;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x24}},
        {"unknown length", TBytes(22, 0x31)},
        {"'$' with byte 5 = 1", channelOne},
        {"'$' number 0", Packet(0, TBytes(21, 0x31))},
        {"'$' decimal number of nine digits", Packet(100000000, TBytes(21, 0x31))},
        {"'$' length beyond the block", longClaim},
        {"'$' of one data byte", Packet(12345678, TBytes{0x31})},
        {"plain number 0", PlainIdentOf(1, 0)},
        {"plain byte 15 set", byte15},
        {"twenty: empty text", shortText},
        {"twenty: no 0 byte", noEnd},
        {"twenty: 0 only at the last byte", endAtLast},
        {"twenty: not hexadecimal", Twenty("1G")},
        {"twenty: blank inside", Twenty("1 2")},
        {"twenty: nine digits", Twenty("123456789")},
        {"text: IMEI not hexadecimal", BytesOf("AT$IMEI=3569380ZZ5643809,IP=1.2.3.4")},
        {"text: IMEI too short", BytesOf("AT$IMEI=3569380,IP=1.2.3.4")},
        {"text: no IMEI", BytesOf("AT$IMEI,IP=1.2.3.4")},
    };
    // A 22-byte block of '1's is an unknown length for plain messages, and without a '$' start it
    // is refused.
    for (const auto& c : cases) {
        const TGateIdent ident = IdentifyGateway(c.Block, DefaultTimeoutIn);
        EXPECT_EQ(ident.Kind, 0) << c.Name;
        EXPECT_EQ(ident.Number, 0) << c.Name;
        EXPECT_TRUE(ident.OperText.empty() && ident.NumberText.empty() && ident.IPText.empty())
            << c.Name;
    }
}

// The length 21 is shared: a '$' packet with a good CRC is kind 11; otherwise it is read as plain.
TEST(IdentifyGateway, BrokenPacketOfPlainLengthIsAPlainMessage) {
    TBytes block = Packet(12345678, TBytes(11, 0x31)); // 21 bytes
    ASSERT_EQ(block.size(), 21u);
    EXPECT_EQ(IdentifyGateway(block, DefaultTimeoutIn).Kind, 11);
    block[15] = 0; // the CRC no longer matches, and byte 15 is 0 as plain messages need
    const TGateIdent plain = IdentifyGateway(block, DefaultTimeoutIn);
    EXPECT_EQ(plain.Kind, 1);
    // Byte 0 is the '$' itself (0x24), which is why the low byte is 0x24.
    EXPECT_EQ(plain.Number, 0x61BC0024); // bytes 0 to 3 little-endian
}

TEST(IdentifyGateway, TwentyBytesAndTheTextMarkerWinOverPackets) {
    // A valid '$' packet of 20 bytes is still the 20-byte kind.
    const TBytes twentyPacket = Packet(12345678, TBytes(10, 0));
    // 10 data bytes plus the 10-byte frame make exactly 20.
    ASSERT_EQ(twentyPacket.size(), 20u);
    // The 20-byte rule is applied first. Byte 6 is 0 here, so the text is empty and the block is
    // refused.
    EXPECT_EQ(IdentifyGateway(twentyPacket, DefaultTimeoutIn).Kind, 0); // its text is empty

    // The "AT$IMEI" marker inside a valid packet makes it kind 31, and DataOffset covers the whole
    // block.
    TBytes packetWithMarker(30, ' ');
    Put(packetWithMarker, 0, "IMEI=356938035643809,AT$IMEI");
    const TBytes marked = Packet(12345678, packetWithMarker);
    const TGateIdent ident = IdentifyGateway(marked, DefaultTimeoutIn);
    EXPECT_EQ(ident.Kind, 31);
    EXPECT_EQ(ident.DataOffset, marked.size());
}

// The 40 trailing 0x39 bytes would look like digits if the reader went past the data length.
TEST(IdentifyGateway, ShortPacketsAreReadOnlyAsFarAsTheyGo) {
    // Data length 5: no IMSI, no signal; the CRC and what follows are never taken as fields.
    TBytes block = Packet(12345678, TBytes{'2', '5', '0', '0', '1'});
    block.insert(block.end(), 40, 0x39);
    const TGateIdent ident = IdentifyGateway(block, DefaultTimeoutIn);
    EXPECT_EQ(ident.Kind, 11);
    EXPECT_EQ(ident.Number, 0x12345678);
    EXPECT_EQ(ident.OperText, "");
    EXPECT_EQ(ident.Signal, 0);
    // 5 data bytes plus 10 frame bytes give 15; the extra bytes are not counted.
    EXPECT_EQ(ident.DataOffset, 15u);

    // Data length 15: the IMSI is there, the signal byte is not.
    const TGateIdent noSignal =
        IdentifyGateway(Packet(12345678, BytesOf("250011234567890")), DefaultTimeoutIn);
    EXPECT_EQ(noSignal.OperText, "250011234567890");
    EXPECT_EQ(noSignal.Signal, 0);
}

// Values are found by item name after the marker. NumberText repeats the eight characters that
// give the number.
TEST(IdentifyGateway, TextMessageTakesItemValues) {
    const TGateIdent ident = IdentifyGateway(
        BytesOf("AT$IMEI=356938035643809,IP=192.168.0.77,COLPROT=1"), DefaultTimeoutIn);
    EXPECT_EQ(ident.Kind, 31);
    EXPECT_EQ(ident.IMEI, "356938035643809");
    EXPECT_EQ(ident.IPText, "192.168.0.77");
    EXPECT_EQ(ident.NumberText, "35643809");

    // Text before the marker does not matter; values longer than the record are cut.
    const TGateIdent longValues = IdentifyGateway(
        BytesOf("xxAT$IMEI,IMEI=1234567ABCDEF01234567890123456789012,IP=" + std::string(40, '9')),
        DefaultTimeoutIn);
    EXPECT_EQ(longValues.Kind, 31);
    // Characters 8 to 15 of the IMEI, "ABCDEF01", read as hexadecimal.
    EXPECT_EQ(longValues.Number, 0xABCDEF01);
    // The IMEI is cut to 30 characters and the IP text to 20.
    EXPECT_EQ(longValues.IMEI.size(), 30u);
    EXPECT_EQ(longValues.IPText, std::string(20, '9'));
}

// --- RegisterGateway -------------------------------------------------------------------

class RegisterGatewayTest : public test::TRegistrationTest {};

// The slot starts with flags and an option set, so the test shows which of them registration
// resets.
TEST_F(RegisterGatewayTest, PlainMessageFillsTheSlot) {
    TSocketsIn& slot = SocketsIn[7];
    slot.Use = true;
    slot.Pending = true;
    slot.UDP = true;
    slot.Option = 5;
    // Little-endian number, 11 phone digits, then byte 15 set to 0 as plain messages need, in 21
    // bytes.
    const TBytes block = {0x78, 0x56, 0x34, 0x12, '8', '9', '1', '6', '1', '2', '3',
                          '4',  '5',  '6',  '7',  0,   10,  0,   0,   5,   0x01};
    const TGateIdent ident = IdentifyGateway(block, CurrentSettings()->TimeOutIn);
    ASSERT_EQ(ident.Kind, 1);
    RegisterGateway(7, ident);

    EXPECT_EQ(slot.IDD, 0x12345678);
    EXPECT_EQ(FirstInSlotOfIDD(0x12345678), 7);
    EXPECT_EQ(slot.Ver, 1);
    EXPECT_EQ(slot.RSSI, 0);
    // The option is reset to 0, and Pending and UDP are cleared.
    EXPECT_EQ(slot.Option, 0);
    EXPECT_FALSE(slot.Pending);
    EXPECT_FALSE(slot.UDP);
    EXPECT_TRUE(slot.Identified);
    EXPECT_EQ(slot.ConnectTime, Clock.Now());
    // 480 = period 2 × 240 seconds. TimeOut is the same span added to the clock in days.
    EXPECT_EQ(slot.TimeOutSec, 480);
    EXPECT_DOUBLE_EQ(slot.TimeOut, Clock.Now() + SecondsToDays(480));
    EXPECT_EQ(Shown(slot.Info), "Тел.: 89161234567");
    EXPECT_EQ(Shown(slot.Oper), "МТС");
}

// Each case starts from a reset table so that earlier registrations do not leave values in slot 3.
TEST_F(RegisterGatewayTest, TimeoutIsThePeriodTimes240Seconds) {
    const struct {
        const char* Name;
        TBytes Block;
        int TimeOutSec;
    } cases[] = {
        {"kind 1 at TimeoutIn 120", PlainIdentOf(1, 1), 480},
        {"kind 21 at TimeoutIn 120", Twenty("1"), 1440},
        {"kind 14 period 5", Module14(0x20, 5, "", 0), 1200},
        {"kind 14 period 0 counts as 1", Module14(0x20, 0, "", 0), 240},
    };
    for (const auto& c : cases) {
        ResetTables();
        RegisterGateway(3, IdentifyGateway(c.Block, CurrentSettings()->TimeOutIn));
        EXPECT_EQ(SocketsIn[3].TimeOutSec, c.TimeOutSec) << c.Name;
        EXPECT_DOUBLE_EQ(SocketsIn[3].TimeOut, Clock.Now() + SecondsToDays(c.TimeOutSec)) << c.Name;
    }
}

// Builds records by hand so that the operator and info rules are tested apart from
// IdentifyGateway.
TEST_F(RegisterGatewayTest, OperatorAndIdentityTextByKind) {
    const auto ident = [](int kind, std::string operText, std::string phone = {},
                          std::uint8_t mode = 0, std::string ip = {}) {
        TGateIdent r;
        r.Kind = static_cast<std::uint8_t>(kind);
        r.Number = 0x12345678;
        r.OperText = std::move(operText);
        r.Phone = std::move(phone);
        r.Mode = mode;
        r.IPText = std::move(ip);
        return r;
    };
    const struct {
        const char* Name;
        TGateIdent Ident;
        std::string Oper;
        std::string Info;
    } cases[] = {
        {"ICCID MTS", ident(13, "8970101000000000001"), "МТС", "ICCID: 8970101000000000001"},
        {"ICCID Velcom", ident(13, "8937501000000000001"), "Velcom", "ICCID: 8937501000000000001"},
        {"ICCID unknown code", ident(13, "8912345000000000001"), "Неизвестен",
         "ICCID: 8912345000000000001"},
        {"ICCID code not a number", ident(13, "8970X01"), "Неизвестен", "ICCID: 8970X01"},
        {"ICCID too short", ident(13, "89"), "Неизвестен", "ICCID: 89"},
        {"kind 15 mode 1", ident(15, "8970199", {}, 1), "Билайн", "ICCID: 8970199"},
        {"kind 19 mode 2", ident(19, "8970135", {}, 2), "МОТИВ", "ICCID: 8970135"},
        {"kind 14 mode 7", ident(14, "", {}, 7, "192.168.1.5"), "", "LAN IP: 192.168.1.5"},
        {"kind 16 other mode", ident(16, "8970101", {}, 3, "127.0.0.1"), "", ""},
        {"kind 18", ident(18, "WiFi: home-net"), "", "WiFi: home-net"},
        {"IMSI MTS", ident(11, "250011234567890"), "МТС", "IMSI: 250011234567890"},
        {"IMSI Life", ident(12, "257041234567890"), "Life", "IMSI: 257041234567890"},
        {"IMSI Tele2", ident(11, "250201234567890"), "Tele2", "IMSI: 250201234567890"},
        {"IMSI unknown", ident(11, "250551234567890"), "Неизвестен", "IMSI: 250551234567890"},
        {"phone Beeline", ident(1, "", "89031234567"), "Билайн", "Тел.: 89031234567"},
        {"phone Megafon", ident(2, "", "89371234567"), "Мегафон", "Тел.: 89371234567"},
        {"phone Velcom", ident(1, "", "87541234567"), "Velcom", "Тел.: 87541234567"},
        // A phone code outside table C keeps what the IMSI gave; a code that is not a number
        // shows "unknown".
        {"phone not in table keeps IMSI operator", ident(3, "250011234567890", "89501234567"),
         "МТС", "Тел.: 89501234567"},
        {"phone code not a number", ident(3, "250011234567890", "8A161234567"), "Неизвестен",
         "Тел.: 8A161234567"},
        {"phone overrides unknown IMSI", ident(4, "250551234567890", "89881234567"), "МТС",
         "Тел.: 89881234567"},
        {"text kind without texts", ident(31, ""), "", ""},
    };
    // Shown turns the slot's stored text into UTF-8 for the comparison.
    for (const auto& c : cases) {
        ResetTables();
        RegisterGateway(0, c.Ident);
        EXPECT_EQ(Shown(SocketsIn[0].Oper), c.Oper) << c.Name;
        EXPECT_EQ(Shown(SocketsIn[0].Info), c.Info) << c.Name;
    }
}

// Variant 16 turns kind 15 into 19, and that kind is stored in Ver. The ICCID gives the operator.
TEST_F(RegisterGatewayTest, IdentifiedPacketKindsEndToEnd) {
    RegisterGateway(1, IdentifyGateway(Module15(0x12345678, 16, 0x20, 6, "8937501", 12),
                                       CurrentSettings()->TimeOutIn));
    EXPECT_EQ(SocketsIn[1].Ver, 19);
    EXPECT_EQ(SocketsIn[1].IDD, 0x12345678);
    EXPECT_EQ(SocketsIn[1].RSSI, 12);
    EXPECT_EQ(Shown(SocketsIn[1].Oper), "Velcom");

    RegisterGateway(
        2, IdentifyGateway(Module14(0xE0, 3, "192.168.1.5", 0), CurrentSettings()->TimeOutIn));
    EXPECT_EQ(Shown(SocketsIn[2].Info), "LAN IP: 192.168.1.5");
    // The LAN mode sets only the info text; the operator stays empty.
    EXPECT_TRUE(SocketsIn[2].Oper.Empty());
}

TEST_F(RegisterGatewayTest, TextsAreClampedToTheSlotFields) {
    // A record built by hand may carry texts longer than the slot keeps.
    TGateIdent ident;
    ident.Kind = 1;
    ident.Number = 1;
    ident.Phone = std::string(100, '9');
    RegisterGateway(0, ident);
    // "Тел.: " plus 44 digits makes 50 characters; the rest of the 100-digit phone is dropped.
    EXPECT_EQ(Shown(SocketsIn[0].Info), "Тел.: " + std::string(44, '9'));

    // Slots outside the table are ignored without a crash; there is nothing here to check.
    RegisterGateway(-1, ident); // outside the table: nothing happens
    RegisterGateway(InSlotTotal, ident);
}

TEST(OperatorNames, NumbersAndNamesMatch) {
    EXPECT_EQ(Cp1251ToUtf8(OperatorName(1)), "МТС");
    EXPECT_EQ(Cp1251ToUtf8(OperatorName(8)), "МОТИВ");
    // 0 and 9 fall outside the names table and give an empty name.
    EXPECT_EQ(OperatorName(0), "");
    EXPECT_EQ(OperatorName(9), "");
    // The first equal name wins: both "МТС" entries report 1.
    EXPECT_EQ(OperatorNumber(OperatorName(5)), 1);
    EXPECT_EQ(OperatorNumber(Utf8ToCp1251("Билайн")), 2);
    EXPECT_EQ(OperatorNumber("Tele2"), 7);
    EXPECT_EQ(OperatorNumber(""), 0);
    EXPECT_EQ(OperatorNumber("МТС"), 0); // UTF-8 is not what slots hold
    // The ICCID code table and the operator names share numbers: code "37504" gives 6. Unknown
    // codes and codes that are not numbers give 0.
    EXPECT_EQ(OperatorOfIccidCode("37504"), 6);
    EXPECT_EQ(OperatorOfIccidCode("12345"), 0);
    EXPECT_EQ(OperatorOfIccidCode("7010x"), 0);
}

} // namespace
} // namespace vexa
