/*
 * Runs the accept threads for the gateway (in) and client (out) listeners. Each TAcceptStream
 * waits on an epoll set holding its listener and its wake descriptor, and accepts up to a burst
 * per pass. It screens each peer with Admits, places the connection in a table slot under
 * TTablesGuard, and then hands the slot and descriptor to HandOver. The in stream keeps a
 * descriptor reserve and closes the oldest silent pending connections when descriptors run short.
 * The subclass destructors stop and join the thread before the base destructor closes the epoll
 * set.
 */
#include "server/net/accept_stream.h"

#include "platform/clock.h"
#include "platform/epoll_set.h"
#include "platform/socket.h"
#include "platform/socket_accept.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/net/access_guard.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace vexa {
namespace {

// After at most this many connections, a pass goes back to the wait and its wake.
constexpr int AcceptBurst = 64;

// The text comes from the language file named in the current settings at the time of the call,
// with the suffix appended.
void ShowFullMessage(int number, const char* suffix) {
    const auto settings = CurrentSettings();
    View().ShowStatus(PanelMessage, GetMessage(settings->LngFileName, number) + suffix);
}

} // namespace

TAcceptStream::TAcceptStream(std::string name, int listener, THandOver handOver)
    : TWorkerThread(std::move(name), {.HoldWhile = &BackupPause, .Watched = true}),
      Listener(listener), HandOver(std::move(handOver)) {
    EpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (EpollFd < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    // A set without its listener or its wake would wait for nothing, or for ever: the service
    // does not start on it.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = Listener;
    // If either watch fails, the constructor throws and the destructor never runs, so the epoll
    // descriptor is closed here.
    try {
        EpollWatchOrThrow(EpollFd, Listener, event, "epoll_ctl listener");
        event.data.fd = WakeFd();
        EpollWatchOrThrow(EpollFd, WakeFd(), event, "epoll_ctl wake");
    } catch (...) {
        ::close(EpollFd);
        throw;
    }
}

TAcceptStream::~TAcceptStream() {
    ::close(EpollFd);
}

// Starved makes the full message show once per shortage; a successful accept clears it. Outcomes
// other than these two only end the pass.
void TAcceptStream::NotAccepted(TAcceptOutcome outcome) {
    if (outcome == TAcceptOutcome::OutOfResources) {
        if (!Starved) {
            Starved = true;
            ShowFullMessage(58, "");
        }
        // The level-triggered wait would fire again at once: rest first.
        WaitForWake(ResourcePauseMs);
    } else if (outcome == TAcceptOutcome::ListenerBroken) {
        // Nothing will come of it again; its readiness must not keep the thread busy. The
        // owner closes it when the service stops.
        EpollForget(EpollFd, Listener);
        NoteError();
    }
}

// Passing -1 asks how far over the limit the process already is, with no new descriptor counted.
// The relief runs under the tables lock, and the tables are marked changed only when something was
// closed.
bool TAcceptStream::FreedDescriptors() {
    const int wanted = ExcessDescriptors(-1);
    if (wanted <= 0) {
        return false;
    }
    TTablesGuard guard;
    if (Relieve(wanted) <= 0) {
        return false;
    }
    TabChanged.store(true);
    return true;
}

// A pass waits up to a second. A wake alone is consumed, and the pass ends unless the listener is
// ready.
void TAcceptStream::Pass() {
    epoll_event events[2];
    const int ready = ::epoll_wait(EpollFd, events, 2, 1000);
    bool listenerReady = false;
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == WakeFd()) {
            ConsumeWake();
        } else {
            listenerReady = true;
        }
    }
    if (!listenerReady || Terminated()) {
        return;
    }
    // One relief per pass at most: if closing connections did not let accept succeed, the
    // thread rests as it would have without them.
    bool relieved = false;
    for (int i = 0; i < AcceptBurst && !Terminated(); ++i) {
        const TAcceptResult accepted = AcceptConnection(Listener);
        if (accepted.Outcome == TAcceptOutcome::TryAgain) {
            continue;
        }
        if (accepted.Outcome != TAcceptOutcome::Accepted) {
            // On the first EMFILE or ENFILE in a pass, relief is tried; if it closed something,
            // the accept is tried again. A second shortage, or a relief that closed nothing,
            // counts the connection as refused and ends the pass.
            const bool outOfDescriptors = accepted.Error == EMFILE || accepted.Error == ENFILE;
            if (outOfDescriptors && !relieved) {
                relieved = true;
                if (FreedDescriptors()) {
                    continue;
                }
            }
            if (outOfDescriptors) {
                AcceptsRefused.fetch_add(1, std::memory_order_relaxed);
            }
            NotAccepted(accepted.Outcome);
            return;
        }
        Starved = false;
        const int fd = accepted.Fd;
        const sockaddr_in& peer = accepted.Peer;
        // Peers that fail Admits are aborted; they do not count as refused accepts.
        if (!Admits(peer)) {
            AbortSocket(fd);
            continue;
        }
        // The excess is found before the lock is taken. Relief and placement then share one hold
        // of the lock, so slots freed by the relief can be used by this connection.
        const int excess = ExcessDescriptors(fd);
        int slot;
        {
            TTablesGuard guard;
            if (excess > 0) {
                Relieve(excess);
            }
            slot = Place(fd, peer);
        }
        if (slot < 0) {
            AcceptsRefused.fetch_add(1, std::memory_order_relaxed);
            ReportFull();
            DisconnectSocket(fd);
            continue;
        }
        TabChanged.store(true);
        // Called after the lock is released.
        HandOver(slot, fd);
    }
}

