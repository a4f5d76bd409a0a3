#include "server/relay/client_service.h"

#include "server/core/settings.h"
#include "server/net/accept_stream.h"
#include "server/net/listener.h"
#include "server/relay/relay_loop.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <system_error>

namespace vexa {

TClientRelay::TClientRelay(TRelayLoop& relay) : Relay(relay) {}

TClientRelay::~TClientRelay() {
    Stop();
}

void TClientRelay::Start() {
    std::scoped_lock lock(Lock);
    if (Relay.ServingClients()) {
        return;
    }
    Relay.ServeClients(true);
    ServiceState.RunningOut.store(true);
}

void TClientRelay::Stop() {
    std::scoped_lock lock(Lock);
    if (!Relay.ServingClients()) {
        return;
    }
    ServiceState.RunningOut.store(false);
    // The loop leaves the client slots alone from here; they are freed under the lock, which
    // it holds while it serves one.
    Relay.ServeClients(false);
    TTablesGuard guard;
    for (int slot = 0; slot < OutSlotCount; ++slot) {
        if (SocketsOut[slot].Use) {
            InitOutSocket(slot);
        }
    }
    TabChanged.store(true);
}

bool TClientRelay::Running() const {
    return Relay.ServingClients();
}

// No lock: a thread that holds TablesLock hands clients here.
void TClientRelay::Hand(int slot, int fd) {
    if (Relay.ServingClients()) {
        Relay.HandClient(slot, fd);
    }
}

TClientListener::TClientListener(TClientRelay& relay) : Relay(relay) {}

TClientListener::~TClientListener() {
    Stop();
}

bool TClientListener::Start(int port, const std::string& listenAddress) {
    if (Running()) {
        return true;
    }
    Listener = OpenListener(port, listenAddress, false);
    if (Listener <= 0) {
        Listener = -1;
        return false;
    }
    try {
        Accept = std::make_unique<TAcceptOutStream>(
            Listener, [relay = &Relay](int slot, int fd) { relay->Hand(slot, fd); });
    } catch (const std::system_error&) {
        // No wait set could be made: a failed start, as for a port that cannot be had.
        CloseListener(Listener, 0);
        Listener = -1;
        return false;
    }
    Accept->Start();
    ServiceState.RunningMultiSock.store(true);
    TabChanged.store(true);
    return true;
}

void TClientListener::Stop() {
    if (!Running()) {
        return;
    }
    ServiceState.RunningMultiSock.store(false);
    Accept->Terminate();
    Accept->WaitFor();
    Accept.reset();
    CloseListener(Listener, 100);
    Listener = -1;
}

} // namespace vexa
