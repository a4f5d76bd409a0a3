// Fixed-capacity single-byte strings with a length byte, as stored in rows and files.
// Never trusts the length byte: a record read from disk or the wire may claim more than fits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vexa {

// One length byte followed by N bytes of code page 1251 text (N + 1 bytes in all).
template <std::size_t N>
struct TShortString {
    static_assert(N > 0 && N < 256);
    std::uint8_t Length;
    char Text[N];

    static constexpr std::size_t Capacity = N;

    // The stored bytes; a length byte above the capacity is clamped to it.
    std::string_view View() const { return {Text, std::min<std::size_t>(Length, N)}; }
    std::string Str() const { return std::string(View()); }
    bool Empty() const { return View().empty(); }

    // Stores at most N bytes; the rest of the text is dropped. Unused bytes are zeroed so
    // that records written to disk are reproducible.
    void Assign(std::string_view bytes) {
        const std::size_t n = std::min(bytes.size(), N);
        // An empty view may carry a null pointer, which memcpy may not be given even for 0.
        if (n > 0) {
            std::memcpy(Text, bytes.data(), n);
        }
        std::memset(Text + n, 0, N - n);
        Length = static_cast<std::uint8_t>(n);
    }
    void Clear() { Assign({}); }

    bool operator==(std::string_view bytes) const { return View() == bytes; }
};

} // namespace vexa