TAcceptInStream::TAcceptInStream(int listener, THandOver handOver, int openLimit)
    : TAcceptStream("AcceptInStream", listener, std::move(handOver)), Reserve(openLimit) {}

TAcceptInStream::~TAcceptInStream() {
    Terminate();
    WaitFor();
}

// The new gateway stays Pending until it identifies itself. Order records it so that
// CloseOldestSilent can choose the oldest silent ones later.
int TAcceptInStream::Place(int fd, const sockaddr_in& peer) {
    const int slot = FindFreeInSlot();
    if (slot < 0) {
        return -1;
    }
    InitInSocket(slot);
    TSocketsIn& gate = SocketsIn[slot];
    const TDateTime now = Now();
    SetInSocket(slot, fd);
    gate.ConnectTime = now;
    gate.TimeOut = now + SecondsToDays(GateTimeOut);
    gate.Addr = peer;
    gate.UDP = false;
    gate.Use = true;
    gate.Pending = true;
    Order.Note(slot, fd, now);
    return slot;
}

void TAcceptInStream::ReportFull() {
    ShowFullMessage(9, ": 42000");
}

// A negative fd asks for the excess at the limit without a newly accepted descriptor.
int TAcceptInStream::ExcessDescriptors(int fd) {
    const auto now = TDescriptorReserve::TClock::now();
    return fd < 0 ? Reserve.ExcessAtLimit(now) : Reserve.ExcessAfterAccept(fd, now);
}

int TAcceptInStream::Relieve(int count) {
    // A bound on the time TablesLock is held for it; later accepts close the rest.
    constexpr int MostAtOnce = 256;
    const int closed = Order.CloseOldestSilent(std::min(count, MostAtOnce));
    // Tells the reserve how many descriptors were freed.
    Reserve.Closed(closed);
    return closed;
}

TAcceptOutStream::TAcceptOutStream(int listener, THandOver handOver)
    : TAcceptStream("AcceptOutStream", listener, std::move(handOver)) {}

TAcceptOutStream::~TAcceptOutStream() {
    Terminate();
    WaitFor();
}

// Called here under TTablesGuard. The whole slot is reset, and GateSlot -1 marks a client not yet
// tied to a gateway.
int PlaceClient(int fd, const sockaddr_in& peer) {
    const int slot = FindFreeOutSlot();
    if (slot < 0) {
        return -1;
    }
    TSocketsOut& client = SocketsOut[slot];
    const TDateTime now = Now();
    client = TSocketsOut{};
    client.GateSlot = -1;
    client.Use = true;
    SetOutSocket(slot, fd);
    client.Handshake = true;
    client.ConnectTime = now;
    client.TimeOut = now + SecondsToDays(ClientTimeOut.load());
    client.ClientIP.Assign(AddressText(peer));
    return slot;
}

void ReportClientsFull() {
    ShowFullMessage(10, ": 1");
}

int TAcceptOutStream::Place(int fd, const sockaddr_in& peer) {
    return PlaceClient(fd, peer);
}

void TAcceptOutStream::ReportFull() {
    ReportClientsFull();
}

bool TAcceptOutStream::Admits(const sockaddr_in& peer) {
    // The peer address is passed to the access guard in host byte order.
    return AccessGuard().AdmitClient(ntohl(peer.sin_addr.s_addr));
}

} // namespace vexa
