// The first messages of the bench's peers: the identification of a plain 21-byte gateway and
// the 40-byte binding message of a client. Written independently of the server's decoders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexa::bench {

inline constexpr std::size_t IdentSize = 21;
inline constexpr std::size_t BindingSize = 40;
// The one-byte answer to a binding message that bound the client.
inline constexpr std::uint8_t BindAccepted = 0;

std::array<std::uint8_t, IdentSize> IdentificationMessage(std::uint32_t number);
std::array<std::uint8_t, BindingSize> BindingMessage(std::uint32_t number);

} // namespace vexa::bench
