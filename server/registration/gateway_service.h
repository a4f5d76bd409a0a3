// The gateway service: the listener on the gateway port with its accept thread, the
// registration listener and the gateway side of the relay loop. Start frees every gateway slot
// first; Stop ends the threads and frees every slot that still holds a connection.
#pragma once

#include "server/registration/accept_registration_in.h"

#include <memory>
#include <string>

namespace vexa {

class TAcceptInStream;
class TRelayLoop;

class TGatewayService {
  public:
    // The relay loop serves the gateway side while the service runs.
    explicit TGatewayService(TRelayLoop& relay);
    ~TGatewayService();

    // False when the listener cannot be opened (nothing is started then).
    bool Start(int port, const std::string& listenAddress, TServiceCommands commands = {});
    void Stop();
    bool Running() const { return Listener > 0; }
    // A connected slot for the gateway-side relay (fixed-port devices); ignored while the
    // service is stopped.
    void HandToRelay(int slot, int fd);

  private:
    int Listener = -1;
    TRelayLoop& Relay;
    std::unique_ptr<TAcceptRegistrationIn> Registration;
    std::unique_ptr<TAcceptInStream> Accept;
};

} // namespace vexa
