// SplitGatewayBlock over arbitrary blocks for every type code: no crash or overrun, no empty
// or oversized item, never more item bytes than the block, and the whole-block modes pass the
// block unchanged. One flag splices a valid '$' packet into the block so that the packet path
// is reached without the fuzzer having to find a CRC.
#include "common/gateway_packets.h"
#include "fuzz/fuzz_check.h"
#include "server/relay/gateway_splitter.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace {

using vexa::fuzz::Check;

constexpr std::array<int, 26> Codes = {0,  1,  2,  3,  4,  5,  10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 31, 81, 82, 91, 92, 99, -11};
constexpr std::size_t ReadLimit = 9900;
constexpr std::array<std::int64_t, 4> Numbers = {0x12345678, 0x42, 0x1234ABCD, 0x100000001};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    if (size < 5) {
        return 0;
    }
    const int ver = Codes[data[0] % Codes.size()];
    const std::uint8_t flags = data[1];
    vexa::TSplitInput input{ver, Numbers[(flags >> 3) & 3], (flags & 1) != 0, (flags & 2) != 0,
                            (data[4] & 2) != 0};
    std::span<const std::uint8_t> rest(data + 5, size - 5);

    std::vector<std::uint8_t> block(rest.begin(), rest.end());
    if ((flags & 4) != 0) {
        // Splice: bytes before, a packet for this gateway carrying the middle, bytes after.
        const std::size_t from = std::min<std::size_t>(data[2], rest.size());
        const std::size_t to = std::min<std::size_t>(from + data[3] * 5u, rest.size());
        const auto packet = BuildDollarPacket(PacketNumberOfIdd(ver, input.IDD), flags >> 5,
                                              rest.subspan(from, to - from));
        block.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(from));
        block.insert(block.end(), packet.begin(), packet.end());
        block.insert(block.end(), rest.begin() + static_cast<std::ptrdiff_t>(to), rest.end());
    }
    if ((data[4] & 1) != 0 && !block.empty()) {
        // Repeat up to the largest read (9900 bytes), so that runs longer than an item occur.
        const std::size_t unit = block.size();
        while (block.size() < ReadLimit) {
            block.push_back(block[block.size() - unit]);
        }
    }

    const TSplitResult result = SplitGatewayBlock(input, block);
    std::vector<std::uint8_t> joined;
    std::size_t next = 0;
    for (const TDataItem& item : result.Items) {
        Check(item.Size > 0 && item.Size <= MaxItemSize);
        Check(item.Channel >= -1 && item.Channel <= 4);
        Check(item.Channel == 0 || (!input.Transparent && ver >= 11 && ver <= 20));
        // The items lie back to back in Bytes, which is what clients are sent whole.
        Check(item.Offset == next && item.Offset + item.Size <= result.Bytes.size());
        next = item.Offset + item.Size;
        const auto itemData = result.Data(item);
        joined.insert(joined.end(), itemData.begin(), itemData.end());
    }
    Check(joined == result.Bytes);
    // A result kept from an earlier block and filled again gives what a fresh one gives; so
    // does one that makes no items, but for the items.
    static TSplitResult reused;
    TSplitInput noItems = input;
    noItems.WantItems = false;
    SplitGatewayBlock(noItems, block, reused);
    Check(reused.Items.empty() && reused.Bytes == result.Bytes);
    SplitGatewayBlock(input, block, reused);
    Check(reused.Bytes == result.Bytes && reused.Items.size() == result.Items.size() &&
          reused.Held == result.Held && reused.PacketType == result.PacketType &&
          reused.Echo == result.Echo &&
          reused.ServicePackets.size() == result.ServicePackets.size() &&
          reused.ServiceTransparentOnly == result.ServiceTransparentOnly);
    Check(joined.size() <= block.size());
    // Only an unfinished frame at the end is held, never more than one frame's worth, and
    // never where blocks pass whole.
    Check(result.Held <= block.size() && result.Held <= MaxHeldBytes);
    Check(!input.EndOfStream || result.Held == 0);
    const std::span<const std::uint8_t> looked(block.data(), block.size() - result.Held);
    Check(joined.size() <= looked.size());
    const bool whole = input.Transparent || ver == 91 || ver == 92 || (ver == 31 && input.Option);
    if (whole) {
        Check(result.Held == 0 && joined == block);
    }
    if (!input.Transparent && ver >= 11 && ver <= 20 && !result.PacketType) {
        // no packet found: every byte before the held ones is plain data
        Check(std::equal(joined.begin(), joined.end(), looked.begin(), looked.end()));
    }
    if (!input.Transparent && ver >= 1 && ver <= 4 &&
        std::none_of(block.begin(), block.end(), [](std::uint8_t b) { return b >= 0xFD; })) {
        Check(result.Held == 0 && joined == block);
    }
    if (!result.Echo.empty()) {
        Check(ver == 21 && !input.Transparent && result.PacketType == 3u);
        Check(result.Echo.size() == block.size());
        for (std::size_t i = 0; i < block.size(); ++i) {
            Check(result.Echo[i] == (i == 4 ? 1 : block[i]));
        }
    }
    // A read may cut the stream anywhere: split in two, with what the first part held put in
    // front of the second, the packet and line types give the same data as split whole.
    if (!input.Transparent && ((ver >= 11 && ver <= 20) || (ver == 31 && !input.Option)) &&
        !block.empty()) {
        const std::size_t cut = (std::size_t{data[2]} << 8 | data[3]) % block.size();
        const std::span<const std::uint8_t> all(block);
        TSplitInput more = input;
        more.EndOfStream = false; // bytes follow the first part
        const TSplitResult first = SplitGatewayBlock(more, all.first(cut));
        std::vector<std::uint8_t> second(
            all.begin() + static_cast<std::ptrdiff_t>(cut - first.Held), all.end());
        const TSplitResult rest = SplitGatewayBlock(input, second);
        std::vector<std::uint8_t> parts;
        for (const TSplitResult* r : {&first, &rest}) {
            parts.insert(parts.end(), r->Bytes.begin(), r->Bytes.end());
        }
        Check(parts == joined && rest.Held == result.Held);
    }
    Check(result.ServicePackets.empty() || (ver >= 11 && ver <= 20));
    Check(input.Transparent || result.ServicePackets.size() <= 1);
    for (const TServicePacket& packet : result.ServicePackets) {
        Check(packet.Channel <= 5 && packet.Data.size() <= MaxGatewayPacketData);
        const TServiceEffect effect =
            EvaluateServicePacket(ver, packet, result.ServiceTransparentOnly);
        Check(!effect.TimeOutSec || *effect.TimeOutSec >= 240);
        Check(!result.ServiceTransparentOnly || !effect.Temperature);
    }
    return 0;
}
