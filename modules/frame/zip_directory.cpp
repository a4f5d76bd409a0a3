// The zip's own directory, read before the zip library sees the package: the library
// allocates what an entry claims, so the claims are checked here first.
#include "modules/frame/zip_directory.h"

#include "common/byte_reader.h"

#include <algorithm>

namespace vexa {

// Walks the central directory from the end record nearest the file's end and collects each entry's
// two stated sizes by name. Any failed read, wrong entry signature or name that does not fit
// returns nothing, so a damaged directory never yields a partial map.
std::optional<std::map<std::string, TEntrySizes>>
ZipEntrySizes(std::span<const std::uint8_t> bytes) {
    constexpr std::uint32_t EndSignature = 0x06054b50;
    constexpr std::uint32_t EntrySignature = 0x02014b50;
    const TByteReader in(bytes);
    std::optional<std::size_t> end;
    // Searches backwards from the last four bytes, so the final end record wins over any earlier
    // one. The at == 0 check stops the unsigned counter before it would wrap, and a package under
    // four bytes skips the loop.
    for (std::size_t at = bytes.size() >= 4 ? bytes.size() - 4 : 0; bytes.size() >= 4; --at) {
        if (in.LeAt<std::uint32_t>(at) == EndSignature) {
            end = at;
            break;
        }
        if (at == 0) {
            break;
        }
    }
    if (!end) {
        return std::nullopt;
    }
    const auto count = in.LeAt<std::uint16_t>(*end + 10);
    const auto directory = in.LeAt<std::uint32_t>(*end + 16);
    // A count of zero still reads and gives an empty map; only a failed read ends here.
    if (!count || !directory) {
        return std::nullopt;
    }
    std::map<std::string, TEntrySizes> sizes;
    std::size_t at = *directory;
    for (std::uint16_t i = 0; i < *count; ++i) {
        const auto signature = in.LeAt<std::uint32_t>(at);
        const auto compressed = in.LeAt<std::uint32_t>(at + 20);
        const auto unpacked = in.LeAt<std::uint32_t>(at + 24);
        const auto nameLength = in.LeAt<std::uint16_t>(at + 28);
        const auto extraLength = in.LeAt<std::uint16_t>(at + 30);
        const auto commentLength = in.LeAt<std::uint16_t>(at + 32);
        if (signature != EntrySignature || !compressed || !unpacked || !nameLength ||
            !extraLength || !commentLength) {
            return std::nullopt;
        }
        const auto name = in.BytesAt(at + 46, *nameLength);
        if (!name) {
            return std::nullopt;
        }
        // operator[] starts a new name at zero sizes, so the max below keeps the first claim and
        // later duplicates can only raise it.
        TEntrySizes& entry =
            sizes[std::string(reinterpret_cast<const char*>(name->data()), name->size())];
        // The same name twice: the larger claim counts.
        entry.Compressed = std::max<std::uint64_t>(entry.Compressed, *compressed);
        entry.Unpacked = std::max<std::uint64_t>(entry.Unpacked, *unpacked);
        // Each record is 46 fixed bytes followed by the name, the extra field and the comment. For
        // example, a 20-byte name with no extra field or comment puts the next record 66 bytes on.
        at += 46 + std::size_t{*nameLength} + *extraLength + *commentLength;
    }
    return sizes;
}

// For example, an entry claiming 300 MiB unpacked fails against the 256 MiB limit, however small
// the package is.
bool ZipClaimsFit(std::span<const std::uint8_t> bytes) {
    const auto sizes = ZipEntrySizes(bytes);
    return sizes && std::all_of(sizes->begin(), sizes->end(), [&bytes](const auto& entry) {
               return entry.second.Compressed <= bytes.size() &&
                      entry.second.Unpacked <= MaxPartBytes;
           });
}

} // namespace vexa
