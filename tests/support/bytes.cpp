// Byte helpers behind tests/support/bytes.h.
#include "tests/support/bytes.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vexa::test_support {
namespace {

// Throws unless `width` bytes at `offset` lie inside `size`.
void CheckInside(std::size_t size, std::size_t offset, std::size_t width) {
    // Tests offset first so size - offset cannot wrap; size 10, offset 9, width 2 leaves 1 < 2 and
    // throws.
    if (offset > size || size - offset < width) {
        throw std::out_of_range("bytes " + std::to_string(offset) + "+" + std::to_string(width) +
                                " beyond " + std::to_string(size));
    }
}

// Little-endian: byte i holds bits 8i and up.
std::uint64_t ReadLe(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
    CheckInside(bytes.size(), offset, width);
    std::uint64_t value = 0;
    // Walks from the highest byte down, so bytes 34 12 become 0x1234.
    for (std::size_t i = width; i-- > 0;) {
        value = value << 8 | bytes[offset + i];
    }
    return value;
}

std::uint64_t ReadBe(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
    CheckInside(bytes.size(), offset, width);
    std::uint64_t value = 0;
    // Highest byte first: bytes 12 34 become 0x1234.
    for (std::size_t i = 0; i < width; ++i) {
        value = value << 8 | bytes[offset + i];
    }
    return value;
}

void AppendLe(TBytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        // Lowest byte first: 0x1234 with width 2 appends 34 12; bits above the width are dropped.
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void AppendBe(TBytes& out, std::uint64_t value, std::size_t width) {
    // Highest of the width bytes first: 0x1234 with width 2 appends 12 34.
    for (std::size_t i = width; i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

// Parts are appended in the given order; empty parts add nothing.
TBytes Concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    TBytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TBytes BytesOf(std::string_view text) {
    // Each char becomes one byte as is, with no encoding step.
    return TBytes(text.begin(), text.end());
}

void PutBe16(TBytes& out, std::uint16_t value) {
    AppendBe(out, value, 2);
}

void PutBe32(TBytes& out, std::uint32_t value) {
    AppendBe(out, value, 4);
}

void PutLe16(TBytes& out, std::uint16_t value) {
    AppendLe(out, value, 2);
}

void PutLe32(TBytes& out, std::uint32_t value) {
    AppendLe(out, value, 4);
}

void PutLe64(TBytes& out, std::uint64_t value) {
    AppendLe(out, value, 8);
}

// Only the two bytes at offset change; a span of size 2 takes offset 0 but throws at offset 1.
void SetLe16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
    CheckInside(bytes.size(), offset, 2);
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t Be16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(ReadBe(bytes, offset, 2));
}

std::uint32_t Be32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(ReadBe(bytes, offset, 4));
}

std::uint16_t Le16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(ReadLe(bytes, offset, 2));
}

std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(ReadLe(bytes, offset, 4));
}

std::uint64_t Le64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return ReadLe(bytes, offset, 8);
}

TBytes FileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing or unreadable file gives an empty vector, the same result as an empty file.
    if (!in) {
        return {};
    }
    // Reads to the end of the stream in binary, so no line endings are changed.
    return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so a failed flush also sets the state checked next.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::string HexDump(std::span<const std::uint8_t> bytes, std::size_t limit) {
    std::string out;
    // Two hex digits and the terminating null.
    char digits[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        if (!out.empty()) {
            out += ' ';
        }
        out += digits;
    }
    // Longer input is cut at limit and gets the full byte count; 100 bytes with limit 64 ends in "
    // ... (100 bytes)".
    if (bytes.size() > limit) {
        out += " ... (" + std::to_string(bytes.size()) + " bytes)";
    }
    // Empty input gives "(nothing)" so a message never ends in a blank.
    return out.empty() ? "(nothing)" : out;
}

} // namespace vexa::test_support
