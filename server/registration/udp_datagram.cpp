#include "server/registration/udp_datagram.h"

#include "common/gateway_number.h"

namespace vexa {
namespace {

constexpr std::size_t HeaderSize = 8; // '$', number, channel, length
constexpr std::size_t ModeByte = 10;

bool IsUdpKind(std::uint8_t kind) {
    return kind == 15 || kind == 17 || kind == 18 || kind == 19;
}

} // namespace

TUdpDatagram DecodeUdpDatagram(std::span<const std::uint8_t> datagram, int timeoutInSeconds) {
    TUdpDatagram result;
    if (datagram.size() < HeaderSize || datagram[0] != '$') {
        return result;
    }
    const std::uint32_t wire = static_cast<std::uint32_t>(datagram[1]) << 24 |
                               static_cast<std::uint32_t>(datagram[2]) << 16 |
                               static_cast<std::uint32_t>(datagram[3]) << 8 | datagram[4];
    result.Number = static_cast<std::int64_t>(FromDecimalReading(wire).value_or(0));
    TGateIdent ident = IdentifyGateway(datagram, timeoutInSeconds);
    // A datagram is an identification only as a whole '$' packet of its own kind; the
    // identification of other first blocks (plain messages, text) means nothing here.
    if (!IsUdpKind(ident.Kind) || ident.Number == 0 || ident.Number > 0x99999999LL ||
        datagram[5] != 0) {
        return result;
    }
    if (ident.Kind != 18 && datagram.size() > ModeByte) {
        result.Option = datagram[ModeByte];
    }
    result.Number = ident.Number;
    result.Ident = std::move(ident);
    return result;
}

} // namespace vexa
