// Bounded readers and writers for the fields of exchange messages.
#include "common/exchange_codec.h"

#include "common/frame_codec.h"
#include "platform/codepage.h"

#include <bit>
#include <cstring>

namespace vexa {
namespace {

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Expects a month from 1 to 12. IsValidWireDate checks that before calling, so the table index
    // stays in range.
    return month == 2 && IsLeapYear(year) ? 29 : Days[month - 1];
}

bool IsValidWireDate(const TCalendar& c) {
    // The range checks run before DaysInMonth through short-circuit evaluation. For example, 29
    // February 2024 passes and 29 February 2023 fails.
    return c.Year >= 1 && c.Year <= 9999 && c.Month >= 1 && c.Month <= 12 && c.Day >= 1 &&
           c.Day <= DaysInMonth(c.Year, c.Month) && c.Hour < 24 && c.Minute < 60 && c.Second < 60;
}

} // namespace

double ReadWireDouble(TByteReader& reader) {
    // The eight little-endian bytes become the double's bit pattern. A failed reader yields zero
    // bits, which is 0.0.
    return std::bit_cast<double>(reader.ReadLe<std::uint64_t>());
}

TDateTime ReadWireDateTime(TByteReader& reader) {
    TCalendar c;
    // Same field order as TWireWriter::WriteDateTime.
    c.Day = reader.ReadU8();
    c.Month = reader.ReadU8();
    c.Year = reader.ReadLe<std::uint16_t>();
    c.Hour = reader.ReadU8();
    c.Minute = reader.ReadU8();
    c.Second = reader.ReadU8();
    // A record that ended early has already failed the reader, so it is not validated.
    if (!reader.Ok()) {
        return 0;
    }
    // Bytes that fit but name no date, such as month 13 or 31 April, fail the reader so that one
    // Ok() check covers them.
    if (!IsValidWireDate(c)) {
        reader.Fail();
        return 0;
    }
    return EncodeDateTime(c);
}

// Low byte first: 0x1234 is written as 34 12.
void TWireWriter::WriteU16(std::uint16_t v) {
    Bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    Bytes.push_back(static_cast<std::uint8_t>(v >> 8));
}

