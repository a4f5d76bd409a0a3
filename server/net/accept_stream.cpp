#include "server/net/accept_stream.h"

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/socket_accept.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace vexa {
namespace {

constexpr int AcceptBurst = 64;

void ShowFullMessage(int number, const char* suffix) {
    const auto settings = CurrentSettings();
    View().ShowStatus(PanelMessage, GetMessage(settings->LngFileName, number) + suffix);
}

} // namespace

TAcceptStream::TAcceptStream(std::string name, int listener, THandOver handOver)
    : TWorkerThread(std::move(name), {.HoldWhile = &BackupPause}), Listener(listener),
      HandOver(std::move(handOver)) {
    EpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (EpollFd < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = Listener;
    ::epoll_ctl(EpollFd, EPOLL_CTL_ADD, Listener, &event);
    event.data.fd = WakeFd();
    ::epoll_ctl(EpollFd, EPOLL_CTL_ADD, WakeFd(), &event);
}

TAcceptStream::~TAcceptStream() {
    ::close(EpollFd);
}

void TAcceptStream::NotAccepted(TAcceptOutcome outcome) {
    if (outcome == TAcceptOutcome::OutOfResources) {
        // The level-triggered wait would fire again at once: rest first.
        WaitForWake(ResourcePauseMs);
    } else if (outcome == TAcceptOutcome::ListenerBroken) {
        // Nothing will come of it again; its readiness must not keep the thread busy. The
        // owner closes it when the service stops.
        ::epoll_ctl(EpollFd, EPOLL_CTL_DEL, Listener, nullptr);
        NoteError();
    }
}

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
    for (int i = 0; i < AcceptBurst && !Terminated(); ++i) {
        const TAcceptResult accepted = AcceptConnection(Listener);
        if (accepted.Outcome == TAcceptOutcome::TryAgain) {
            continue;
        }
        if (accepted.Outcome != TAcceptOutcome::Accepted) {
            NotAccepted(accepted.Outcome);
            return;
        }
        const int fd = accepted.Fd;
        const sockaddr_in& peer = accepted.Peer;
        int slot;
        {
            TTablesGuard guard;
            slot = Place(fd, peer);
        }
        if (slot < 0) {
            ReportFull();
            DisconnectSocket(fd);
            continue;
        }
        TabChanged.store(true);
        HandOver(slot, fd);
    }
}

TAcceptInStream::TAcceptInStream(int listener, THandOver handOver)
    : TAcceptStream("AcceptInStream", listener, std::move(handOver)) {}

TAcceptInStream::~TAcceptInStream() {
    Terminate();
    WaitFor();
}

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
    return slot;
}

void TAcceptInStream::ReportFull() {
    ShowFullMessage(9, ": 42000");
}

TAcceptOutStream::TAcceptOutStream(int listener, THandOver handOver)
    : TAcceptStream("AcceptOutStream", listener, std::move(handOver)) {}

TAcceptOutStream::~TAcceptOutStream() {
    Terminate();
    WaitFor();
}

int TAcceptOutStream::Place(int fd, const sockaddr_in& peer) {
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

void TAcceptOutStream::ReportFull() {
    ShowFullMessage(10, ": 1");
}

} // namespace vexa
