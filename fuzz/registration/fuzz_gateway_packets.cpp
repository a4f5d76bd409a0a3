// Feeds arbitrary blocks to the '$' packet parser with a length limit from the first two
// bytes (top bit set: the block starts with a packet built from the rest, so that valid
// CRCs are reached). A packet it accepts must lie inside the block and be rebuilt byte for byte
// from what the parser returned; number conversions must round-trip.
#include "common/gateway_packets.h"
#include "fuzz/fuzz_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using vexa::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t maxLength = static_cast<std::size_t>(data[0]) << 8 | data[1];
    std::span<const std::uint8_t> block(data + 2, size - 2);
    std::vector<std::uint8_t> built;
    if ((data[0] & 0x80) && block.size() >= 6) {
        // Number, channel, data length to take, then data and whatever follows the packet.
        const std::uint32_t number = static_cast<std::uint32_t>(block[0]) << 24 |
                                     static_cast<std::uint32_t>(block[1]) << 16 |
                                     static_cast<std::uint32_t>(block[2]) << 8 | block[3];
        const std::size_t take = std::min<std::size_t>(block[5], block.size() - 6);
        built = vexa::BuildDollarPacket(number, block[4], block.subspan(6, take));
        built.insert(built.end(), block.begin() + 6 + static_cast<std::ptrdiff_t>(take),
                     block.end());
        block = built;
    }

    for (const std::size_t limit : {maxLength, std::size_t{65536}}) {
        const auto packet = vexa::ParseDollarPacket(block, limit);
        if (!packet) {
            continue;
        }
        Check(packet->Size <= block.size());
        Check(packet->Data.size() < limit);
        Check(packet->Size == packet->Data.size() + 10);
        Check(packet->Data.data() == block.data() + 8);
        const auto rebuilt = vexa::BuildDollarPacket(packet->Number, packet->Channel, packet->Data);
        Check(std::equal(rebuilt.begin(), rebuilt.end(), block.begin(),
                         block.begin() + static_cast<std::ptrdiff_t>(packet->Size)));
        const auto idd = vexa::IddOfPacketNumber(15, packet->Number);
        Check(!(idd && vexa::PacketNumberOfIdd(15, *idd) != packet->Number));
    }
    return 0;
}
