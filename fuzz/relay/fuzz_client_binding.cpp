// The client-side codecs over arbitrary bytes: the binding readers stay inside the message and
// keep names short and unterminated; what WrapClientBlock builds, the matching reader takes
// back (stuffing and frames through the gateway splitter, '&' packets through the own-packet
// test).
#include "common/gateway_number.h"
#include "common/gateway_packets.h"
#include "fuzz/fuzz_check.h"
#include "server/relay/client_wrapping.h"
#include "server/relay/gateway_splitter.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace {

using vexa::fuzz::Check;

constexpr std::array<int, 22> Codes = {0,  1,  2,  3,  4,  7,  10, 11, 12, 13, 14,
                                       15, 16, 17, 18, 19, 20, 21, 31, 81, 91, 92};

std::vector<std::uint8_t> Joined(const vexa::TSplitResult& result) {
    std::vector<std::uint8_t> out;
    for (const vexa::TDataItem& item : result.Items) {
        const auto data = result.Data(item);
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

bool IsFrameByte(std::uint8_t b) {
    return b == 0xC0 || b == 0xC1 || b == 0xC3;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    const std::span<const std::uint8_t> all(data, size);

    for (const TBindingRequest& request : {DecodeBindingMessage(all), DecodeFramedBind(all)}) {
        Check(request.Name.size() <= 30);
        Check(request.Name.find('\0') == std::string::npos);
        Check(request.QueryNumber == 0 || request.Number == TypeQueryNumber);
    }
    Check(size == BindingMessageSize || DecodeBindingMessage(all).Number == 0);
    (void)IsCommitConfig(all);

    if (size < 6) {
        return 0;
    }
    const int ver = Codes[data[0] % Codes.size()];
    const bool option = (data[1] & 1) != 0;
    const std::uint8_t channel = data[1] >> 1;
    const std::uint32_t number = (std::uint32_t{data[2]} << 24) | (std::uint32_t{data[3]} << 16) |
                                 (std::uint32_t{data[4]} << 8) | data[5];
    const std::span<const std::uint8_t> payload = all.subspan(6);
    (void)IsOwnFramedPacket(all, number, ver);

    const std::vector<std::uint8_t> wrapped =
        WrapClientBlock(ver, number, channel, option, payload);
    const std::vector<std::uint8_t> original(payload.begin(), payload.end());
    const auto splitBack = [&](int splitVer) {
        return Joined(SplitGatewayBlock(TSplitInput{splitVer, 0, false, false}, wrapped));
    };
    if (ver >= 1 && ver <= 10) {
        Check(splitBack(1) == original);
    } else if (ver >= 11 && ver <= 20) {
        Check(wrapped.size() == payload.size() + PacketOverhead);
        Check(wrapped[5] == (channel != 0 ? 2 : 1));
        const std::optional<std::int64_t> idd = IddOfPacketNumber(ver, number);
        Check(!idd || IsOwnFramedPacket(wrapped, *idd, ver));
    } else if (ver == 21) {
        // The length fields go out unescaped; the gateway-side reader only takes them back
        // when they are not framing bytes.
        if (std::none_of(wrapped.begin() + 2, wrapped.begin() + 6, IsFrameByte)) {
            Check(splitBack(21) == original);
        }
    } else if (ver == 31 && !option) {
        Check(splitBack(31) == original);
    } else {
        Check(wrapped == original);
    }
    return 0;
}
