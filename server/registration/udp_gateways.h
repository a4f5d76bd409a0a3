// Gateways that talk UDP: one shared socket on the UDP port, read by a thread of its own.
// Every UDP gateway still has its own gateway slot (UDP set, Sockets the shared socket,
// Addr where its last datagram came from), so clients bind to it as to any gateway and data
// to it goes out by sendto. Datagrams are matched to slots by number, never by descriptor.
#pragma once

#include "platform/worker_thread.h"
#include "server/relay/gateway_side_relay.h"

#include <memory>
#include <netinet/in.h>
#include <set>
#include <span>
#include <string>

namespace vexa {

// One datagram from `from` (TablesLock held): identification, acknowledgement, relay.
// hookData collects the items for the plug-in hooks. Returns the slot it went to, or -1
// when it was dropped.
int HandleUdpDatagram(std::span<const std::uint8_t> datagram, const sockaddr_in& from,
                      TGatewayHookData& hookData);

class TUdpGateways {
  public:
    TUdpGateways();
    ~TUdpGateways();
    // Opens the shared socket on port (bound to listenAddress) and starts reading it; true
    // when it is open (also when it already was).
    bool UDP_Open(int port, const std::string& listenAddress);
    // Frees every UDP gateway slot, then closes the shared socket.
    void UDP_Close();
    bool Open() const { return Reader != nullptr; }

  private:
    class TReader;
    std::unique_ptr<TReader> Reader;
};

} // namespace vexa
