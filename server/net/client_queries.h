// The table queries that client programs and service tools send as framed commands: one
// gateway's row, the deletion mark, and a page of the list. They build reply data only;
// the caller frames and sends it. All run with TablesLock held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexa {

// 0x0104: 4 bytes gateway number (taken as IDD). Nothing while the table is empty or the
// data is short; else 16-bit 1, 16-bit status (3 connected with a client, 1 connected,
// 2 otherwise), 16-bit row index (Count + 1 when none matched) and the 348-byte row.
std::optional<std::vector<std::uint8_t>> InfoReply(std::span<const std::uint8_t> data);

// 0x0107: 4 bytes gateway number in decimal reading. Marks the row "D180" and closes the
// gateway's connection; reply 16-bit 1 (found) or 0. Nothing when the data is short.
std::optional<std::vector<std::uint8_t>> DeleteReply(std::span<const std::uint8_t> data);

// 0x0110: 16-bit start S, 16-bit count N. 16-bit Count, 16-bit N', then N' entries of
// 16-bit index, 8-byte IDD and 16-bit status. Nothing when the data is short.
std::optional<std::vector<std::uint8_t>> ListReply(std::span<const std::uint8_t> data);

} // namespace vexa
