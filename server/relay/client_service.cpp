#include "server/relay/client_service.h"

#include "server/core/settings.h"
#include "server/net/accept_stream.h"
#include "server/net/listener.h"
#include "server/relay/client_side_relay.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

namespace vexa {

TClientRelay::TClientRelay() = default;

TClientRelay::~TClientRelay() {
    Stop();
}

void TClientRelay::Start() {
    std::scoped_lock lock(Lock);
    if (Relay) {
        return;
    }
    Relay = std::make_unique<TClientSideRelay>();
    Relay->Start();
    ServiceState.RunningOut.store(true);
}

void TClientRelay::Stop() {
    std::unique_ptr<TClientSideRelay> relay;
    {
        std::scoped_lock lock(Lock);
        relay = std::move(Relay);
    }
    if (!relay) {
        return;
    }
    ServiceState.RunningOut.store(false);
    relay->Terminate();
    relay->WaitFor();
    TTablesGuard guard;
    for (int slot = 0; slot < OutSlotCount; ++slot) {
        if (SocketsOut[slot].Use) {
            InitOutSocket(slot);
        }
    }
    TabChanged.store(true);
}

bool TClientRelay::Running() const {
    std::scoped_lock lock(Lock);
    return Relay != nullptr;
}

void TClientRelay::Hand(int slot, int fd) {
    std::scoped_lock lock(Lock);
    if (Relay) {
        Relay->Hand(slot, fd);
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
    Accept = std::make_unique<TAcceptOutStream>(
        Listener, [relay = &Relay](int slot, int fd) { relay->Hand(slot, fd); });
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