void TWireWriter::WriteU32(std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        Bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

void TWireWriter::WriteU64(std::uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) {
        Bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// The bit pattern is written as a little-endian 64-bit integer, which mirrors ReadWireDouble.
void TWireWriter::WriteDouble(double v) {
    WriteU64(std::bit_cast<std::uint64_t>(v));
}

bool TWireWriter::WriteText(std::string_view utf8) {
    const std::u16string units = Utf8ToUtf16(utf8);
    // The limit counts UTF-16 units, not UTF-8 bytes, and a character outside the Basic
    // Multilingual Plane takes two units. On failure nothing is appended.
    if (units.size() > MaxWideStringUnits) {
        Failed = true;
        return false;
    }
    // For example, "Hi" becomes 02 48 00 69 00.
    WriteU8(static_cast<std::uint8_t>(units.size()));
    for (const char16_t unit : units) {
        WriteU16(static_cast<std::uint16_t>(unit));
    }
    return true;
}

bool TWireWriter::WriteDateTime(TDateTime t) {
    const TCalendar c = DecodeDateTime(t);
    // Applies the same rule as ReadWireDateTime, so every date written can be read back.
    if (!IsValidWireDate(c)) {
        Failed = true;
        return false;
    }
    WriteU8(static_cast<std::uint8_t>(c.Day));
    WriteU8(static_cast<std::uint8_t>(c.Month));
    WriteU16(static_cast<std::uint16_t>(c.Year));
    WriteU8(static_cast<std::uint8_t>(c.Hour));
    WriteU8(static_cast<std::uint8_t>(c.Minute));
    WriteU8(static_cast<std::uint8_t>(c.Second));
    return true;
}

void TWireWriter::WriteBytes(std::span<const std::uint8_t> bytes) {
    Bytes.insert(Bytes.end(), bytes.begin(), bytes.end());
}

bool WriteParameter(TWireWriter& writer, const TParameter& parameter) {
    // pType is checked before anything is encoded, because it selects which value goes on the
    // wire.
    if (parameter.pType >= ParameterTypeCount) {
        writer.Fail();
        return false;
    }
    // Encode into a scratch writer first so that a failed field leaves no half parameter.
    TWireWriter w;
    // The order is ID, name, type, then value, which is the order ReadParameter reads.
    w.WriteI32(parameter.pID);
    w.WriteText(parameter.pName);
    w.WriteU8(parameter.pType);
    switch (parameter.pType) {
    case 0:
        w.WriteBool(parameter.pBooleanValue);
        break;
    case 1:
        w.WriteI64(parameter.pInt64Value);
        break;
    case 2:
        w.WriteDouble(parameter.pDoubleValue);
        break;
    case 3:
        w.WriteText(parameter.pStringValue);
        break;
    // Only type 4 reaches this branch, since the check above rejects pType of 5 or more.
    default:
        w.WriteDateTime(parameter.pDateTimeValue);
        break;
    }
    if (!w.Ok()) {
        writer.Fail();
        return false;
    }
    // Appends even when `writer` had already failed, but the result then reports false.
    writer.WriteBytes(w.Data());
    return writer.Ok();
}

std::optional<TParameter> ReadParameter(TByteReader& reader) {
    TParameter p;
    // The unsigned value is reinterpreted as two's-complement signed.
    p.pID = static_cast<std::int32_t>(reader.ReadLe<std::uint32_t>());
    p.pName = ReadWireText(reader);
    p.pType = reader.ReadU8();
    switch (p.pType) {
    case 0:
        p.pBooleanValue = reader.ReadU8() != 0;
        break;
    case 1:
        p.pInt64Value = static_cast<std::int64_t>(reader.ReadLe<std::uint64_t>());
        break;
    case 2:
        p.pDoubleValue = ReadWireDouble(reader);
        break;
    case 3:
        p.pStringValue = ReadWireText(reader);
        break;
    case 4:
        p.pDateTimeValue = ReadWireDateTime(reader);
        break;
    default:
        return std::nullopt; // the size of an unknown value is unknown: nothing after it is
                             // readable
    }
    // A single check covers the ID, name and value reads together.
    if (!reader.Ok()) {
        return std::nullopt;
    }
    return p;
}

std::optional<std::size_t> CopyWideStringToArray(std::span<std::uint8_t> buffer,
                                                 std::size_t position, std::string_view text) {
    TWireWriter writer;
    // The text is encoded first so that its exact size (1 + 2 × units) is known. Position is
    // compared with the size before the subtraction, so the subtraction cannot wrap.
    if (!writer.WriteText(text) || position > buffer.size() ||
        buffer.size() - position < writer.Data().size()) {
        return std::nullopt;
    }
    std::memcpy(buffer.data() + position, writer.Data().data(), writer.Data().size());
    // For example, "Hi" at position 10 writes 5 bytes and returns 15.
    return position + writer.Data().size();
}

bool WideStringFromArray(std::span<const std::uint8_t> buffer, std::string& text,
                         std::size_t& position) {
    // ReadStringField reads through its own reader, so `text` and `position` change only on
    // success.
    auto field = ReadStringField(buffer, position);
    if (!field) {
        return false;
    }
    text = std::move(field->Text);
    position = field->Position;
    return true;
}

std::array<std::uint8_t, 4> GetIPFromStr(std::string_view text) {
    return AddressToBytes(text);
}

std::array<std::uint8_t, GateRowMessageSize> EncodeGateRowMessage(const TGateRowMessage& message) {
    std::array<std::uint8_t, GateRowMessageSize> out{};
    // Bytes 0 and 1 hold the value 1 as a little-endian word; byte 1 stays zero from the
    // initialiser.
    out[0] = 1;
    out[2] = static_cast<std::uint8_t>(message.Count & 0xFF);
    out[3] = static_cast<std::uint8_t>(message.Count >> 8);
    out[4] = static_cast<std::uint8_t>(message.Index & 0xFF);
    out[5] = static_cast<std::uint8_t>(message.Index >> 8);
    // The row fills offsets 6 to the end, exactly GateDescSize bytes.
    const auto row = GateDescToBytes(message.Row);
    std::memcpy(out.data() + 6, row.data(), row.size());
    return out;
}

std::optional<TGateRowMessage> DecodeGateRowMessage(std::span<const std::uint8_t> data) {
    TByteReader reader(data);
    // The leading word is read only to move past it.
    reader.ReadLe<std::uint16_t>();
    TGateRowMessage message;
    message.Count = reader.ReadLe<std::uint16_t>();
    message.Index = reader.ReadLe<std::uint16_t>();
    const auto row = reader.ReadBytes(GateDescSize);
    // When the buffer is short, the Ok() check stops evaluation before GateDescFromBytes sees the
    // empty span.
    if (!reader.Ok() || !GateDescFromBytes(row, message.Row)) {
        return std::nullopt;
    }
    return message;
}

} // namespace vexa
