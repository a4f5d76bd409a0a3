/*
 * Turns the allowed-address text into an IPv4 number and checks each accepted peer against it.
 */
#include "server/thruchannel/thru_address.h"

#include "server/core/settings.h"

namespace vexa {

std::uint32_t ThruAllowedAddress(std::string_view text) {
    return ParseIPText(text).value_or(0);
}

bool ThruPeerAllowed(const sockaddr_in& peer, std::uint32_t allowed) {
    // Zero, from unparsable text, rejects every peer.
    return allowed != 0 && peer.sin_family == AF_INET && ntohl(peer.sin_addr.s_addr) == allowed;
}

} // namespace vexa
