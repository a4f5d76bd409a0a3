// Reading the monthly archives: listing their entries and extracting one into a folder.
// Archives are outside bytes: a corrupt one gives a clear failure, and no entry is ever
// written outside the destination folder or allowed to fill the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// Bigger entries are refused (a minute file is 7.5 MB, a table file 13.3 MB).
inline constexpr std::uint64_t ArchiveEntryLimit = 64u << 20;
// The sum of all entries of one archive.
inline constexpr std::uint64_t ArchiveTotalLimit = 2048ull << 20;

struct TArchiveEntry {
    std::string Name; // as stored, "\" turned into "/"
    std::uint64_t Size = 0;
    bool Folder = false; // the stored name ends with a separator
};

struct TArchiveListing {
    bool Ok = false;
    std::string Error; // why not, for the operator
    std::vector<TArchiveEntry> Entries;
};

struct TExtractResult {
    bool Ok = false;
    std::string Error;
    int FilesWritten = 0;
};

// The entry name made safe to join below a folder: "\" and "/" both separate, empty and
// "." parts are dropped. Empty when the name is absolute ("/x", "C:x"), holds a ".." part
// or has no part left.
std::string SafeEntryPath(std::string_view name);

// Lists the entries. Fails on a missing or corrupt archive.
TArchiveListing ListArchive(const std::filesystem::path& file);
TArchiveListing ListArchive(std::span<const std::uint8_t> bytes);

// Reads every entry into memory and hands it on, without touching the disk: folders with
// empty data. Before anything is handed on, every name is checked with SafeEntryPath and
// every size against the limits; one bad entry refuses the whole archive. The sink gets
// the safe relative path. A data error (bad checksum, truncated) stops with a failure.
using TArchiveSink =
    std::function<bool(const std::string& path, bool folder, std::span<const std::uint8_t> data)>;
TExtractResult ReadArchive(std::span<const std::uint8_t> bytes, const TArchiveSink& sink);
TExtractResult ReadArchive(const std::filesystem::path& file, const TArchiveSink& sink);

// Extracts into destination (created when missing), replacing files of the same names:
// an archive written by the backup recreates "Log/..." inside destination.
TExtractResult ExtractArchive(const std::filesystem::path& file,
                              const std::filesystem::path& destination);
TExtractResult ExtractArchive(std::span<const std::uint8_t> bytes,
                              const std::filesystem::path& destination);

} // namespace vexa
