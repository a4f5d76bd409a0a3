// Gateway identification: recognising the kind of a first block and reading its fields, and
// registering the result in the slot. Every field is read through TByteReader, which
// answers "absent" instead of reading past the bytes it was given; an absent field reads as 0
// or as an empty text.
#include "server/registration/identify_gateway.h"

#include "common/byte_reader.h"
#include "common/crc16.h"
#include "common/gateway_number.h"
#include "common/gateway_packets.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/text_format.h"
#include "server/core/language.h"
#include "server/core/settings.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace vexa {
namespace {

constexpr std::size_t IPTextCapacity = 20;
constexpr std::size_t IMEICapacity = 30;
constexpr std::size_t OperTextCapacity = 30;
constexpr std::size_t PhoneCapacity = 12;
constexpr std::string_view LoopbackText = "127.0.0.1";
constexpr std::string_view TextMarker = "AT$IMEI";
constexpr int TimeoutUnitSeconds = 240;

constexpr int NoOperatorMessage = 15;
constexpr int PhoneMessage = 16;

// Field texts of identification messages. A field that the message does not hold whole
// (the reader gave nothing) is an empty text.

// The bytes as they are.
std::string Raw(std::optional<std::span<const std::uint8_t>> field) {
    return field ? std::string(field->begin(), field->end()) : std::string();
}

// Text: every byte below 0x20 shown as a space.
std::string Text(std::optional<std::span<const std::uint8_t>> field) {
    std::string text = Raw(field);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
    return text;
}

// The field's bytes up to its first 0 byte (not part of the text).
std::string ZeroEnded(std::optional<std::span<const std::uint8_t>> field, bool asText) {
    if (!field) {
        return {};
    }
    const auto text = BeforeZero(*field);
    return asText ? Text(text) : Raw(text);
}

// The text appears somewhere in the bytes.
bool HoldsText(std::span<const std::uint8_t> bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end(),
                       [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); }) !=
           bytes.end();
}

std::string Clamp(std::string text, std::size_t capacity) {
    if (text.size() > capacity) {
        text.resize(capacity);
    }
    return text;
}

// A whole-number code of decimal digits only; nothing for anything else (signs, blanks).
std::optional<int> DigitsValue(std::string_view text) {
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// One to eight hexadecimal digits of either case; nothing otherwise.
std::optional<std::uint32_t> HexValue(std::string_view text) {
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value << 4 | digit;
    }
    return value;
}

std::string Substring(std::string_view text, std::size_t from, std::size_t count) {
    if (from >= text.size()) {
        return {};
    }
    return std::string(text.substr(from, count));
}

// TimeoutIn / divisor to the nearest integer, halves to the even neighbour. The record's
// period is one byte: a timeout setting too large for it gives the largest period rather
// than a wrapped, much shorter one.
std::uint8_t PeriodOfTimeout(int timeoutInSeconds, int divisor) {
    if (timeoutInSeconds <= 0) {
        return 0;
    }
    int quotient = timeoutInSeconds / divisor;
    const int twiceRest = 2 * (timeoutInSeconds % divisor);
    if (twiceRest > divisor || (twiceRest == divisor && quotient % 2 == 1)) {
        ++quotient;
    }
    return static_cast<std::uint8_t>(std::min(quotient, 255));
}

std::uint8_t KindOfPacketLength(std::size_t length) {
    switch (length) {
    case 35:
        return 12;
    case 20:
        return 13;
    case 22:
        return 14;
    case 24:
        return 15;
    case 23:
        return 16;
    case 25:
        return 17;
    case 26:
        return 18;
    default:
        return 11;
    }
}

std::int64_t DecimalFormNumber(std::uint32_t wire) {
    // Nine or more decimal digits name no gateway; 0 makes the record rejected, which is
    // what such a number would come to anyway.
    return static_cast<std::int64_t>(FromDecimalReading(wire).value_or(0));
}

// Kinds 1 to 4: fixed-length plain messages, number little-endian at bytes 0 to 3.
bool ReadPlainMessage(const TByteReader& r, TGateIdent& ident) {
    if (r.U8At(15).value_or(0) != 0) {
        return false;
    }
    ident.Number = r.LeAt<std::uint32_t>(0).value_or(0);
    ident.Phone = Raw(r.BytesAt(4, 11));
    ident.IPText = StrFormat(" %u.%u.%u.%u", r.U8At(16).value_or(0), r.U8At(17).value_or(0),
                             r.U8At(18).value_or(0), r.U8At(19).value_or(0));
    if (r.Size() >= 37) {
        ident.IMEI = Text(r.BytesAt(21, 16));
    }
    if (r.Size() >= 53) {
        ident.OperText = Text(r.BytesAt(37, 15));
    }
    if (r.Size() == 55) {
        const std::uint8_t tens = r.U8At(53).value_or(0);
        const std::uint8_t units = r.U8At(54).value_or(0);
        if (tens >= '0' && tens <= '9' && units >= '0' && units <= '9') {
            const int d = (tens - '0') * 10 + (units - '0');
            // d * 1.6 + 145 without the fraction, in integers so that no rounding of 1.6
            // can move a value; above 69 the result no longer fits a byte and stays at the
            // top instead of wrapping round to a weak signal.
            ident.Signal = static_cast<std::uint8_t>(std::min(145 + d * 16 / 10, 255));
        }
    }
    return true;
}

