// Feeds first blocks of up to 200 bytes (the listener cuts longer ones) to the identification,
// with a timeout setting chosen by the first byte, then answers and registers the result.
// Checks what the record promises: an empty record when unrecognised, texts within their
// capacities, a data offset inside the block, and answers of the fixed sizes.
#include "common/gateway_packets.h"
#include "fuzz/fuzz_check.h"
#include "platform/datetime.h"
#include "server/registration/gateway_answers.h"
#include "server/registration/identify_gateway.h"
#include "server/tables/tables.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using vexa::fuzz::Check;

constexpr int Timeouts[] = {120, 0, 1, 30, 90, 100000, -1, INT_MAX};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const int timeoutIn = Timeouts[data[0] % (sizeof Timeouts / sizeof Timeouts[0])];
    std::span<const std::uint8_t> block(data + 1, std::min<std::size_t>(size - 1, 200));
    // Bit 0x80: the rest is the number and data of a '$' packet with a right CRC (channel 1
    // with bit 0x40), which random bytes would almost never hit; cut as the listener cuts.
    std::vector<std::uint8_t> packet;
    if ((data[0] & 0x80) && block.size() >= 4) {
        const std::uint32_t number = static_cast<std::uint32_t>(block[0]) << 24 |
                                     static_cast<std::uint32_t>(block[1]) << 16 |
                                     static_cast<std::uint32_t>(block[2]) << 8 | block[3];
        packet = vexa::BuildDollarPacket(number, (data[0] & 0x40) ? 1 : 0, block.subspan(4));
        packet.resize(std::min<std::size_t>(packet.size(), 200));
        block = packet;
    }

    const vexa::TGateIdent ident = vexa::IdentifyGateway(block, timeoutIn);
    if (ident.Kind == 0) {
        Check(ident.Number == 0 && ident.OperText.empty() && ident.IPText.empty() &&
              ident.IMEI.empty() && ident.Phone.empty() && ident.NumberText.empty() &&
              ident.DataOffset == 0 && ident.Signal == 0 && ident.Period == 0);
    } else {
        Check(ident.IPText.size() <= 20 && ident.IMEI.size() <= 30 && ident.OperText.size() <= 30 &&
              ident.Phone.size() <= 12);
        Check(ident.NumberText.size() >= 8);
        Check(ident.DataOffset <= block.size());
        Check(ident.Kind == 31 || ident.Kind == 21 || ident.Number != 0);
    }

    const auto answer =
        vexa::BuildGatewayAnswer(ident, block, vexa::EncodeDateTime({2024, 3, 5, 7, 8, 9, 123}));
    Check(answer.empty() || answer.size() == 18 || answer.size() == 20 || answer.size() == 24);

    vexa::TTablesGuard guard;
    vexa::RegisterGateway(0, ident);
    Check(vexa::SocketsIn[0].IDD == ident.Number && vexa::SocketsIn[0].TimeOutSec >= 240);
    // Slot 0 never has Use set here, so the lookup finds nothing and drops the index entry
    // that registration made; the index does not grow with every number the fuzzer invents.
    Check(vexa::FirstInSlotOfIDD(ident.Number) == -1);
    return 0;
}
