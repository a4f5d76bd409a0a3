// The table queries that client programs and service tools send as framed commands, on the
// client port and as the first message on the gateway port: one gateway's row, the deletion
// mark, pages of the list with and without signal and operator, and the whole list. They
// build reply data only; the caller frames and sends it. All run with TablesLock held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// The two ports answer GatewayInfo and CloseGateway a little differently (see each).
enum class TQueryPort { Client, Gateway };

// Every query's data starts with a 4-byte field; shorter data is no query.
inline constexpr std::size_t QueryDataMinimum = 4;

// TCommandCode::GatewayInfo: 4 bytes gateway number (taken as IDD). Nothing when the data is short;
// else 16-bit 1, 16-bit status (3 connected with a client, 1 connected, 2 not connected), 16-bit
// row index (Count + 1 when none matched) and the 348 bytes of that row. When no row matches, the
// client port says 2 and does not answer at all while the table is empty; the gateway port says 0
// and always answers.
std::optional<std::vector<std::uint8_t>> InfoReply(std::span<const std::uint8_t> data,
                                                   TQueryPort port = TQueryPort::Client);

// TCommandCode::CloseGateway: 4 bytes gateway number in decimal reading. Marks the row "D180" and
// closes the gateway's connection; reply 16-bit 1 (found) or 0. Nothing when the data is short. The
// gateway port also takes the row offline at once: Use cleared, PacketType reset.
std::optional<std::vector<std::uint8_t>> DeleteReply(std::span<const std::uint8_t> data,
                                                     TQueryPort port = TQueryPort::Client);

// TCommandCode::StatePage: 16-bit start S, 16-bit count N. 16-bit Count, 16-bit N', then N' entries
// of 16-bit index, 8-byte IDD and 16-bit status. Nothing when the data is short.
std::optional<std::vector<std::uint8_t>> ListReply(std::span<const std::uint8_t> data);

// The operator number 1..8 of a row's Oper (code page 1251), 0 for none. The operator
// table belongs to identification, a layer above this one, so the caller passes it.
using TOperatorNumber = int (*)(std::string_view operCp1251);

// TCommandCode::ExtendedStatePage: 16-bit start S, 16-bit count N, then a name in name bytes at
// offsets 4 to 33. 16-bit Count, 16-bit N', then N' entries of 16 bytes: 16-bit index, 8-byte IDD,
// 16-bit status (as StatePage, but 4 instead of 3 when the row's client has the given, non-empty
// name), signal class, 16-bit UDP flag (Ver negative), operator number. Nothing when the
// data is short.
std::optional<std::vector<std::uint8_t>> ExtendedListReply(std::span<const std::uint8_t> data,
                                                           TOperatorNumber operatorNumber);
inline constexpr std::size_t ExtendedEntrySize = 16;
inline constexpr std::size_t FilterNameSize = 30;

// TCommandCode::GatewayList (after its key): 16-bit Count, then 13 bytes per row 1..Count: 8-byte
// IDD, 1 when Use is set else 0, 4-byte Ver. An empty table still has one entry: row 0's IDD, 0 and
// row 0's Ver.
std::vector<std::uint8_t> GatewayListReply();
inline constexpr std::size_t GatewayListEntrySize = 13;

// The signal class of a row, 0 (none or unknown) to 5 (strongest), from its RSSI by the
// scale of its kind: |Ver| 13 and 14 report 143-255, the others 1-32.
int SignalClass(std::int32_t ver, std::uint8_t rssi);

// Name bytes of a client or filter name in command data: one byte per character, ended by a
// 0 byte or the end of the bytes; a byte 0x80 or above is the character with code byte + 848
// (code page 1251 letters 0xC0-0xFF are U+0410-U+044F). Returns the name as code page 1251
// bytes, the form short strings hold; a character code page 1251 lacks becomes '?'. At most
// `limit` characters.
std::string NameFromBytes(std::span<const std::uint8_t> bytes, std::size_t limit);

} // namespace vexa
