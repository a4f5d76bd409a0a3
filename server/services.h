// The services of the running server and starting or stopping all of them in their order.
// Runs on the main loop's thread only.
#pragma once

#include "server/core/settings.h"
#include "server/registration/gateway_service.h"
#include "server/registration/service_commands.h"
#include "server/registration/udp_gateways.h"
#include "server/relay/client_service.h"
#include "server/relay/connection_output.h"
#include "server/relay/relay_loop.h"
#include "server/thruchannel/thru_channel.h"
#include "server/tls/tls_front.h"

#include <functional>
#include <memory>

namespace vexa {

class TAcceptInMultiStream;
class TAcceptMultiStream;

class TServices {
  public:
    TServices();
    ~TServices();
    // Starts the gateway service, the client listener (when registered connections are on)
    // and the client relay, in that order, with the status texts on the way. On a failure
    // everything is stopped again, the failure is shown and false returned; the caller
    // retries later.
    bool StartAll(const TSettings& settings);
    // Stops the client relay last: its clients are freed once nothing can bind new ones.
    void StopAll();
    bool Started() const { return Gateway.Running(); }
    // While the gateway service runs, brings the client services in line with the settings
    // (read again every minute). False when a needed start failed: everything was stopped.
    bool FollowSettings(const TSettings& settings);
    // Who takes the connections of log requests on the gateway port; until one is set, no
    // log sender is ever free. Takes effect at the next start of the gateway service.
    void SetLogRequests(TLogRequest logRequests) { LogRequests = std::move(logRequests); }

    // Single services, for the settings dialog's confirm; each does nothing while the gateway
    // service is stopped (the next start follows the settings). The client listener runs
    // while registered or direct connections are on, the channel ports while fixed-port
    // connections are: false when a start failed (what ran before stays as it was).
    bool SwitchClientListener(const TSettings& settings);
    void SwitchChannelPorts(const TSettings& settings);
    // The client relay, when either kind of client connection is on.
    void SwitchClientRelay(const TSettings& settings);
    // Opens, moves or closes the UDP socket as the settings say; false when it cannot be
    // opened.
    bool FollowUdp(const TSettings& settings);
    // The gateway service again on settings.PortModem; false when the new listener cannot
    // be opened (the service is stopped then).
    bool RestartGateway(const TSettings& settings);
    // The client relay and listener again on settings.PortClient (its clients are let go);
    // false when the listener cannot be opened.
    bool RestartClientPort(const TSettings& settings);
    // The ports the listeners are open on now; 0 when not listening.
    int GatewayListeningPort() const { return Gateway.Running() ? GatewayPort : 0; }
    int ClientListeningPort() const { return ClientListener.Running() ? ClientPort : 0; }
    int TlsListeningPort() const { return Tls.Port(); }

  private:
    bool StartClientListener(const TSettings& settings);
    // The TLS port runs beside the client listener when the settings name one; a TLS port
    // that cannot be opened is said and leaves everything else running.
    void FollowTls(const TSettings& settings);
    // The channel ports of the fixed-port rows, with their status text.
    void StartChannelPorts(const TSettings& settings);
    void StopChannelPorts();
    void StartFixedPorts(const TSettings& settings);
    void StopFixedPorts();
    // Panel 1: "TCP: <gateway port>", with " UDP: <port>" while UDP is open.
    void ShowGatePorts();
    TServiceCommands GatewayCommands();
    // First, so that they outlive every thread that queues output or hands slots to the relay.
    TOutputWriter Writer;
    TRelayLoop Relay;
    TLogRequest LogRequests = [](int) { return false; };
    TGatewayService Gateway;
    TClientRelay ClientRelay;
    TClientListener ClientListener;
    TTlsListener Tls;
    std::unique_ptr<TAcceptMultiStream> ChannelPorts;
    std::unique_ptr<TAcceptInMultiStream> FixedPorts;
    TUdpGateways Udp;
    int UdpPort = 0;
    int GatewayPort = 0; // the port the gateway service was last started on
    int ClientPort = 0;  // the port the client listener was last started on
    // Started at the first service start; it ends only with the program.
    TThruChannel Thru;
};

} // namespace vexa
