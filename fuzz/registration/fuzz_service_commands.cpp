// Feeds arbitrary command data to the decoders of the gateway port's service commands and
// to the reply builders, over a small list of rows that is put back before every input.
// The first byte picks the command; the rest is its data. Replies must have exactly the
// size their counts announce, and every decoded field must stay inside its limits.
#include "common/access_key.h"
#include "fuzz/fuzz_check.h"
#include "server/registration/identify_gateway.h"
#include "server/registration/service_commands.h"
#include "server/relay/client_queries.h"
#include "server/relay/client_wrapping.h"
#include "server/tables/tables.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using vexa::fuzz::Check;

using vexa::RegTable;

// Puts rows 1 to 5 back to fixed values on every input, so each command sees the same five rows
// whatever an earlier input left. They vary in use, version (row 2 negative), signal and client
// fields. The count of 5 is what the list checks below rely on.
void PutRows() {
    constexpr int Rows = 5;
    for (int r = 1; r <= Rows; ++r) {
        vexa::TGateDesc& row = RegTable[static_cast<std::size_t>(r)];
        row = vexa::TGateDesc{};
        vexa::SetRowIDD(r, 0x30000100 + r);
        // Rows 1, 3 and 5 are in use; rows 2 and 4 are not.
        row.Use = r % 2;
        row.Ver = r == 2 ? -12 : 10 + r;
        // Gives 40 to 200 in steps of 40, which always fits a byte.
        row.RSSI = static_cast<std::uint8_t>(40 * r);
        row.ClientConnectTime = r > 2 ? 45000.0 : 0;
        row.ClientName.Assign(r == 3 ? "abc" : "");
        row.ClientIP.Assign(r == 3 ? "10.0.0.1" : "");
        row.Row = static_cast<std::uint16_t>(r);
    }
    vexa::SetCount(Rows);
}

// Reads the entry count as little-endian from bytes 2 and 3; for example 03 00 gives 3. The caller
// passes only replies that exist, which are taken to hold at least these four bytes.
std::size_t Entries(const std::vector<std::uint8_t>& reply) {
    return reply[2] | static_cast<std::size_t>(reply[3]) << 8;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t pick = data[0];
    const std::span<const std::uint8_t> command(data + 1, size - 1);
    vexa::TTablesGuard guard;
    PutRows();

    const bool keyed = vexa::HasAccessKey(command, vexa::HistoricAccessKey);
    Check(!keyed || (command.size() >= 65 && command[0] == 32));
    const auto attach = vexa::DecodeAttachRequest(command);
    Check(attach.has_value() == (command.size() >= 4));
    if (attach) {
        Check(attach->Name.size() <= vexa::AttachNameSize);
        Check(attach->QueryNumber == 0 || attach->Number == vexa::TypeQueryNumber);
    }
    // The cap runs from 0 to 39; pick 45 allows at most 5 characters.
    Check(vexa::NameFromBytes(command, pick % 40).size() <= pick % 40u);
    if (command.size() >= 5) {
        // The first four bytes form a little-endian version. The top byte is widened to unsigned
        // before its shift of 24 so that it does not shift into the sign bit of an int.
        const auto ver = static_cast<std::int32_t>(command[0] | command[1] << 8 | command[2] << 16 |
                                                   static_cast<std::uint32_t>(command[3]) << 24);
        const int signal = vexa::SignalClass(ver, command[4]);
        Check(signal >= 0 && signal <= 5);
    }

    const bool enough = command.size() >= vexa::QueryDataMinimum;
    // Picks 0 and 1 ask for info on the gateway and client ports, 2 and 3 for the two lists, 4 for
    // delete, and 5 for the gateway list that takes no data.
    switch (pick % 6) {
    case 0:
    case 1: {
        const auto port = pick % 6 == 0 ? vexa::TQueryPort::Gateway : vexa::TQueryPort::Client;
        const auto reply = vexa::InfoReply(command, port);
        Check(reply.has_value() == enough);
        Check(!reply || reply->size() == 6 + vexa::GateDescSize);
        break;
    }
    case 2: {
        const auto reply = vexa::ListReply(command);
        Check(reply.has_value() == enough);
        // A 4-byte header, then 12 bytes per entry; 3 entries make 40 bytes.
        Check(!reply || (Entries(*reply) <= 5 && reply->size() == 4 + 12 * Entries(*reply)));
        break;
    }
    case 3: {
        const auto reply = vexa::ExtendedListReply(command, &vexa::OperatorNumber);
        Check(reply.has_value() == enough);
        if (reply) {
            const std::size_t n = Entries(*reply);
            Check(n <= 5 && reply->size() == 4 + vexa::ExtendedEntrySize * n);
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t at = 4 + k * vexa::ExtendedEntrySize;
                Check((*reply)[at + 12] <= 5 && (*reply)[at + 15] <= 8);
            }
        }
        break;
    }
    case 4: {
        const auto reply = vexa::DeleteReply(command, vexa::TQueryPort::Gateway);
        Check(reply.has_value() == enough);
        Check(!reply || reply->size() == 2);
        break;
    }
    default:
        // The size takes in all five rows whatever their use; the command bytes play no part.
        Check(vexa::GatewayListReply().size() == 2 + 5 * vexa::GatewayListEntrySize);
        break;
    }
    return 0;
}
