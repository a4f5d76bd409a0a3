// Where gateway data leaves the relay for the plug-ins (exchange plug-in, MQTT publisher)
// and the through channel. The relay calls these with copies of the data and without
// TablesLock held: a plug-in may take its time, the relay must not wait on it under the lock.
#pragma once

#include <cstdint>
#include <span>

namespace vexa {

class TRelayHooks {
  public:
    virtual ~TRelayHooks() = default;
    // One data item of a gateway (or the payload that came with its identification).
    virtual void GatewayData(std::int64_t idd, std::span<const std::uint8_t> data) = 0;
    // Whether GatewayData would pass data anywhere now. A gateway's block can be thousands of
    // items: while nobody takes them, the relay copies none. (GatewayData checks again, since
    // this may change between the copy and the call.)
    virtual bool WantsGatewayData() const = 0;
};

// The installed hooks, or nullptr (nothing installed: the relay copies nothing).
TRelayHooks* RelayHooks();
// The installed hooks when they want gateway data now, else nullptr.
TRelayHooks* WantingRelayHooks();
void SetRelayHooks(TRelayHooks* hooks);

} // namespace vexa
