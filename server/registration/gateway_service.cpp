#include "server/registration/gateway_service.h"

#include "platform/socket.h"
#include "server/core/settings.h"
#include "server/net/accept_stream.h"
#include "server/net/listener.h"
#include "server/relay/relay_loop.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <system_error>

namespace vexa {
namespace {

void FreeGatewaySlots(bool onlyWithSocket) {
    TTablesGuard guard;
    for (int slot = 0; slot < InSlotCount; ++slot) {
        if (!onlyWithSocket || IsSocket(SocketsIn[slot].Sockets)) {
            InitInSocket(slot);
        }
    }
}

} // namespace

TGatewayService::TGatewayService(TRelayLoop& relay) : Relay(relay) {}

TGatewayService::~TGatewayService() {
    Stop();
}

bool TGatewayService::Start(int port, const std::string& listenAddress, TServiceCommands commands) {
    if (Running()) {
        return true;
    }
    FreeGatewaySlots(false);
    Listener = OpenListener(port, listenAddress, true);
    if (Listener <= 0) {
        Listener = -1;
        return false;
    }
    try {
        Registration = std::make_unique<TAcceptRegistrationIn>(
            [relay = &Relay](int slot, int fd) { relay->HandGateway(slot, fd); },
            std::move(commands));
        Accept = std::make_unique<TAcceptInStream>(
            Listener, [registration = Registration.get()](int slot, int fd) {
                registration->Hand(slot, fd);
            });
    } catch (const std::system_error&) {
        // No wait set could be made (no memory, the user's watch limit): a failed start, as
        // for a port that cannot be had.
        Accept.reset();
        Registration.reset();
        CloseListener(Listener, 0);
        Listener = -1;
        return false;
    }
    Relay.ServeGateways(true);
    Registration->Start();
    Accept->Start();
    ServiceState.RunningIn.store(true);
    TabChanged.store(true);
    return true;
}

void TGatewayService::HandToRelay(int slot, int fd) {
    if (Running()) {
        Relay.HandGateway(slot, fd);
    }
}

void TGatewayService::Stop() {
    if (!Running()) {
        return;
    }
    ServiceState.RunningIn.store(false);
    // The accept thread goes first so that nothing new is handed to the others.
    Accept->Terminate();
    Accept->WaitFor();
    Registration->Terminate();
    Registration->WaitFor();
    // The loop leaves the gateway slots alone from here; they are freed under the lock, which
    // it holds while it serves one.
    Relay.ServeGateways(false);
    FreeGatewaySlots(true);
    TabChanged.store(true);
    CloseListener(Listener, 0);
    Listener = -1;
    Accept.reset();
    Registration.reset();
}

} // namespace vexa
