// A gateway slot as identification leaves it, for tests that drive what acts on served
// gateways (the terminal, the taps) without a gateway going through the real accept.
#pragma once

#include <cstdint>

namespace vexa::test_support {

// Slot serves gateway idd of type ver on descriptor fd (the server's end of a connection),
// with a two-minute timeout; takes TablesLock itself.
void ServeGatewaySlot(int slot, std::int64_t idd, int ver, int fd);

} // namespace vexa::test_support
