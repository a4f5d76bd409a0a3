// Byte builders and parsers for what gateways and clients exchange with the server: the
// identification messages of every gateway kind, '$' and '&' packets, the stuffed and
// framed streams, binding messages and service frames. The gateway messages are written
// here byte by byte from the protocol tables, on purpose without the server's own code,
// so that tests check the server's parser against an independent reading; only the frame
// layer and CRC16 come from common/. Nothing here touches a socket.
#pragma once

#include "common/frame_codec.h"
#include "tests/support/bytes.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::test_support {

// --- Gateway numbers on the wire -------------------------------------------------------

// The decimal reading of a number: its 8 hexadecimal digits read as a decimal integer
// (0x12345678 -> 12345678); the number itself when a digit is A to F.
std::uint32_t WireDecimal(std::uint32_t idd);
// How '$' packets of a type carry the number: raw for 13, 14, 16 and 19, else decimal.
std::uint32_t DollarWireNumber(int type, std::uint32_t idd);
// The number of a fixed-port Ethernet row for its server port (20000 -> 0x90020000).
std::int64_t EthernetRowNumber(int port);

// --- Identification messages ------------------------------------------------------------

// Kinds 1 to 4: 21, 37, 53 or 55 bytes.
struct TPlainIdent {
    int Kind = 1;
    std::uint32_t Number = 0;                       // bytes 0-3, little-endian, the IDD itself
    std::string Phone = "89161234567";              // bytes 4-14, padded with spaces
    std::uint8_t Byte15 = 0;                        // must be 0 for the message to be recognised
    std::array<std::uint8_t, 4> Ip = {10, 0, 0, 5}; // bytes 16-19
    std::uint8_t Byte20 = 0;                        // read by nobody: any value must pass
    std::string Imei = "356938035643809";           // bytes 21-36 (kinds 2 to 4)
    std::string Imsi = "250011234567890";           // bytes 37-51 (kinds 3 and 4)
    std::string SignalDigits = "20";                // bytes 53-54 (kind 4)
};
TBytes BuildPlainIdent(const TPlainIdent& ident);
// The usual identification of a kind: the defaults above with this number.
TBytes PlainIdentOf(int kind, std::uint32_t number);

// '$' identification packets of kinds 11 to 19 (byte 5 = 0).
struct TDollarIdent {
    int Kind = 11;         // 11 to 19; 19 is kind 15 with the variant word 16
    std::uint32_t Idd = 0; // as people see it; the wire form follows the kind
    // Kinds 14 to 19: top three bits = Mode, bit 0x10 asks for the time.
    std::uint8_t ModeByte = 0x20;
    std::uint8_t Period = 2;
    // IMSI (11, 12), ICCID (13), identity text (14-19), text (18).
    std::string Text = "250011234567890";
    std::uint8_t Signal = 20;
    bool TimeBit = false;       // kind 12: bit 0x10 of byte 8 (the first IMSI character)
    std::uint16_t Variant = 0;  // kinds 15 and 17: the word at bytes 8-9
    std::uint8_t Interface = 2; // kind 18: 1 WiFi, 2 Ethernet
    // Kind 11 takes any data length not used by another kind; 0 means 21.
    std::uint16_t DataLength = 0;
    std::uint8_t Byte5 = 0; // anything but 0 makes the packet unrecognisable
};
TBytes BuildDollarIdent(const TDollarIdent& ident);
// The usual identification of a kind: the defaults above with this number and text.
TBytes DollarIdentOf(int kind, std::uint32_t idd, std::string_view text = "250011234567890");
// The type code the server must register for the identification.
int DollarIdentType(const TDollarIdent& ident);

// Kind 21: exactly 20 bytes, a hexadecimal text at byte 6 ended by a 0 byte; the number is
// 0x30000 plus the text's value.
TBytes BuildKind21Ident(std::string_view hexText);
// Kind 31: the "AT$IMEI" text; the number is IMEI characters 8 to 15 read as hexadecimal.
TBytes BuildKind31Ident(std::string_view imei, std::string_view ip = "10.0.0.9");

// --- Gateway streams ----------------------------------------------------------------------

// '$' packet: 0x24, number (big-endian), channel, length (big-endian), data, CRC16 of all
// preceding bytes (high byte first).
TBytes BuildDollarPacket(std::uint32_t wireNumber, std::uint8_t channel,
                         std::span<const std::uint8_t> data);
// '&' packet, the server's counterpart: the same layout with a command byte.
TBytes BuildAmpPacket(std::uint32_t number, std::uint8_t command,
                      std::span<const std::uint8_t> data);
