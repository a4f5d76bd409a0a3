// The one reader of bytes that come from outside (sockets, files): every decoder takes its
// numbers and byte runs through it. It never reads outside its span, never throws and never
// reinterprets received bytes as another type; a read that does not fit says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace vexa {

// Header-only and free of allocation and virtual calls, so that the relay's splitters can
// read through it on every block without paying for it.
//
// Two ways of reading:
// - At a position (U8At, LeAt<std::uint16_t>, BytesAt, ...): the value, or nothing when
//   any byte of it lies outside the span. These neither move nor fail the reader.
// - In sequence (ReadU8, ReadBe<std::uint32_t>, ReadBytes, ...): from Position() on. The
//   first read that does not fit fails the reader for good: it and every later read give
//   zero or an empty span and leave the position where the failure found it, so a decoder
//   may read a whole record and check Ok() once at the end.
// A position beyond the end given to the constructor fails the reader at once.
class TByteReader {
  public:
    constexpr TByteReader() noexcept = default;
    constexpr explicit TByteReader(std::span<const std::uint8_t> bytes,
                                   std::size_t position = 0) noexcept
        : Data(bytes), Pos(position > bytes.size() ? bytes.size() : position),
          Failed(position > bytes.size()) {}

    constexpr std::span<const std::uint8_t> Bytes() const noexcept { return Data; }
    constexpr std::size_t Size() const noexcept { return Data.size(); }

    // --- At a position ---

    // `count` bytes from `at` lie inside the span (no overflow for any pair of values).
    constexpr bool Has(std::size_t at, std::size_t count) const noexcept {
        return at <= Data.size() && count <= Data.size() - at;
    }
    constexpr std::optional<std::uint8_t> U8At(std::size_t at) const noexcept {
        return at < Data.size() ? std::optional<std::uint8_t>(Data[at]) : std::nullopt;
    }
    // An unsigned integer of 2, 4 or 8 bytes, least or most significant byte first.
    template <typename T>
    constexpr std::optional<T> LeAt(std::size_t at) const noexcept {
        return UnsignedAt<T, false>(at);
    }
    template <typename T>
    constexpr std::optional<T> BeAt(std::size_t at) const noexcept {
        return UnsignedAt<T, true>(at);
    }
    // The bytes [at, at + count) as a view into the span.
    constexpr std::optional<std::span<const std::uint8_t>>
    BytesAt(std::size_t at, std::size_t count) const noexcept {
        if (!Has(at, count)) {
            return std::nullopt;
        }
        return Data.subspan(at, count);
    }
    // The same with the length in the type, for callers that take a fixed-size span.
    template <std::size_t Count>
    constexpr std::optional<std::span<const std::uint8_t, Count>>
    BytesAt(std::size_t at) const noexcept {
        if (!Has(at, Count)) {
            return std::nullopt;
        }
        return Data.subspan(at).template first<Count>();
    }

    // --- In sequence ---

    constexpr bool Ok() const noexcept { return !Failed; }
    constexpr std::size_t Position() const noexcept { return Pos; }
    // Bytes left after the position; none once the reader has failed.
    constexpr std::size_t Remaining() const noexcept { return Failed ? 0 : Data.size() - Pos; }
    // The bytes left after the position; empty once the reader has failed.
    constexpr std::span<const std::uint8_t> Rest() const noexcept {
        return Failed ? std::span<const std::uint8_t>() : Data.subspan(Pos);
    }
    // For a value that fits but is not valid (an impossible date): the decoder fails the
    // reader so that one Ok() at the end covers it too.
    constexpr void Fail() noexcept { Failed = true; }

    constexpr std::uint8_t ReadU8() noexcept { return Take<std::uint8_t, false>(); }
    // As LeAt and BeAt, at the position.
    template <typename T>
    constexpr T ReadLe() noexcept {
        return Take<T, false>();
    }
    template <typename T>
    constexpr T ReadBe() noexcept {
        return Take<T, true>();
    }
    // The next `count` bytes as a view into the span; empty, and the reader failed, when
    // fewer are left.
    constexpr std::span<const std::uint8_t> ReadBytes(std::size_t count) noexcept {
        if (Failed || !Has(Pos, count)) {
            Failed = true;
            return {};
        }
        const auto out = Data.subspan(Pos, count);
        Pos += count;
        return out;
    }
    // Moves past `count` bytes; false (and the reader failed) when fewer are left.
    constexpr bool Skip(std::size_t count) noexcept {
        ReadBytes(count);
        return !Failed;
    }

  private:
    template <typename T, bool BigEndian>
    constexpr std::optional<T> UnsignedAt(std::size_t at) const noexcept {
        static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
                      (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
        if (!Has(at, sizeof(T))) {
            return std::nullopt;
        }
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t k = BigEndian ? i : sizeof(T) - 1 - i;
            value = static_cast<T>(static_cast<T>(value << 8U) | Data[at + k]);
        }
        return value;
    }

    template <typename T, bool BigEndian>
    constexpr T Take() noexcept {
        if (Failed) {
            return 0;
        }
        const std::optional<T> value = UnsignedAt<T, BigEndian>(Pos);
        if (!value) {
            Failed = true;
            return 0;
        }
        Pos += sizeof(T);
        return *value;
    }

    std::span<const std::uint8_t> Data;
    std::size_t Pos = 0;
    bool Failed = false;
};

// The bytes before the first 0 byte, or all of them: the text of a zero-ended field.
constexpr std::span<const std::uint8_t> BeforeZero(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0) {
        ++length;
    }
    return bytes.first(length);
}

} // namespace vexa
