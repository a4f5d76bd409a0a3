// Builders and parsers behind tests/support/packet_builders.h. Layouts are written out
// field by field from the protocol tables; parsers check every length before they read.
#include "tests/support/packet_builders.h"

#include "common/crc16.h"
#include "common/gateway_number.h"

#include <algorithm>
#include <chrono>

namespace vexa::test_support {
namespace {

// Copies at most `width` characters and leaves the rest of the field as it was. For example, "abc"
// with width 2 writes "ab". out.at throws when the field runs past the buffer.
void PutText(TBytes& out, std::size_t offset, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width && i < text.size(); ++i) {
        out.at(offset + i) = static_cast<std::uint8_t>(text[i]);
    }
}

// The CRC covers every byte already in `out` and is appended with PutBe16.
void AppendCrcBe(TBytes& out) {
    const std::uint16_t crc = CRC16(out);
    PutBe16(out, crc);
}

// Data length by kind: 15 and 19 share 24 bytes. Any other kind, including 11, uses DataLength, or
// 21 when DataLength is 0.
int DollarDataLength(const TDollarIdent& ident) {
    switch (ident.Kind) {
    case 12:
        return 35;
    case 13:
        return 20;
    case 14:
        return 22;
    case 15:
    case 19:
        return 24;
    case 16:
        return 23;
    case 17:
        return 25;
    case 18:
        return 26;
    default:
        return ident.DataLength != 0 ? ident.DataLength : 21;
    }
}

// Reads `count` ASCII digits as a decimal number; any non-digit gives -1. The caller must make
// sure offset + count is within `bytes`.
int Digits(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t c = bytes[offset + i];
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

// Reads nibbles from the top one down as decimal digits; for example, 0x00000123 gives 123. The
// largest result, 99999999, fits in 32 bits.
std::uint32_t WireDecimal(std::uint32_t idd) {
    std::uint32_t value = 0;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const std::uint32_t digit = (idd >> shift) & 0xF;
        if (digit > 9) {
            return idd;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The port is narrowed to 16 bits before the call, so values above 65535 wrap.
std::int64_t EthernetRowNumber(int port) {
    return static_cast<std::int64_t>(
        FixedPortIdd(TFixedPortKind::Ethernet, static_cast<std::uint16_t>(port)));
}

std::uint32_t DollarWireNumber(int type, std::uint32_t idd) {
    const bool raw = type == 13 || type == 14 || type == 16 || type == 19;
    return raw ? idd : WireDecimal(idd);
}

// Kind is clamped to 1..4, so kind 0 builds 21 bytes and kind 9 builds 55. Number is stored low
// byte first: 0x01020304 becomes 04 03 02 01. Bytes 4-14 are filled with spaces before the phone
// goes in.
TBytes BuildPlainIdent(const TPlainIdent& ident) {
    static constexpr std::size_t Sizes[] = {21, 37, 53, 55};
    TBytes out(Sizes[std::clamp(ident.Kind, 1, 4) - 1], 0);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(ident.Number >> (8 * i));
    }
    std::fill(out.begin() + 4, out.begin() + 15, ' ');
    PutText(out, 4, ident.Phone, 11);
    out[15] = ident.Byte15;
    std::copy(ident.Ip.begin(), ident.Ip.end(), out.begin() + 16);
    out[20] = ident.Byte20;
    // Each later field is written only when the size for this kind reaches it. In the 55-byte
    // form, byte 52 stays 0.
    if (out.size() >= 37) {
        PutText(out, 21, ident.Imei, 16);
    }
    if (out.size() >= 53) {
        PutText(out, 37, ident.Imsi, 15);
    }
    if (out.size() == 55) {
        PutText(out, 53, ident.SignalDigits, 2);
    }
    return out;
}

TBytes PlainIdentOf(int kind, std::uint32_t number) {
    TPlainIdent ident;
    ident.Kind = kind;
    ident.Number = number;
    return BuildPlainIdent(ident);
}

int DollarIdentType(const TDollarIdent& ident) {
    if ((ident.Kind == 15 && ident.Variant == 16) || ident.Kind == 19) {
        return 19;
    }
    return ident.Kind;
}

TBytes DollarIdentOf(int kind, std::uint32_t idd, std::string_view text) {
    TDollarIdent ident;
    ident.Kind = kind;
    ident.Idd = idd;
    ident.Text = std::string(text);
    return BuildDollarIdent(ident);
}

// Builds a scratch buffer whose indexes match the table offsets counted from '$'. Bytes 8 onward
// then become the data of a channel-0 '$' packet. For example, kind 13 has 20 data bytes: a
// 28-byte scratch buffer, text at 8-26 and signal at 27.
TBytes BuildDollarIdent(const TDollarIdent& ident) {
    const int type = DollarIdentType(ident);
    const std::size_t length = static_cast<std::size_t>(DollarDataLength(ident));
    // Offsets below count from the '$', as the tables do; the data start at byte 8.
    TBytes packet(8 + length, 0);
    switch (ident.Kind) {
    case 12: {
        PutText(packet, 8, ident.Text, 15);
        // Works on the first IMSI character. With the default '2' (0x32), TimeBit false clears the
        // bit to 0x22, and true keeps 0x32.
        packet[8] = ident.TimeBit ? (packet[8] | 0x10) : (packet[8] & ~0x10);
        packet[23] = ident.Signal;
        packet[24] = 1;
        // A fixed 15-character text at bytes 25-39; bytes 40-42 end the 35 data bytes.
        PutText(packet, 25, "250990000000002", 15);
        packet[40] = static_cast<std::uint8_t>(ident.Signal / 2);
        packet[41] = 1;
        packet[42] = 1;
        break;
    }
    case 13:
        PutText(packet, 8, ident.Text, 19);
        packet[27] = ident.Signal;
        break;
    case 14:
    case 16:
        packet[8] = ident.ModeByte;
        packet[9] = ident.Period;
        PutText(packet, 10, ident.Text, 18); // byte 28 stays 0: the text's end
        packet[29] = ident.Signal;
        break;
    case 15:
    case 17:
    case 19: {
        // Kind 19 always writes variant 16, matching what DollarIdentType reports. The word is
        // stored high byte first.
        const std::uint16_t variant = ident.Kind == 19 ? 16 : ident.Variant;
        packet[8] = static_cast<std::uint8_t>(variant >> 8);
        packet[9] = static_cast<std::uint8_t>(variant);
        packet[10] = ident.ModeByte;
        packet[11] = ident.Period;
        PutText(packet, 12, ident.Text, 18);
        packet[31] = ident.Signal;
        break;
    }
    // Bytes 10-13 stay 0, the text ends by byte 32, and this kind carries no signal byte.
    case 18:
        packet[8] = ident.Period;
        packet[9] = ident.Interface;
        PutText(packet, 14, ident.Text, 19);
        break;
    default: // 11 and any unlisted length
        // The text width shrinks with short lengths, and the signal is written only when the data
        // reach past the text. With DataLength 10, only 10 text characters go in and no signal.
        PutText(packet, 8, ident.Text, std::min<std::size_t>(15, length));
        if (length > 15) {
            packet[23] = ident.Signal;
        }
        break;
    }
    const TBytes data(packet.begin() + 8, packet.end());
    // The wire number follows the registered type, not Kind, so kind 15 with variant 16 is
    // numbered raw as type 19.
    TBytes out = BuildDollarPacket(DollarWireNumber(type, ident.Idd), 0, data);
    if (ident.Byte5 != 0) {
        // The checksum stays right: only byte 5 tells the packet apart.
        out[5] = ident.Byte5;
        // Byte 5 is the channel byte. The old CRC is dropped and a new one appended over the
        // changed bytes.
        out.resize(out.size() - 2);
        AppendCrcBe(out);
    }
    return out;
}

// Bytes 0-5 stay 0, and at most 13 characters go into 6-18.
TBytes BuildKind21Ident(std::string_view hexText) {
    TBytes out(20, 0);
    PutText(out, 6, hexText, 13); // byte 19 stays 0, so the text always ends before it
    return out;
}

TBytes BuildKind31Ident(std::string_view imei, std::string_view ip) {
    std::string text = "AT$IMEI,IMEI=";
    text += imei;
    text += ",IP=";
    text += ip;
    text += ",COLPROT=1\r\n";
    return BytesOf(text);
}

// Layout is 1 + 4 + 1 + 2 header bytes, the data, then 2 CRC bytes: data size + 10 in all. Lengths
// above 65535 wrap in the length field.
TBytes BuildDollarPacket(std::uint32_t wireNumber, std::uint8_t channel,
                         std::span<const std::uint8_t> data) {
    TBytes out = {0x24};
    PutBe32(out, wireNumber);
    out.push_back(channel);
    PutBe16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    AppendCrcBe(out);
    return out;
}

// The CRC covers the first byte too, so it has to be recomputed after the marker changes from 0x24
// to 0x26.
TBytes BuildAmpPacket(std::uint32_t number, std::uint8_t command,
                      std::span<const std::uint8_t> data) {
    TBytes out = BuildDollarPacket(number, command, data);
    out[0] = 0x26;
    out.resize(out.size() - 2);
    AppendCrcBe(out);
    return out;
}

// Only 0xFD and 0xFE expand, so the output is at most twice the input. For example, FE 01 becomes
// FD EE 01.
TBytes StuffType1(std::span<const std::uint8_t> data) {
    TBytes out;
    for (const std::uint8_t b : data) {
        if (b == 0xFD) {
            out.insert(out.end(), {0xFD, 0xED});
        } else if (b == 0xFE) {
            out.insert(out.end(), {0xFD, 0xEE});
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// C0, C1 and C3 become C3 E0, C3 E1 and C3 E3. The first length is the unescaped data size; the
// second is the whole frame, with 6 header bytes and 1 trailer byte. For example, data C0 gives C0
// 00 00 01 00 09 C3 E0 C1, which is 9 bytes.
TBytes WrapType21(std::span<const std::uint8_t> data) {
    TBytes body;
    for (const std::uint8_t b : data) {
        if (b == 0xC0 || b == 0xC1 || b == 0xC3) {
            body.push_back(0xC3);
            body.push_back(static_cast<std::uint8_t>(b | 0x20));
        } else {
            body.push_back(b);
        }
    }
    TBytes out = {0xC0, 0x00};
    PutBe16(out, static_cast<std::uint16_t>(data.size()));
    PutBe16(out, static_cast<std::uint16_t>(body.size() + 7));
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(0xC1);
    return out;
}

// No escaping here; the length is the raw data size.
TBytes WrapType31(std::span<const std::uint8_t> data) {
    TBytes out = {0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01};
    PutBe16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), {0x0D, 0x0A});
    return out;
}

TBytes GatewayFraming(int type, std::uint32_t idd, std::span<const std::uint8_t> data,
                      std::uint8_t channel) {
    // Types 11 to 20 get '$' packets; 21 and 31 have their own frames; every other type, unknown
    // ones included, is stuffed.
    if (type >= 11 && type <= 20) {
        return BuildDollarPacket(DollarWireNumber(type, idd), channel, data);
    }
    if (type == 21) {
        return WrapType21(data);
    }
    if (type == 31) {
        return WrapType31(data);
    }
    return StuffType1(data);
}

std::uint32_t ClientSlotNumber(int type, std::uint32_t idd) {
    // Type 19 gateways number themselves raw (the variant word says so) and would not
    // recognise their own packets under the decimal reading, so they are addressed raw too.
    return type == 13 || type == 14 || type == 19 ? idd : WireDecimal(idd);
}

// The gateway socket fills the upper 16 bits and the client socket's low 16 bits fill the rest: 5
// and 7 give 0x00050007. The gateway socket is not masked.
std::uint32_t Type16ClientNumber(int gatewaySocket, int clientSocket) {
    return static_cast<std::uint32_t>(gatewaySocket) << 16 |
           (static_cast<std::uint32_t>(clientSocket) & 0xFFFF);
}

TBytes ServerWrapping(int type, std::uint32_t number, std::uint8_t channelByte,
                      std::span<const std::uint8_t> data) {
    if (type >= 11 && type <= 20) {
        return BuildAmpPacket(number, channelByte, data);
    }
    if (type == 21) {
        return WrapType21(data);
    }
    if (type == 31) {
        return WrapType31(data);
    }
    return StuffType1(data);
}

// Command 0xF0 with one data byte 01, which gives 11 bytes.
TBytes BuildOfflineNotice(std::uint32_t number) {
    const std::uint8_t data[] = {0x01};
    return BuildAmpPacket(number, 0xF0, data);
}

// Ten bytes is the smallest packet: 8 header bytes and the CRC, with no data. Bytes after Size are
// ignored so a caller can step through a stream by Size. A bad CRC still yields the packet, with
// CrcOk false. For example, Length 3 needs at least 13 bytes.
std::optional<TAmpPacket> ParseAmpPacket(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 10 || bytes[0] != 0x26) {
        return std::nullopt;
    }
    TAmpPacket packet;
    packet.Number = Be32(bytes, 1);
    packet.Command = bytes[5];
    packet.Length = Be16(bytes, 6);
    packet.Size = packet.Length + 10u;
    if (bytes.size() < packet.Size) {
        return std::nullopt;
    }
    packet.Data.assign(bytes.begin() + 8, bytes.begin() + 8 + packet.Length);
    packet.CrcOk = CRC16(bytes.first(packet.Length + 8u)) == Be16(bytes, packet.Length + 8u);
    return packet;
}

std::optional<TPacketTime> ParsePacketTime(std::span<const std::uint8_t> data) {
    if (data.size() != 8) {
        return std::nullopt;
    }
    return TPacketTime{Be16(data, 0), data[2], data[3], data[4], data[5], Be16(data, 6)};
}

// Seconds live inside Millis, so tm_sec stays 0. The checks allow day 31 in any month, and mktime
// carries a day that does not exist into the next month. tm_isdst -1 leaves daylight saving to the
// library.
std::optional<double> SecondsBeforeNow(const TPacketTime& time) {
    if (time.Month < 1 || time.Month > 12 || time.Day < 1 || time.Day > 31 || time.Hour > 23 ||
        time.Minute > 59 || time.Millis > 59999) {
        return std::nullopt;
    }
    std::tm fields{};
    fields.tm_year = time.Year - 1900;
    fields.tm_mon = time.Month - 1;
    fields.tm_mday = time.Day;
    fields.tm_hour = time.Hour;
    fields.tm_min = time.Minute;
    fields.tm_sec = 0;
    fields.tm_isdst = -1;
    const std::time_t start = std::mktime(&fields);
    if (start == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    const double then = static_cast<double>(start) + time.Millis / 1000.0;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now - then;
}

// Requires exactly 24 bytes: 14 digits and the 10-character tail. The seconds field is scaled into
// Millis, so "07" gives 7000. Value ranges are checked only later, by SecondsBeforeNow.
std::optional<TPacketTime> ParseClockCommand(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view Tail = ",MOD=DAT,\r";
    if (bytes.size() != 14 + Tail.size() ||
        !std::equal(Tail.begin(), Tail.end(), bytes.begin() + 14)) {
        return std::nullopt;
    }
    const int fields[] = {Digits(bytes, 0, 4), Digits(bytes, 4, 2),  Digits(bytes, 6, 2),
                          Digits(bytes, 8, 2), Digits(bytes, 10, 2), Digits(bytes, 12, 2)};
    if (std::any_of(std::begin(fields), std::end(fields), [](int f) { return f < 0; })) {
        return std::nullopt;
    }
    return TPacketTime{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5] * 1000};
}

TBytes BuildBindingMessage(std::uint32_t number, std::string_view nameCp1251, std::size_t size) {
    TBytes out;
    PutLe32(out, number);
    out.insert(out.end(), {127, 0, 0, 1, 0, 0});
    out.resize(40, 0);
    PutText(out, 10, nameCp1251, 30);
    out.resize(size, 0);
    return out;
}

TBytes BuildTypeQuery(std::uint32_t gatewayNumber) {
    TBytes out;
    // Stored little-endian as FD FF FF FF, then the gateway number, padded with zeros to 40 bytes.
    PutLe32(out, 0xFFFFFFFD);
    PutLe32(out, gatewayNumber);
    out.resize(40, 0);
    return out;
}

TBytes BuildCommandFrame(std::uint16_t command, std::span<const std::uint8_t> data) {
    return EncodeRequestFrame("127.0.0.1", ClientAddressText, command, data);
}

// The length byte counts characters and wraps for keys longer than 255. Each character is followed
// by a 0 byte: "ab" gives 02 61 00 62 00.
TBytes KeyField(std::string_view key) {
    TBytes out{static_cast<std::uint8_t>(key.size())};
    for (const char c : key) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

TBytes NumberField(std::uint32_t number) {
    TBytes out;
    PutLe32(out, number);
    return out;
}

// 35 data bytes: number at 0-3, channel at 4 and the name at 5-33, with byte 34 always left 0.
TBytes BuildBindFrame(std::uint32_t number, std::uint8_t channel, std::string_view nameCp1251) {
    TBytes data;
    PutLe32(data, number);
    data.push_back(channel);
    data.resize(35, 0);
    PutText(data, 5, nameCp1251, 29);
    return BuildCommandFrame(CommandBind, data);
}

TBytes BuildInfoFrame(std::uint32_t number) {
    TBytes data;
    PutLe32(data, number);
    return BuildCommandFrame(CommandInfo, data);
}

TBytes BuildDeleteFrame(std::uint32_t decimalNumber) {
    TBytes data;
    PutLe32(data, decimalNumber);
    return BuildCommandFrame(CommandDelete, data);
}

// Start first, then count, each as two little-endian bytes.
TBytes BuildListFrame(std::uint16_t start, std::uint16_t count) {
    TBytes data;
    PutLe16(data, start);
    PutLe16(data, count);
    return BuildCommandFrame(CommandList, data);
}

// Each entry is 12 bytes: a 16-bit index, the 64-bit number as two little-endian halves with the
// low half first, then a 16-bit status. For example, 2 entries need at least 28 bytes. Count is
// kept as read and is not compared with the number of entries.
std::optional<TListReply> ParseListReply(std::span<const std::uint8_t> data) {
    if (data.size() < 4) {
        return std::nullopt;
    }
    TListReply reply;
    reply.Count = Le16(data, 0);
    const std::size_t entries = Le16(data, 2);
    constexpr std::size_t EntrySize = 2 + 8 + 2;
    if (data.size() < 4 + entries * EntrySize) {
        return std::nullopt;
    }
    for (std::size_t k = 0; k < entries; ++k) {
        const std::size_t at = 4 + k * EntrySize;
        TListEntry entry;
        entry.Index = Le16(data, at);
        entry.Idd = Le32(data, at + 2) | static_cast<std::uint64_t>(Le32(data, at + 6)) << 32;
        entry.Status = Le16(data, at + 10);
        reply.Entries.push_back(entry);
    }
    return reply;
}

} // namespace vexa::test_support
