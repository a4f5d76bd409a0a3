// The service frame codec of the gateway and client ports: the block decoder, the reply and
// request encoders, addresses as dotted text and the string field inside command data.
// The decoder treats every block as hostile: it never writes or reads past its bounds.
#pragma once

#include "common/byte_reader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// A data length of this or more in a frame header ends the scan of a block.
inline constexpr std::uint32_t FrameLengthLimit = 8209;

struct TDecodedFrame {
    bool Valid = false;
    std::uint16_t Command = 0;
    std::uint16_t Parameter = 0;
    std::uint32_t Length = 0;
    // Dotted text of the source address (header bytes 4 to 7).
    std::string Address;
    std::vector<std::uint8_t> Data;
};

// Scans one received block for service frames. Accepts any bytes. The result is valid when
// at least one frame had a matching size and checksum; with several, the last valid frame
// wins, and its data stay as they were even when a broken frame follows it. Bytes outside
// frames are ignored. A header whose length field is FrameLengthLimit or more ends the
// scan (an earlier valid frame still counts). A frame too short to hold a header, or
// larger than the largest valid frame (FrameLengthLimit - 1 + 18 bytes), is not a frame;
// its bytes are counted but never stored.
TDecodedFrame DecodeFrame(std::span<const std::uint8_t> block);

// A reply of the server: the command gets bit 0x8000, the parameter is 0. The server
// passes its own address (ServerIP) as sourceText.
std::vector<std::uint8_t> EncodeFrame(std::string_view destinationText, std::string_view sourceText,
                                      std::uint16_t command, std::span<const std::uint8_t> data);
// A request as tools and the viewer send it: the command goes out as given.
std::vector<std::uint8_t> EncodeRequestFrame(std::string_view destinationText,
                                             std::string_view sourceText, std::uint16_t command,
                                             std::span<const std::uint8_t> data,
                                             std::uint16_t parameter = 0);

// Dotted text to four bytes in text order: each of four parts is a decimal number of which
// the low 8 bits are kept; text after a fourth part is ignored. Any part that is missing,
// empty, not all digits or beyond 32 bits gives 127, 0, 0, 1.
std::array<std::uint8_t, 4> AddressToBytes(std::string_view text);
// "a.b.c.d" of four address bytes.
std::string AddressText(std::span<const std::uint8_t, 4> bytes);

struct TStringField {
    std::string Text; // UTF-8
    std::size_t Position = 0;
};

// Reads a string field at `position`: a count byte c, then c UTF-16 code units, low byte
// first. Nothing when the count byte or any unit lies beyond the data. The new position is
// position + 1 + 2c. Unpaired surrogates become U+FFFD.
std::optional<TStringField> ReadStringField(std::span<const std::uint8_t> data,
                                            std::size_t position);
// The same field read in sequence: its text, with the reader moved past the field. A field
// that does not fit fails the reader (see TByteReader) and reads as empty.
std::string ReadWireText(TByteReader& reader);

} // namespace vexa
