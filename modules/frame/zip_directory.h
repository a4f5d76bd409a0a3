// The sizes a zip package's directory states for its entries. liborcus allocates an
// entry's stated size before it unpacks a byte, so the reader process looks at the claims
// first and refuses what no workbook needs. Reads outside bytes; never throws.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace vexa {

// The most one entry may unpack to: far beyond any sheet the modules read, far below what
// would exhaust the reader's memory.
inline constexpr std::uint64_t MaxPartBytes = 256u << 20;

struct TEntrySizes {
    std::uint64_t Compressed = 0;
    std::uint64_t Unpacked = 0;
};

// Each entry's stated sizes by name (the larger claim for a name given twice), from the
// directory that liborcus reads too (the last end record in the file). Nothing when the
// directory cannot be read whole.
std::optional<std::map<std::string, TEntrySizes>>
ZipEntrySizes(std::span<const std::uint8_t> bytes);

// The directory reads whole and no entry claims more than the package holds compressed or
// more than MaxPartBytes unpacked.
bool ZipClaimsFit(std::span<const std::uint8_t> bytes);

} // namespace vexa