// Types 1 to 10: 0xFD -> FD ED, 0xFE -> FD EE.
TBytes StuffType1(std::span<const std::uint8_t> data);
// Type 21 frame: C0 00 nH nL TH TL, data with C0/C1/C3 escaped as C3 (b | 0x20), C1.
TBytes WrapType21(std::span<const std::uint8_t> data);
// Type 31 frame: C8 CA CB CC CD 01 nH nL data CR LF.
TBytes WrapType31(std::span<const std::uint8_t> data);
// The 11-byte offline notice of a client slot with this number.
TBytes BuildOfflineNotice(std::uint32_t number);

// Data as a gateway of `type` sends it to the server: stuffed (1-10), a '$' packet on
// `channel` with the number in the type's form (11-20), a type-21 or type-31 frame.
TBytes GatewayFraming(int type, std::uint32_t idd, std::span<const std::uint8_t> data,
                      std::uint8_t channel = 1);
// The 32-bit number the server puts into what it sends for a client of a type-`type`
// gateway: raw for 13, 14 and 19, the decimal reading (raw when not decimal) for the others.
// Type 16 uses socket handles instead: see Type16ClientNumber.
std::uint32_t ClientSlotNumber(int type, std::uint32_t idd);
std::uint32_t Type16ClientNumber(int gatewaySocket, int clientSocket);
// Client data as the server must send it to a gateway of `type` that is not transparent:
// stuffed (1-10), '&' packet with `number` and `channelByte` (11-20), type-21 and type-31
// frames (31 without its option).
TBytes ServerWrapping(int type, std::uint32_t number, std::uint8_t channelByte,
                      std::span<const std::uint8_t> data);

struct TAmpPacket {
    std::uint32_t Number = 0;
    std::uint8_t Command = 0;
    std::uint16_t Length = 0;
    TBytes Data;
    bool CrcOk = false;
    std::size_t Size = 0; // bytes the packet takes: Length + 10
};
// Nothing when the bytes do not start with '&' or are shorter than the packet they announce.
std::optional<TAmpPacket> ParseAmpPacket(std::span<const std::uint8_t> bytes);

// The 8 data bytes of a time answer or reply: year (2), month, day, hour, minute,
// second * 1000 + millisecond (2), all big-endian.
struct TPacketTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Millis = 0;
};
std::optional<TPacketTime> ParsePacketTime(std::span<const std::uint8_t> data);
// Seconds between that local time and the local time now (positive: in the past).
// Nothing when the fields do not form a date.
std::optional<double> SecondsBeforeNow(const TPacketTime& time);
// The kind-31 clock command "yyyyMMddhhmmss,MOD=DAT,\r" parsed back into a local time.
std::optional<TPacketTime> ParseClockCommand(std::span<const std::uint8_t> bytes);

// --- Client messages ----------------------------------------------------------------------

// The 40-byte binding message; `size` other than 40 makes a message the server must refuse.
TBytes BuildBindingMessage(std::uint32_t number, std::string_view nameCp1251 = "fake client",
                           std::size_t size = 40);
// The type-code query: 0xFFFFFFFD, then the gateway's number.
TBytes BuildTypeQuery(std::uint32_t gatewayNumber);

inline constexpr std::uint16_t CommandBind = 0x0102;
inline constexpr std::uint16_t CommandInfo = 0x0104;
inline constexpr std::uint16_t CommandDelete = 0x0107;
inline constexpr std::uint16_t CommandList = 0x0110;
inline constexpr std::uint16_t CommandClose = 0xFFFE;
// The address text clients put in their frames as sender.
inline constexpr std::string_view ClientAddressText = "10.20.30.40";

// The access key as service tools send it: a length byte, then one UTF-16LE unit a
// character.
TBytes KeyField(std::string_view key);
// A gateway number as service commands carry it: four bytes, little-endian.
TBytes NumberField(std::uint32_t number);

TBytes BuildBindFrame(std::uint32_t number, std::uint8_t channel, std::string_view nameCp1251);
TBytes BuildInfoFrame(std::uint32_t number);
TBytes BuildDeleteFrame(std::uint32_t decimalNumber);
TBytes BuildListFrame(std::uint16_t start, std::uint16_t count);
TBytes BuildCommandFrame(std::uint16_t command, std::span<const std::uint8_t> data = {});

struct TListEntry {
    std::uint16_t Index = 0;
    std::uint64_t Idd = 0;
    std::uint16_t Status = 0;
};
struct TListReply {
    std::uint16_t Count = 0;
    std::vector<TListEntry> Entries;
};
// Data of a 0x8110 reply; nothing when it is shorter than it says.
std::optional<TListReply> ParseListReply(std::span<const std::uint8_t> data);

} // namespace vexa::test_support
