/*
 * Builds the reply data for the table queries from RegTable rows 1..Count(). Request fields are
 * read and replies written little-endian. Lookups go through FirstRowOfIDD and FirstInSlotOfIDD,
 * so with duplicate numbers only the first matching row and slot are used.
 */
#include "server/net/client_queries.h"

#include "common/gate_desc.h"
#include "common/gateway_number.h"
#include "platform/socket.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>

namespace vexa {
namespace {

// Needs four bytes; every caller checks the size first.
std::uint32_t Le32(std::span<const std::uint8_t> d) {
    return static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
           static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
}

std::uint16_t Le16(std::span<const std::uint8_t> d) {
    // E.g. bytes 0x34, 0x12 give 0x1234.
    return static_cast<std::uint16_t>(d[0] | d[1] << 8);
}

// Only the low 16 bits are kept, low byte first.
void Put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The first row 1..Count with the number, or -1.
int RowOf(std::int64_t idd) {
    // A row outside 1..Count() counts as not found.
    const int row = FirstRowOfIDD(idd);
    return row >= 1 && row <= Count() ? row : -1;
}

} // namespace

std::optional<std::vector<std::uint8_t>> InfoReply(std::span<const std::uint8_t> data) {
    if (data.size() < 4 || Count() == 0) {
        return std::nullopt;
    }
    const std::int64_t idd = Le32(data);
    // Gateway number 0 never matches a row.
    const int found = idd != 0 ? RowOf(idd) : -1;
    // An unmatched number still sends row Count() + 1, with status forced to 2.
    const int row = found > 0 ? found : Count() + 1;
    const TGateDesc& desc = RegTable[row];
    const std::uint16_t status = !desc.Use ? 2 : (desc.ClientIP.Empty() ? 1 : 3);
    std::vector<std::uint8_t> out;
    Put16(out, 1);
    Put16(out, found > 0 ? status : 2);
    Put16(out, static_cast<std::uint32_t>(row));
    const auto bytes = GateDescToBytes(desc);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::optional<std::vector<std::uint8_t>> DeleteReply(std::span<const std::uint8_t> data) {
    if (data.size() < 4) {
        return std::nullopt;
    }
    bool found = false;
    TabChanged.store(false);
    // When the number has no decimal reading, or reads as 0, the reply is 0.
    if (const auto idd = FromDecimalReading(Le32(data)); idd && *idd != 0) {
        if (const int row = RowOf(static_cast<std::int64_t>(*idd)); row > 0) {
            RegTable[row].ID.Assign("D180");
            RegTable[row].Change = 1;
            found = true;
            // A connected gateway also loses its slot, so it cannot stay on under the deleted row.
            if (const int slot = FirstInSlotOfIDD(static_cast<std::int64_t>(*idd)); slot >= 0) {
                TSocketsIn& gate = SocketsIn[slot];
                if (IsSocket(gate.ListenSocket)) {
                    // A ListenSocket that is not the slot's main socket is closed on its own
                    // before the slot is reset.
                    if (gate.ListenSocket != gate.Sockets) {
                        DisconnectSocket(gate.ListenSocket);
                    }
                    gate.ListenSocket = 0;
                }
                InitInSocket(slot, 18);
            }
        }
    }
    if (found) {
        // TabChanged is left true only when a row was actually marked.
        TabChanged.store(true);
    }
    std::vector<std::uint8_t> out;
    Put16(out, found ? 1 : 0);
    return out;
}

std::optional<std::vector<std::uint8_t>> ListReply(std::span<const std::uint8_t> data) {
    if (data.size() < 4) {
        return std::nullopt;
    }
    const int count = Count();
    const int start = Le16(data);
    const int wanted = Le16(data.subspan(2));
    // E.g. Count 10, start 8, wanted 5 gives 2 entries: indexes 8 and 9, from rows 9 and 10.
    const int entries = start >= count ? 0 : std::min(wanted, count - start);
    std::vector<std::uint8_t> out;
    // 4 header bytes, then 12 per entry: 2 for the index, 8 for the IDD and 2 for the status.
    out.reserve(4 + static_cast<std::size_t>(entries) * 12);
    Put16(out, static_cast<std::uint32_t>(count));
    Put16(out, static_cast<std::uint32_t>(entries));
    for (int k = 0; k < entries; ++k) {
        const TGateDesc& desc = RegTable[start + k + 1];
        Put16(out, static_cast<std::uint32_t>(start + k));
        // Eight bytes, low byte first; a negative IDD is sent in two's complement.
        const auto idd = static_cast<std::uint64_t>(std::int64_t{desc.IDD});
        for (int b = 0; b < 8; ++b) {
            out.push_back(static_cast<std::uint8_t>(idd >> (8 * b)));
        }
        // Unlike InfoReply, the client status here comes from ClientConnectTime, not ClientIP.
        const std::uint16_t status = !desc.Use ? 2 : (desc.ClientConnectTime == 0 ? 1 : 3);
        Put16(out, status);
    }
    return out;
}

} // namespace vexa
