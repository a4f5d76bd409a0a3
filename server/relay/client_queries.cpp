/*
 * Builds the reply data for the table queries from the registration table RegTable, and for
 * deletion also from the gateway slots SocketsIn. Every number goes out little-endian through
 * Put16, Put32 and Put64. PageOf turns a start and a wanted count into a page clipped to Count,
 * and ListReply and ExtendedListReply then walk that page from row Start + 1. InfoReply and
 * DeleteReply find a gateway by number through RowOf, and DeleteReply also resets that gateway's
 * slot. SignalClass and NameFromBytes are exported helpers that the extended page uses.
 */
#include "server/relay/client_queries.h"

#include "common/byte_reader.h"
#include "common/gate_desc.h"
#include "common/gateway_number.h"
#include "platform/codepage.h"
#include "platform/socket.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <array>

namespace vexa {
namespace {

// Writes the low 16 bits low byte first, so 0x1234 becomes 0x34 then 0x12; higher bits are
// dropped.
void Put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    Put16(out, value);
    Put16(out, value >> 16);
}

// The signed value is reinterpreted as unsigned, then written as two 32-bit halves with the low
// half first, 8 bytes in all.
void Put64(std::vector<std::uint8_t>& out, std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    Put32(out, static_cast<std::uint32_t>(bits));
    Put32(out, static_cast<std::uint32_t>(bits >> 32));
}

// The first row 1..Count with the number, or -1.
int RowOf(std::int64_t idd) {
    // FirstRowOfIDD may return a row outside the table, so anything not in 1..Count is treated as
    // not found.
    const int row = FirstRowOfIDD(idd);
    return row >= 1 && row <= Count() ? row : -1;
}

// The state of a row in the pages: 2 offline, 1 online, 3 online with a client.
std::uint16_t PageState(const TGateDesc& desc) {
    // This uses ClientConnectTime to decide whether a client is present, while InfoReply uses
    // ClientIP.
    return !desc.Use ? 2 : (desc.ClientConnectTime == 0 ? 1 : 3);
}

struct TPage {
    int Start;
    int Entries;
};

// S and N from the first four bytes; N' never runs past Count. Nothing when the data is
// shorter than QueryDataMinimum.
std::optional<TPage> PageOf(std::span<const std::uint8_t> data) {
    // Only the first four bytes are read here; any name bytes after them are read by
    // ExtendedListReply itself.
    TByteReader reader(data);
    const int start = reader.ReadLe<std::uint16_t>();
    const int wanted = reader.ReadLe<std::uint16_t>();
    if (!reader.Ok()) {
        return std::nullopt;
    }
    const int count = Count();
    // For example, with Count 10, S 8 and N 5 the page has 2 entries; with S 12 it has 0. Both
    // fields are 16-bit, so neither value can be negative.
    return TPage{start, start >= count ? 0 : std::min(wanted, count - start)};
}

// The 4-byte number at the start of the data.
std::optional<std::uint32_t> NumberOf(std::span<const std::uint8_t> data) {
    return TByteReader(data).LeAt<std::uint32_t>(0);
}

} // namespace

