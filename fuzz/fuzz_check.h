// What every fuzz target shares: the one check (a promise of the decoder that does not hold
// stops the run at once, so that libFuzzer keeps the input that broke it) and the input seen
// as text. Fuzz targets only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace vexa::fuzz {

inline void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The input bytes as the text of a file, for the decoders of text formats.
inline std::string_view InputText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace vexa::fuzz
