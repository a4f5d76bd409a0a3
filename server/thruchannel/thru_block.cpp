// The broadcast framing reuses the client relay's wrapping: a gateway must receive the
// channel's bytes in exactly the framing it receives its client's bytes in, apart from the
// number and option rules that differ for the broadcast.
#include "server/thruchannel/thru_block.h"

#include "common/gateway_number.h"
#include "server/relay/client_wrapping.h"

namespace vexa {

std::optional<std::vector<std::uint8_t>> BuildThruBlock(int ver, std::int64_t idd,
                                                        std::uint8_t channel,
                                                        std::span<const std::uint8_t> data) {
    if (ver <= 10) {
        // Every code up to 10 is stuffed like type 1, the codes below 1 included.
        return WrapClientBlock(1, 0, 0, false, data);
    }
    if (ver <= 20) {
        const std::optional<std::uint32_t> number = DecimalReading(static_cast<std::uint64_t>(idd));
        if (!number) {
            return std::nullopt;
        }
        return WrapClientBlock(ver, *number, channel, false, data);
    }
    if (ver == 21 || ver == 31) {
        return WrapClientBlock(ver, 0, 0, false, data);
    }
    return std::nullopt;
}

} // namespace vexa
