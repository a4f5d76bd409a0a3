// Whole-file reads and crash-safe writes. A file that holds state is never rewritten in
// place: it is written beside itself, flushed to disk and renamed over the old one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa {

// The whole file, or nothing when it cannot be opened or read. maxBytes guards against
// reading a huge file by mistake.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::filesystem::path& path,
                                                       std::size_t maxBytes = 64u << 20);
std::optional<std::string> ReadTextFile(const std::filesystem::path& path,
                                        std::size_t maxBytes = 16u << 20);

// Writes path + ".new", fsyncs it, renames it over path and fsyncs the folder. On any
// failure the old file is untouched and false is returned.
bool WriteFileAtomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view text);

// Appends to a file, creating it when missing.
bool AppendToFile(const std::filesystem::path& path, std::string_view text);

// Appends as AppendToFile, but a file that the text would take past limit bytes is first
// renamed to path + ".1" (replacing the older one), and the text starts a new file. The two
// together hold at most about twice limit; a single text longer than limit is still
// written whole, alone in its file. A rename that fails leaves the file to grow rather than
// lose the text.
bool AppendToFileRotated(const std::filesystem::path& path, std::string_view text,
                         std::int64_t limit);

// The name AppendToFileRotated moves a full file to: path + ".1".
std::filesystem::path RotatedName(const std::filesystem::path& path);

// File size, or -1 when the file does not exist or is not a regular file.
std::int64_t FileSizeOf(const std::filesystem::path& path);

} // namespace vexa
