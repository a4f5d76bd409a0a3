// Who may connect to the through channel: one IPv4 address from the settings. A text that
// is not such an address allows nobody, never everybody.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string_view>

namespace vexa {

// The allowed address (host byte order) from the PortThruIP text: four decimal parts
// 0..255 separated by dots, leading zeros allowed ("127.000.000.001"). Any bad part gives
// 0 (0.0.0.0), which matches no peer.
std::uint32_t ThruAllowedAddress(std::string_view text);

// True when peer is an IPv4 peer from the allowed address (and allowed is not 0).
bool ThruPeerAllowed(const sockaddr_in& peer, std::uint32_t allowed);

} // namespace vexa