std::optional<std::vector<std::uint8_t>> InfoReply(std::span<const std::uint8_t> data,
                                                   TQueryPort port) {
    const auto number = NumberOf(data);
    if (!number || (port == TQueryPort::Client && Count() == 0)) {
        return std::nullopt;
    }
    const std::int64_t idd = *number;
    // A number of 0 is never looked up, so it always takes the not-found path.
    const int found = idd != 0 ? RowOf(idd) : -1;
    // When nothing matched, the row after the last one is the row whose bytes are sent.
    const int row = found > 0 ? found : Count() + 1;
    const TGateDesc& desc = RegTable[row];
    std::uint16_t status = !desc.Use ? 2 : (desc.ClientIP.Empty() ? 1 : 3);
    if (found <= 0) {
        // Not-found overrides any status computed from that spare row: 0 on the gateway port and 2
        // on the client port.
        status = port == TQueryPort::Gateway ? 0 : 2;
    }
    std::vector<std::uint8_t> out;
    out.reserve(6 + GateDescSize);
    Put16(out, 1);
    Put16(out, status);
    Put16(out, static_cast<std::uint32_t>(row));
    const auto bytes = GateDescToBytes(desc);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::optional<std::vector<std::uint8_t>> DeleteReply(std::span<const std::uint8_t> data,
                                                     TQueryPort port) {
    const auto number = NumberOf(data);
    if (!number) {
        return std::nullopt;
    }
    const bool gatewayPort = port == TQueryPort::Gateway;
    bool found = false;
    // The change flag is cleared first and set again only when a row was marked.
    TabChanged.store(false);
    if (const auto idd = FromDecimalReading(*number); idd && *idd != 0) {
        if (const int row = RowOf(static_cast<std::int64_t>(*idd)); row > 0) {
            TGateDesc& desc = RegTable[row];
            desc.ID.Assign("D180");
            desc.Change = 1;
            if (gatewayPort) {
                desc.Use = 0;
            }
            found = true;
            if (const int slot = FirstInSlotOfIDD(static_cast<std::int64_t>(*idd)); slot >= 0) {
                TSocketsIn& gate = SocketsIn[slot];
                // A ListenSocket that is the same descriptor as Sockets is not disconnected here;
                // it is only zeroed, and InitInSocket then resets the slot.
                if (IsSocket(gate.ListenSocket)) {
                    if (gate.ListenSocket != gate.Sockets) {
                        DisconnectSocket(gate.ListenSocket);
                    }
                    gate.ListenSocket = 0;
                }
                if (gatewayPort) {
                    // Only the gateway port resets PacketType, just as only it clears Use above.
                    desc.PacketType = ResetPacketType;
                }
                InitInSocket(slot);
            }
        }
    }
    if (found) {
        TabChanged.store(true);
    }
    std::vector<std::uint8_t> out;
    Put16(out, found ? 1 : 0);
    return out;
}

std::optional<std::vector<std::uint8_t>> ListReply(std::span<const std::uint8_t> data) {
    const auto pageOf = PageOf(data);
    if (!pageOf) {
        return std::nullopt;
    }
    const TPage page = *pageOf;
    std::vector<std::uint8_t> out;
    out.reserve(4 + static_cast<std::size_t>(page.Entries) * 12);
    Put16(out, static_cast<std::uint32_t>(Count()));
    Put16(out, static_cast<std::uint32_t>(page.Entries));
    // Entry k reports the zero-based index Start + k but reads table row Start + k + 1, so S 0
    // begins with row 1.
    for (int k = 0; k < page.Entries; ++k) {
        const TGateDesc& desc = RegTable[page.Start + k + 1];
        Put16(out, static_cast<std::uint32_t>(page.Start + k));
        Put64(out, desc.IDD);
        Put16(out, PageState(desc));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> ExtendedListReply(std::span<const std::uint8_t> data,
                                                           TOperatorNumber operatorNumber) {
    const auto pageOf = PageOf(data);
    if (!pageOf) {
        return std::nullopt;
    }
    const TPage page = *pageOf;
    // The name starts right after the four page bytes and takes at most 30 of the remaining bytes;
    // with exactly four bytes of data the name is empty and no row becomes state 4.
    TByteReader reader(data, QueryDataMinimum);
    const std::string name = NameFromBytes(
        reader.ReadBytes(std::min(reader.Remaining(), FilterNameSize)), FilterNameSize);
    std::vector<std::uint8_t> out;
    out.reserve(4 + static_cast<std::size_t>(page.Entries) * ExtendedEntrySize);
    Put16(out, static_cast<std::uint32_t>(Count()));
    Put16(out, static_cast<std::uint32_t>(page.Entries));
    for (int k = 0; k < page.Entries; ++k) {
        const TGateDesc& desc = RegTable[page.Start + k + 1];
        std::uint16_t state = PageState(desc);
        if (state == 3 && !name.empty() && desc.ClientName == name) {
            state = 4;
        }
        const std::int32_t ver = desc.Ver;
        Put16(out, static_cast<std::uint32_t>(page.Start + k));
        Put64(out, desc.IDD);
        Put16(out, state);
        out.push_back(static_cast<std::uint8_t>(SignalClass(ver, desc.RSSI)));
        Put16(out, ver < 0 ? 1 : 0);
        // Without an operator table, the operator byte is 0 for every row.
        out.push_back(
            static_cast<std::uint8_t>(operatorNumber ? operatorNumber(desc.Oper.View()) : 0));
    }
    return out;
}

std::vector<std::uint8_t> GatewayListReply() {
    const int count = Count();
    std::vector<std::uint8_t> out;
    // At least one entry is reserved because an empty table still sends row 0.
    out.reserve(2 + static_cast<std::size_t>(std::max(count, 1)) * GatewayListEntrySize);
    Put16(out, static_cast<std::uint32_t>(count));
    const auto entry = [&out](const TGateDesc& desc, bool use) {
        Put64(out, desc.IDD);
        out.push_back(use ? 1 : 0);
        // Ver goes out as its 32-bit two's-complement bits, so a negative Ver stays negative for
        // the reader.
        Put32(out, static_cast<std::uint32_t>(std::int32_t{desc.Ver}));
    };
    if (count == 0) {
        entry(RegTable[0], false);
    }
    for (int r = 1; r <= count; ++r) {
        entry(RegTable[r], RegTable[r].Use != 0);
    }
    return out;
}

int SignalClass(std::int32_t ver, std::uint8_t rssi) {
    // Upper bounds of classes 1 to 5 on each scale; below the first lower bound is class 0.
    struct TScale {
        int Lowest;
        std::array<int, 5> Highest;
    };
    static constexpr TScale WideScale{143, {155, 167, 180, 193, 255}};
    static constexpr TScale NarrowScale{1, {6, 12, 19, 25, 32}};
    // The absolute value is taken in 64 bits so that negating the lowest 32-bit value cannot
    // overflow.
    const std::int64_t kind = ver < 0 ? -std::int64_t{ver} : std::int64_t{ver};
    const TScale& scale = (kind == 13 || kind == 14) ? WideScale : NarrowScale;
    if (rssi < scale.Lowest) {
        return 0;
    }
    // The first upper bound at or above rssi gives the class. For example, Ver -13 with RSSI 170
    // uses the wide scale, passes 155 and 167, and stops at 180, giving class 3. A narrow-scale
    // RSSI above 32 falls out of the loop and gives 0.
    for (int c = 0; c < 5; ++c) {
        if (rssi <= scale.Highest[static_cast<std::size_t>(c)]) {
            return c + 1;
        }
    }
    return 0;
}

std::string NameFromBytes(std::span<const std::uint8_t> bytes, std::size_t limit) {
    std::string utf8;
    std::size_t taken = 0;
    for (const std::uint8_t b : bytes) {
        // Reading stops at the first 0 byte or after `limit` characters, whichever comes first.
        if (b == 0 || taken == limit) {
            break;
        }
        // The name is built as UTF-8 first, and Utf8ToCp1251 then produces the code page bytes.
        AppendUtf8(utf8, b < 0x80 ? char32_t{b} : char32_t{b} + 848);
        ++taken;
    }
    return Utf8ToCp1251(utf8);
}

} // namespace vexa
