// What a datagram on the UDP port says about its gateway. Every datagram is a '$' packet;
// one whose channel byte is 0 and whose data length is 24, 25 or 26 identifies a gateway of
// type 15 (19 with a raw number), 17 or 18. Only the datagram's own bytes are read.
#pragma once

#include "server/registration/identify_gateway.h"

#include <cstdint>
#include <optional>
#include <span>

namespace vexa {

struct TUdpDatagram {
    // The gateway's number from bytes 1 to 4 (decimal reading), 0 when the datagram is too
    // short to carry one or the reading fails: such a datagram names no gateway.
    std::int64_t Number = 0;
    // Set for a valid identification (right CRC, channel 0, a length with a type).
    std::optional<TGateIdent> Ident;
    std::uint8_t Option = 0; // the mode byte of types 15, 17 and 19
};

TUdpDatagram DecodeUdpDatagram(std::span<const std::uint8_t> datagram, int timeoutInSeconds);

} // namespace vexa
