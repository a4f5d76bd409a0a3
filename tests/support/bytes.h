// Byte vectors for tests: the one alias, building blocks from text and parts, numbers put
// into and read back from bytes in either order, files read and written whole, and a hex
// dump for failure messages. The
// readers check their bounds and throw, so that a short reply fails its test instead of
// reading past the vector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::test_support {

using TBytes = std::vector<std::uint8_t>;

TBytes Concat(std::initializer_list<std::span<const std::uint8_t>> parts);
TBytes BytesOf(std::string_view text);

// Appended at the end of `out`.
void PutBe16(TBytes& out, std::uint16_t value);
void PutBe32(TBytes& out, std::uint32_t value);
void PutLe16(TBytes& out, std::uint16_t value);
void PutLe32(TBytes& out, std::uint32_t value);
void PutLe64(TBytes& out, std::uint64_t value);
// Written over the bytes at `offset`; std::out_of_range past the end.
void SetLe16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value);

// Read at `offset`; std::out_of_range when the value does not lie inside the bytes.
std::uint16_t Be16(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint32_t Be32(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint16_t Le16(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint64_t Le64(std::span<const std::uint8_t> bytes, std::size_t offset);

// The whole file; empty when it cannot be read.
TBytes FileBytes(const std::filesystem::path& file);
// Replaces the file's content; std::runtime_error when it cannot be written, so that a test
// never goes on from a set-up that did not happen.
void WriteFileBytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// "0A 1B ..." for failure messages.
std::string HexDump(std::span<const std::uint8_t> bytes, std::size_t limit = 64);

} // namespace vexa::test_support
