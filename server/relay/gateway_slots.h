// What several threads do to a served gateway slot: send to the gateway, and react when its
// connection is gone. All of it runs with TablesLock held by the caller and never blocks.
#pragma once

#include "server/relay/connection_output.h"

#include <cstdint>
#include <functional>
#include <span>

namespace vexa {

// Sends bytes to the gateway of slot (TCP through its output queue, or sendto its address
// when it talks UDP) under SendLock, and writes them to the data log when it is the logged
// gateway.
TSendOutcome SendToGatewaySlot(int slot, std::span<const std::uint8_t> bytes);

// The connection of slot is gone: a fixed-port Ethernet slot goes back to waiting on its
// listener (its row loses OnWork, its clients are closed); any other slot is freed.
void GatewayConnectionGone(int slot);

// Who waits on the listeners of fixed-port slots: told (TablesLock held) when a device has
// left and its slot waits on its listener again. Set and cleared with TablesLock held.
using TFixedPortWaiter = std::function<void(int slot, int listener)>;
void SetFixedPortWaiter(TFixedPortWaiter waiter);

// Types 91 and 92: Ethernet devices on a fixed server port of their own.
inline bool IsFixedEthernet(int ver) {
    return ver == 91 || ver == 92;
}

} // namespace vexa