// The identity text of kinds 14 to 17 and 19, by module mode.
void ReadModuleIdentity(const TByteReader& r, std::size_t modeAt, TGateIdent& ident) {
    const std::uint8_t modeByte = r.U8At(modeAt).value_or(0);
    ident.Mode = static_cast<std::uint8_t>(modeByte >> 5);
    ident.Period = r.U8At(modeAt + 1).value_or(0);
    const std::size_t textAt = modeAt + 2;
    if (ident.Mode == 1 || ident.Mode == 2) {
        ident.OperText = ZeroEnded(r.BytesAt(textAt, 19), true);
        ident.IPText = LoopbackText;
    } else if (ident.Mode == 7) {
        ident.IPText = ZeroEnded(r.BytesAt(textAt, 19), false);
    }
    ident.Signal = r.U8At(textAt + 19).value_or(0);
}

// '$' identification packets. `r` covers the header and the data, never the CRC, so a field
// that the packet does not carry is absent rather than read from what follows it.
void ReadDollarPacket(const TByteReader& r, TGateIdent& ident) {
    const std::uint32_t wire = r.BeAt<std::uint32_t>(1).value_or(0);
    switch (ident.Kind) {
    case 12: {
        ident.Number = DecimalFormNumber(wire);
        const bool first = r.U8At(42).value_or(0) == 1;
        ident.OperText = first ? Text(r.BytesAt(8, 15)) : Text(r.BytesAt(25, 15));
        ident.Signal = first ? r.U8At(23).value_or(0) : r.U8At(40).value_or(0);
        ident.IPText = LoopbackText;
        break;
    }
    case 13:
        ident.Number = wire;
        ident.OperText = Text(r.BytesAt(8, 19));
        ident.Signal = r.U8At(27).value_or(0);
        ident.IPText = LoopbackText;
        break;
    case 14:
    case 16:
        ident.Number = wire;
        ReadModuleIdentity(r, 8, ident);
        break;
    case 15:
    case 17: {
        const bool raw = r.BeAt<std::uint16_t>(8).value_or(0) == 16;
        if (raw && ident.Kind == 15) {
            ident.Kind = 19;
        }
        ident.Number = raw ? static_cast<std::int64_t>(wire) : DecimalFormNumber(wire);
        ReadModuleIdentity(r, 10, ident);
        break;
    }
    case 18: {
        ident.Number = DecimalFormNumber(wire);
        ident.Period = r.U8At(8).value_or(0);
        const std::uint8_t face = r.U8At(9).value_or(0);
        const std::string_view label = face == 1 ? "WiFi:" : face == 2 ? "Eth:" : "";
        // The label alone says little when several gateways share a site; the text the
        // gateway sends after it (its network name) goes with it into the identity text.
        // With no known interface there is nothing to attach it to and it is left out.
        if (!label.empty()) {
            const std::string text = ZeroEnded(r.BytesAt(14, 20), true);
            ident.OperText = text.empty() ? std::string(label) : std::string(label) + " " + text;
        }
        ident.IPText = LoopbackText;
        break;
    }
    default: // 11 and every length without a kind of its own
        ident.Number = DecimalFormNumber(wire);
        ident.OperText = Text(r.BytesAt(8, 15));
        ident.Signal = r.U8At(23).value_or(0);
        ident.IPText = LoopbackText;
        break;
    }
}

// "Key=value" items separated by ","; the first item holding the key followed by "=" gives
// what follows its first key-length-plus-one characters.
std::string ItemValue(std::string_view text, std::string_view key) {
    const std::string pattern = std::string(key) + "=";
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view item = text.substr(start, end - start);
        if (item.find(pattern) != std::string_view::npos) {
            return std::string(item.substr(pattern.size()));
        }
        if (end == text.size()) {
            return {};
        }
        start = end + 1;
    }
}

// Kind 31: "AT$IMEI=...,IP=...,COLPROT=..." from the fourth character on.
bool ReadTextMessage(const TByteReader& r, TGateIdent& ident) {
    const std::string text = Text(TByteReader(r.Bytes(), 3).Rest());
    ident.IPText = ItemValue(text, "IP");
    ident.IMEI = ItemValue(text, "IMEI");
    (void)ItemValue(text, "COLPROT"); // sent by these gateways, no meaning for the server
    const auto number = HexValue(Substring(ident.IMEI, 7, 8));
    if (!number) {
        return false;
    }
    ident.Number = *number;
    return true;
}

