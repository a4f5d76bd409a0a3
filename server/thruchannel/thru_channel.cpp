// Owner of the three channel threads. Start, FollowSettings, Stop and ListeningPort run on
// one thread (the main loop); Started may be asked from any.
#include "server/thruchannel/thru_channel.h"

#include "platform/socket.h"
#include "server/core/settings.h"
#include "server/net/thru_queues.h"
#include "server/thruchannel/thru_channel_accept.h"
#include "server/thruchannel/thru_channel_receive.h"
#include "server/thruchannel/thru_channel_send.h"

#include <system_error>
#include <vector>

namespace vexa {

TThruChannel::TThruChannel() = default;

TThruChannel::~TThruChannel() {
    Stop();
}

void TThruChannel::Start() {
    if (StartedFlag.load()) {
        return;
    }
    try {
        Receive = std::make_unique<TThruChannelReceive>();
        Send = std::make_unique<TThruChannelSend>();
        TThruChannelReceive* receive = Receive.get();
        Accept = std::make_unique<TThruChannelAccept>([receive] { receive->Wake(); });
        Receive->Start();
        Send->Start();
        Accept->Start();
    } catch (const std::system_error&) {
        Stop();
        return;
    }
    StartedFlag.store(true);
    ServiceState.RunningEthernetPort.store(true);
}

void TThruChannel::FollowSettings() {
    if (Accept) {
        Accept->Wake();
    }
}

void TThruChannel::Stop() {
    StartedFlag.store(false);
    ServiceState.RunningEthernetPort.store(false);
    // Every thread is told first, so that they end together rather than one after another.
    for (TWorkerThread* thread :
         {static_cast<TWorkerThread*>(Accept.get()), static_cast<TWorkerThread*>(Send.get()),
          static_cast<TWorkerThread*>(Receive.get())}) {
        if (thread != nullptr) {
            thread->Terminate();
        }
    }
    // The accept thread goes first: it holds a pointer to the receive thread.
    Accept.reset();
    Send.reset();
    Receive.reset();
    std::vector<int> connections;
    {
        TThruGuard guard;
        for (int i = 0; i < ThruSlotCount; ++i) {
            if (guard[i].InUse) {
                connections.push_back(guard.Release(i));
            }
        }
    }
    for (const int fd : connections) {
        DisconnectSocket(fd);
    }
}

int TThruChannel::ListeningPort() const {
    return Accept ? Accept->ListeningPort() : 0;
}

} // namespace vexa
