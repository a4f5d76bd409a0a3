// The listener follows the settings at the start of every pass; a pass waits at most a
// second, and FollowSettings wakes it, so a new PortThru takes effect at once.
#include "server/thruchannel/thru_channel_accept.h"

#include "platform/socket.h"
#include "platform/socket_accept.h"
#include "server/core/settings.h"
#include "server/net/listener.h"
#include "server/net/thru_queues.h"
#include "server/tables/listener_failures.h"
#include "server/tables/shared_flags.h"
#include "server/thruchannel/thru_address.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace vexa {
namespace {

constexpr int AcceptBurst = 16;

} // namespace

TThruChannelAccept::TThruChannelAccept(std::function<void()> onAccepted)
    : TWorkerThread("ThruChannelAccept", {.HoldWhile = &BackupPause, .Watched = true}),
      OnAccepted(std::move(onAccepted)) {}

TThruChannelAccept::~TThruChannelAccept() {
    Terminate();
    WaitFor();
    CloseListener(Listener, 0);
    NoteOwnListener(TListenerKind::Thru, 0);
}

void TThruChannelAccept::Pass() {
    {
        const auto settings = CurrentSettings();
        FollowListener(settings->PortThru, settings->ListenIP);
    }
    pollfd polled[2] = {{WakeFd(), POLLIN, 0}, {Listener, POLLIN, 0}};
    const int ready = ::poll(polled, Listener > 0 ? 2 : 1, 1000);
    if (ready <= 0) {
        return;
    }
    if (polled[0].revents != 0) {
        ConsumeWake();
    }
    if (Terminated() || Listener <= 0 || polled[1].revents == 0) {
        return;
    }
    AcceptPending();
}

void TThruChannelAccept::FollowListener(int port, const std::string& address) {
    if (port == WantedPort && address == WantedAddress) {
        return;
    }
    WantedPort = port;
    WantedAddress = address;
    if (Listener > 0) {
        CloseListener(Listener, 0);
        Listener = -1;
        BoundPort.store(0);
    }
    if (port <= 0) {
        NoteOwnListener(TListenerKind::Thru, 0);
        return;
    }
    Listener = OpenListenerWithBacklog(port, address, ListenBacklog, false);
    if (Listener < 0) {
        // The port is taken or the address is not ours: nothing is accepted until the
        // settings name another port or address; connections already taken keep working.
        NoteError();
        NoteOwnListener(TListenerKind::Thru, port);
        return;
    }
    BoundPort.store(port);
    NoteOwnListener(TListenerKind::Thru, 0);
}

void TThruChannelAccept::AcceptPending() {
    const std::uint32_t allowed = ThruAllowedAddress(CurrentSettings()->PortThruIP);
    for (int i = 0; i < AcceptBurst && !Terminated(); ++i) {
        const TAcceptResult accepted = AcceptConnection(Listener);
        if (accepted.Outcome == TAcceptOutcome::TryAgain) {
            continue;
        }
        if (accepted.Outcome == TAcceptOutcome::OutOfResources) {
            // The level-triggered wait would fire again at once: rest first.
            WaitForWake(ResourcePauseMs);
            return;
        }
        if (accepted.Outcome == TAcceptOutcome::ListenerBroken) {
            // As a failed bind: nothing is accepted until the settings name another port or
            // address; connections already taken keep working.
            CloseListener(Listener, 0);
            Listener = -1;
            BoundPort.store(0);
            NoteError();
            return;
        }
        if (accepted.Outcome != TAcceptOutcome::Accepted) {
            return; // the backlog is empty
        }
        const int fd = accepted.Fd;
        const sockaddr_in& peer = accepted.Peer;
        int slot = -1;
        if (ThruPeerAllowed(peer, allowed)) {
            TThruGuard guard;
            slot = guard.Take(fd);
        }
        if (slot < 0) {
            DisconnectSocket(fd);
            continue;
        }
        OnAccepted();
    }
}

} // namespace vexa