// Kind 21: exactly 20 bytes, a hexadecimal text from byte 6 ended by a 0 before the last byte.
bool ReadTwentyByteMessage(const TByteReader& r, TGateIdent& ident) {
    // Bytes 6 up to the last one, which the 0 must come before.
    const auto field = TByteReader(r.Bytes(), 6).Rest();
    const auto digits = BeforeZero(field.first(field.empty() ? 0 : field.size() - 1));
    if (digits.size() + 1 >= field.size()) {
        return false;
    }
    const auto value = HexValue(Text(digits));
    if (!value) {
        return false;
    }
    // Unsigned: a text of eight digits from 8 up is a number above any valid gateway, not a
    // negative offset below 0x30000.
    ident.Number = 0x30000 + static_cast<std::int64_t>(*value);
    return true;
}

} // namespace

TGateIdent IdentifyGateway(std::span<const std::uint8_t> block, int timeoutInSeconds) {
    const std::size_t n = block.size();
    const TByteReader whole(block);
    TGateIdent ident;
    ident.DataOffset = static_cast<std::uint32_t>(n);
    std::span<const std::uint8_t> packetFields;
    if (n == 20) {
        ident.Kind = 21;
    }
    if (ident.Kind == 0) {
        const auto packet = ParseDollarPacket(block);
        // A packet of fewer than two data bytes is not an identification.
        if (packet && packet->Data.size() >= 2) {
            if (packet->Channel != 0) {
                return {};
            }
            ident.DataOffset = static_cast<std::uint32_t>(packet->Size);
            ident.Kind = KindOfPacketLength(packet->Data.size());
            packetFields = block.first(PacketHeaderSize + packet->Data.size());
        }
    }
    if (HoldsText(block, TextMarker)) {
        ident.Kind = 31;
        // The whole message is the identification text; nothing after it is payload.
        ident.DataOffset = static_cast<std::uint32_t>(n);
    }
    if (ident.Kind == 0) {
        switch (n) {
        case 21:
            ident.Kind = 1;
            break;
        case 37:
            ident.Kind = 2;
            break;
        case 53:
            ident.Kind = 3;
            break;
        case 55:
            ident.Kind = 4;
            break;
        default:
            return {};
        }
    }

    bool ok = true;
    switch (ident.Kind) {
    case 1:
    case 2:
    case 3:
    case 4:
        ok = ReadPlainMessage(whole, ident);
        ident.Period = PeriodOfTimeout(timeoutInSeconds, 60);
        break;
    case 21:
        ok = ReadTwentyByteMessage(whole, ident);
        ident.Period = PeriodOfTimeout(timeoutInSeconds, 20);
        break;
    case 31:
        ok = ReadTextMessage(whole, ident);
        ident.Period = PeriodOfTimeout(timeoutInSeconds, 60);
        break;
    default:
        ReadDollarPacket(TByteReader(packetFields), ident);
        if (ident.Kind >= 11 && ident.Kind <= 13) {
            ident.Period = PeriodOfTimeout(timeoutInSeconds, 60);
        }
        break;
    }
    if (!ok) {
        return {};
    }
    ident.NumberText = StrFormat("%08llX", static_cast<unsigned long long>(ident.Number));
    if (ident.Kind != 21 && ident.Kind != 31 && ident.Number == 0) {
        return {};
    }
    ident.IPText = Clamp(std::move(ident.IPText), IPTextCapacity);
    ident.IMEI = Clamp(std::move(ident.IMEI), IMEICapacity);
    ident.OperText = Clamp(std::move(ident.OperText), OperTextCapacity);
    ident.Phone = Clamp(std::move(ident.Phone), PhoneCapacity);
    return ident;
}

