// The services of the running server and starting or stopping all of them in their order.
// Runs on the main loop's thread only.
#pragma once

#include "server/core/settings.h"
#include "server/net/client_service.h"
#include "server/registration/gateway_service.h"

namespace vexa {

class TServices {
  public:
    TServices();
    ~TServices();
    // Starts the gateway service, the client listener (when registered connections are on)
    // and the client relay. On a failure everything is stopped again, the failure is shown
    // and false returned; the caller retries later.
    bool StartAll(const TSettings& settings);
    void StopAll();
    bool Started() const { return Gateway.Running(); }

  private:
    TGatewayService Gateway;
    TClientRelay ClientRelay;
    TClientListener ClientListener;
};

} // namespace vexa
