// Row messages as the server's log sender puts them on the wire (header to 127.0.0.1, the
// 354-byte data, checksum, escaping), and variants of them that a viewer must not take.
#pragma once

#include "common/exchange_codec.h"
#include "common/gate_desc.h"
#include "common/package.h"
#include "platform/codepage.h"
#include "tests/support/bytes.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vexa::viewer_test {

using test_support::TBytes;

inline TGateDesc RowOf(std::int64_t idd, std::uint8_t use = 1, std::string_view id = "") {
    TGateDesc row{};
    row.IDD = idd;
    row.Use = use;
    row.Ver = 11;
    row.ID.Assign(id);
    row.Row = 1;
    return row;
}

// A row as the grid sees it: number, online flag, type code, operator (UTF-8, stored in code
// page 1251 as the server keeps it) and signal byte.
inline TGateDesc GridRowOf(std::int64_t idd, std::uint8_t use, std::int32_t ver,
                           std::string_view operUtf8, std::uint8_t rssi = 0) {
    TGateDesc row{};
    row.IDD = idd;
    row.Use = use;
    row.Ver = ver;
    row.Oper.Assign(Utf8ToCp1251(operUtf8));
    row.RSSI = rssi;
    return row;
}

// The content (header and data) of a row message; `first` is the leading data word the
// sender always sets to 1.
inline TBytes RowContent(std::uint16_t count, std::uint16_t index, const TGateDesc& row,
                         std::uint16_t command = 0x8101, std::uint16_t first = 1) {
    auto data = EncodeGateRowMessage({count, index, row});
    data[0] = static_cast<std::uint8_t>(first & 0xFF);
    data[1] = static_cast<std::uint8_t>(first >> 8);
    return BuildContent(MakeHeader("127.0.0.1", "127.0.0.1", command, GateRowMessageSize),
                        std::span<const std::uint8_t>(data));
}

inline TBytes RowFrame(std::uint16_t count, std::uint16_t index, const TGateDesc& row) {
    return BuildPackage(RowContent(count, index, row));
}

inline void Append(TBytes& to, const TBytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

} // namespace vexa::viewer_test
