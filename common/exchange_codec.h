// Field encodings inside the data of exchange messages: little-endian integers, Boolean,
// double, length-prefixed UTF-16 text, the 7-byte date, TParameter and the gateway row
// message. Readers never read past their span; writers refuse what cannot be encoded
// instead of truncating it.
#pragma once

#include "common/byte_reader.h"
#include "common/frame_codec.h"
#include "common/gate_desc.h"
#include "platform/datetime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa {

// The longest text a count byte can describe, in UTF-16 code units.
inline constexpr std::size_t MaxWideStringUnits = 255;
inline constexpr std::size_t WireDateTimeSize = 7;

// Fields of a message, read in sequence through a TByteReader. A field that does not fit,
// or a value that is not valid (an impossible date), fails the reader: the field reads as
// zero or empty, and so does every later one, so a decoder checks Ok() once at the end.
// Integers are little-endian (ReadLe); any Boolean byte other than 0 is true.
// Texts are string fields (ReadWireText, frame_codec.h).
double ReadWireDouble(TByteReader& reader);
// Day, month, year (2 bytes), hour, minute, second. Fails on a date that does not exist or
// a year outside 1 to 9999.
TDateTime ReadWireDateTime(TByteReader& reader);

// Appends fields to a byte buffer. A value that cannot be encoded (a text above 255 code
// units, a date outside the years 1 to 9999) fails the writer: nothing of that field is
// written and Ok() stays false, so the caller drops the whole message.
class TWireWriter {
  public:
    void WriteU8(std::uint8_t v) { Bytes.push_back(v); }
    void WriteU16(std::uint16_t v);
    void WriteU32(std::uint32_t v);
    void WriteU64(std::uint64_t v);
    void WriteI32(std::int32_t v) { WriteU32(static_cast<std::uint32_t>(v)); }
    void WriteI64(std::int64_t v) { WriteU64(static_cast<std::uint64_t>(v)); }
    void WriteBool(bool v) { WriteU8(v ? 1 : 0); }
    void WriteDouble(double v);
    // UTF-8 text as count byte and UTF-16 units. False (and the writer failed) when the
    // text needs more than 255 units.
    bool WriteText(std::string_view utf8);
    bool WriteDateTime(TDateTime t);
    void WriteBytes(std::span<const std::uint8_t> bytes);

    // Marks the message as not encodable (for composite fields built elsewhere).
    void Fail() { Failed = true; }
    bool Ok() const { return !Failed; }
    const std::vector<std::uint8_t>& Data() const { return Bytes; }
    std::vector<std::uint8_t> Release() { return std::move(Bytes); }

  private:
    std::vector<std::uint8_t> Bytes;
    bool Failed = false;
};

// One named statistic of a report. Texts are UTF-8 here and UTF-16 on the wire.
struct TParameter {
    std::int32_t pID = 0;
    std::string pName;
    // 0 Boolean, 1 64-bit integer, 2 double, 3 text, 4 date and time; it selects the one
    // value that goes on the wire.
    std::uint8_t pType = 0;
    bool pBooleanValue = false;
    std::int64_t pInt64Value = 0;
    double pDoubleValue = 0;
    std::string pStringValue;
    TDateTime pDateTimeValue = 0;
};

inline constexpr std::uint8_t ParameterTypeCount = 5;

// False when a text is too long, the date has no 7-byte form or pType is not 0 to 4; the
// writer is failed then and nothing of the parameter is written.
bool WriteParameter(TWireWriter& writer, const TParameter& parameter);
// Nothing when the bytes end early, pType is unknown or the date is impossible. Only the
// field selected by pType is filled.
std::optional<TParameter> ReadParameter(TByteReader& reader);

// The viewer's names for the text and address encodings, over a caller's buffer.
// Writes the text at `position`; the new position, or nothing when the text is too long or
// the buffer too short.
std::optional<std::size_t> CopyWideStringToArray(std::span<std::uint8_t> buffer,
                                                 std::size_t position, std::string_view text);
// Reads a text at `position` and advances it; false (and both left alone) when it does not
// fit in the buffer.
bool WideStringFromArray(std::span<const std::uint8_t> buffer, std::string& text,
                         std::size_t& position);
// Dotted text to four bytes, as AddressToBytes (unreadable text gives 127.0.0.1).
std::array<std::uint8_t, 4> GetIPFromStr(std::string_view text);

// Data of the gateway row message (the reply to TCommandCode::LogRequest): the value 1, the
// sender's Count, the row index, then the 348-byte row.
inline constexpr std::size_t GateRowMessageSize = 6 + GateDescSize;

struct TGateRowMessage {
    std::uint16_t Count = 0;
    std::uint16_t Index = 0;
    TGateDesc Row{};
};

std::array<std::uint8_t, GateRowMessageSize> EncodeGateRowMessage(const TGateRowMessage& message);
// Nothing unless at least GateRowMessageSize bytes are given; the leading value is not
// checked (no peer relies on it). Bytes after the row are ignored.
std::optional<TGateRowMessage> DecodeGateRowMessage(std::span<const std::uint8_t> data);

} // namespace vexa