namespace {

// Operators 1..8 as UTF-8; the slots keep them in code page 1251.
constexpr std::array<std::string_view, 8> OperatorNames = {
    "МТС", "Билайн", "Мегафон", "Velcom", "МТС", "Life", "Tele2", "МОТИВ",
};

struct TCodeRange {
    int First;
    int Last;
    int Operator;
};

// Table A (ICCID country and issuer digits) and table B (IMSI: last country digit and network
// code) hold one code per operator, in operator order.
constexpr std::array<int, 8> IccidCodes = {70101, 70199, 70102, 37501, 37502, 37504, 70120, 70135};
constexpr std::array<int, 8> ImsiCodes = {1, 99, 2, 701, 702, 704, 20, 35};
// Table C: the three digits after the trunk prefix of a telephone number.
constexpr std::array<TCodeRange, 12> PhoneCodes = {{
    {910, 919, 1},
    {980, 988, 1},
    {903, 903, 2},
    {905, 906, 2},
    {909, 909, 2},
    {960, 964, 2},
    {920, 937, 3},
    {754, 754, 4},
    {753, 753, 5},
    {752, 752, 6},
    {20, 20, 7},
    {35, 35, 8},
}};

int OperatorOfCode(const std::array<int, 8>& codes, std::optional<int> code) {
    if (!code) {
        return 0;
    }
    const auto found = std::find(codes.begin(), codes.end(), *code);
    return found == codes.end() ? 0 : static_cast<int>(found - codes.begin()) + 1;
}

int OperatorOfPhoneCode(int code) {
    for (const TCodeRange& range : PhoneCodes) {
        if (code >= range.First && code <= range.Last) {
            return range.Operator;
        }
    }
    return 0;
}

// Registration runs under the table lock and may register thousands of gateways a second:
// the language file is read once per file name and minute, not for every gateway.
std::string LanguageMessage(int code) {
    const auto settings = CurrentSettings();
    const std::string fileName = settings ? settings->LngFileName : std::string();
    static std::mutex cacheLock;
    static std::string cachedFile;
    static std::chrono::steady_clock::time_point cachedUntil;
    static std::map<int, std::string> cached;
    const auto now = std::chrono::steady_clock::now();
    std::scoped_lock lock(cacheLock);
    if (fileName != cachedFile || now >= cachedUntil) {
        cached.clear();
        cachedFile = fileName;
        cachedUntil = now + std::chrono::minutes(1);
    }
    auto found = cached.find(code);
    if (found == cached.end()) {
        found =
            cached.emplace(code, Utf8ToCp1251(GetMessage(std::filesystem::path(fileName), code)))
                .first;
    }
    return found->second;
}

// Oper from a table whose misses (not a number, or not listed) show "unknown operator".
void SetOperOrUnknown(TSocketsIn& slot, int number) {
    slot.Oper.Assign(number != 0 ? OperatorName(number) : LanguageMessage(NoOperatorMessage));
}

} // namespace

std::string OperatorName(int number) {
    if (number < 1 || number > static_cast<int>(OperatorNames.size())) {
        return {};
    }
    return Utf8ToCp1251(OperatorNames[static_cast<std::size_t>(number - 1)]);
}

int OperatorNumber(std::string_view oper) {
    for (int number = 1; number <= static_cast<int>(OperatorNames.size()); ++number) {
        if (OperatorName(number) == oper) {
            return number;
        }
    }
    return 0;
}

int OperatorOfIccidCode(std::string_view code) {
    return OperatorOfCode(IccidCodes, DigitsValue(code));
}

void RegisterGateway(int slot, const TGateIdent& ident) {
    if (slot < 0 || slot >= InSlotTotal) {
        return;
    }
    TSocketsIn& s = SocketsIn[static_cast<std::size_t>(slot)];
    const TDateTime now = Now();
    s.UDP = false;
    s.IDD = ident.Number;
    // The number index finds this slot for binding clients and for duplicate connections.
    NoteInIDD(slot, ident.Number);
    s.RSSI = ident.Signal;
    s.Option = 0;
    s.ConnectTime = now;
    s.Pending = false;
    s.Ver = ident.Kind;
    s.Identified = true;
    s.TimeOutSec = std::max<int>(ident.Period, 1) * TimeoutUnitSeconds;
    s.TimeOut = now + SecondsToDays(s.TimeOutSec);

    const auto registerIccid = [&] {
        SetOperOrUnknown(s, OperatorOfIccidCode(Substring(ident.OperText, 2, 5)));
        s.Info.Assign("ICCID: " + ident.OperText);
    };
    switch (ident.Kind) {
    case 13:
        registerIccid();
        break;
    case 14:
    case 15:
    case 16:
    case 17:
    case 19:
        if (ident.Mode == 1 || ident.Mode == 2) {
            registerIccid();
        } else if (ident.Mode == 7) {
            s.Info.Assign("LAN IP: " + ident.IPText);
        }
        break;
    case 18:
        s.Info.Assign(ident.OperText);
        break;
    default:
        if (!ident.OperText.empty()) {
            SetOperOrUnknown(
                s, OperatorOfCode(ImsiCodes, DigitsValue(Substring(ident.OperText, 2, 3))));
            s.Info.Assign("IMSI: " + ident.OperText);
        }
        if (!ident.Phone.empty()) {
            s.Info.Assign(LanguageMessage(PhoneMessage) + ident.Phone);
            const auto code = DigitsValue(Substring(ident.Phone, 1, 3));
            if (!code) {
                s.Oper.Assign(LanguageMessage(NoOperatorMessage));
            } else if (const int number = OperatorOfPhoneCode(*code); number != 0) {
                s.Oper.Assign(OperatorName(number));
            }
        }
        break;
    }
}

} // namespace vexa
