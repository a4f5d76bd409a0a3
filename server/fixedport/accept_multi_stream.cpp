#include "server/fixedport/accept_multi_stream.h"

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/socket_accept.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/net/listener.h"
#include "server/tables/listener_failures.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <sys/socket.h>
#include <vector>

namespace vexa {
namespace {

// Rows gain and lose their gateway at the table synchronisation's pace, which says so
// through RowStateEpoch; the thread looks at it twice a second and scans the rows only when
// it moved, when a port could not be had (once a second), or every few seconds anyway.
constexpr auto EpochPeriod = std::chrono::milliseconds(500);
constexpr auto RetryPeriod = std::chrono::seconds(1);
constexpr auto FullScanPeriod = std::chrono::seconds(5);
constexpr int ChannelBacklog = 2;

struct TChannelOpen {
    int Row;
    int Channel;
    std::int64_t IDD;
    int Port;
    int Listener = -1;
};

bool RowHasListener(const TGateDesc& row) {
    return row.PortUse1 != 0 || row.PortUse2 != 0 || row.PortSocket > 0 || row.PortSocket2 > 0;
}

} // namespace

TAcceptMultiStream::TAcceptMultiStream(std::string listenAddress, THandOver clientRelay)
    : TWorkerThread("AcceptMultiStream", {.HoldWhile = &BackupPause, .Watched = true}),
      ListenAddress(std::move(listenAddress)), ClientRelay(std::move(clientRelay)),
      Watcher(WakeFd()) {}

TAcceptMultiStream::~TAcceptMultiStream() {
    Terminate();
    WaitFor();
    CloseAllChannels();
}

void TAcceptMultiStream::CloseAllChannels() {
    TTablesGuard guard;
    for (int r = 0; r < RowTotal; ++r) {
        if (RowHasListener(RegTable[r])) {
            InitMultiSocket(r);
        }
    }
    // No channel is wanted while the service is not running: none is failing either.
    NoteFailedListeners(TListenerKind::Channel, {});
}

void TAcceptMultiStream::Pass() {
    const auto now = std::chrono::steady_clock::now();
    const std::uint32_t epoch = RowStateEpoch.load(std::memory_order_acquire);
    if (!Followed || epoch != SeenEpoch || now >= NextFollow) {
        Followed = true;
        SeenEpoch = epoch;
        Retry = false;
        FollowRows();
        NextFollow = now + (Retry ? RetryPeriod : FullScanPeriod);
    }
    bool woken = false;
    const auto events = Watcher.Wait(static_cast<int>(EpochPeriod.count()), woken);
    if (woken) {
        ConsumeWake();
    }
    if (events.empty()) {
        return;
    }
    {
        TTablesGuard guard;
        for (const auto& event : events) {
            AcceptOn(event.Fd);
        }
    }
    if (ClientTableFull) {
        ClientTableFull = false;
        View().ShowStatus(PanelMessage, GetMessage(LanguageFile, 10) + ": 2");
    }
    if (RestAfterAccept) {
        RestAfterAccept = false;
        WaitForWake(ResourcePauseMs);
    }
}

void TAcceptMultiStream::AcceptOn(int listener) {
    // The event may be older than a close elsewhere (a deleted row, an edited port): only a
    // listener that a row still holds is accepted on.
    const int count = Count();
    for (int r = 1; r <= count; ++r) {
        const TGateDesc& row = RegTable[r];
        const int channel = row.PortSocket == listener ? 0 : row.PortSocket2 == listener ? 1 : -1;
        if (channel < 0) {
            continue;
        }
        const TAcceptResult accepted = AcceptConnection(listener);
        switch (accepted.Outcome) {
        case TAcceptOutcome::Accepted:
            Attach(r, channel, accepted.Fd, accepted.Peer);
            break;
        case TAcceptOutcome::NoneWaiting:
        case TAcceptOutcome::TryAgain:
            break; // a connection still waiting makes the listener ready again
        case TAcceptOutcome::OutOfResources:
            // The level-triggered wait would fire again at once: rest first.
            RestAfterAccept = true;
            break;
        case TAcceptOutcome::ListenerBroken:
            // The row's channels are opened afresh by the next scan of the rows, after the
            // same rest, so that a listener that breaks again cannot keep the thread busy.
            Watcher.Forget(listener, listener);
            InitMultiSocket(r);
            NoteError();
            RestAfterAccept = true;
            break;
        }
        return;
    }
    Watcher.Forget(listener, listener);
}

void TAcceptMultiStream::Attach(int r, int channel, int fd, const sockaddr_in& peer) {
    const std::int64_t idd = RegTable[r].IDD;
    const int gateSlot = FirstInSlotOfIDD(idd);
    if (gateSlot < 0 || gateSlot >= InSlotCount) {
        DisconnectSocket(fd);
        return;
    }
    TSocketsIn& gate = SocketsIn[gateSlot];
    if (const int previous = gate.ClientSockets[channel]; previous != 0) {
        if (const int slot = OutSlotOfSocket(previous); slot >= 0) {
            InitOutSocket(slot);
        }
        gate.ClientSockets[channel] = 0;
    }
    const int slot = FindFreeOutSlot();
    if (slot < 0) {
        ClientTableFull = true;
        DisconnectSocket(fd);
        return;
    }
    const TDateTime now = Now();
    TSocketsOut& client = SocketsOut[slot];
    client = TSocketsOut{};
    SetOutSocket(slot, fd);
    client.Use = true;
    client.Handshake = false;
    client.ConnectTime = now;
    client.TimeOut = now + SecondsToDays(ClientTimeOut.load());
    client.IDD = idd;
    NoteOutIDD(slot, idd);
    client.Channel = static_cast<std::uint8_t>(channel);
    client.GateSocket = gate.Sockets;
    client.Ver = gate.Ver;
    client.GateSlot = gateSlot;
    client.ClientIP.Assign(AddressText(peer));
    client.ClientName.Assign(ChannelClientName);
    gate.ClientSockets[channel] = fd;
    gate.Identified = false;
    TabChanged.store(true);
    ClientRelay(slot, fd);
}

void TAcceptMultiStream::FollowRows() {
    if (const auto settings = CurrentSettings(); settings->LngFileName != LanguageFile) {
        LanguageFile = settings->LngFileName;
        ChannelClientName = GetMessage(LanguageFile, 11);
    }
    std::vector<TChannelOpen> wanted;
    std::vector<int> open;
    {
        TTablesGuard guard;
        const int count = Count();
        for (int r = 1; r <= count; ++r) {
            TGateDesc& row = RegTable[r];
            const std::int64_t idd = row.IDD;
            if (row.PortNum1 != 0) {
                if ((row.PortUse1 != 0 || row.PortUse2 != 0) && row.Use == 0) {
                    InitMultiSocket(r);
                    continue;
                }
                if (row.PortUse1 == 0 && row.Use != 0) {
                    wanted.push_back({r, 0, idd, row.PortNum1});
                }
            }
            if (row.PortNum2 != 0) {
                if (row.PortUse2 != 0 && row.Use == 0) {
                    InitMultiSocket(r);
                    continue;
                }
                if (row.PortUse2 == 0 && row.Use != 0) {
                    wanted.push_back({r, 1, idd, row.PortNum2});
                }
            }
            if (row.PortSocket > 0) {
                open.push_back(+row.PortSocket);
            }
            if (row.PortSocket2 > 0) {
                open.push_back(+row.PortSocket2);
            }
        }
        // Listeners closed elsewhere left the wait set when they were closed; their entries
        // here go too, so that a number used again is registered afresh.
        for (const auto& watched : Watcher.Snapshot()) {
            if (std::find(open.begin(), open.end(), watched.Fd) == open.end()) {
                Watcher.Forget(watched.Slot, watched.Fd);
            }
        }
    }
    // A port that cannot be had (another row, another program) stays closed and is tried
    // again on the next round; the operator is told once, when it begins to fail.
    for (TChannelOpen& w : wanted) {
        w.Listener = OpenListenerWithBacklog(w.Port, ListenAddress, ChannelBacklog, false);
    }
    std::vector<TFailedListener> failing;
    std::vector<TFailedListener> anew;
    TTablesGuard guard;
    for (const TChannelOpen& w : wanted) {
        if (w.Listener <= 0) {
            Retry = true;
            failing.push_back({w.Port, w.IDD});
            continue;
        }
        TGateDesc& row = RegTable[w.Row];
        const bool first = w.Channel == 0;
        const bool stillWanted = w.Row <= Count() && row.IDD == w.IDD && row.Use != 0 &&
                                 (first ? row.PortNum1 == w.Port && row.PortUse1 == 0
                                        : row.PortNum2 == w.Port && row.PortUse2 == 0);
        if (!stillWanted) {
            CloseListener(w.Listener, 0);
            continue;
        }
        // A listener the kernel would not watch would never be accepted on: the port is
        // tried again as one that could not be opened.
        if (!Watcher.Watch(w.Listener, w.Listener)) {
            CloseListener(w.Listener, 0);
            NoteError();
            Retry = true;
            failing.push_back({w.Port, w.IDD});
            continue;
        }
        if (first) {
            row.PortSocket = w.Listener;
            row.PortUse1 = 1;
        } else {
            row.PortSocket2 = w.Listener;
            row.PortUse2 = 1;
        }
    }
    // Every channel wanted and still closed is in this round's list: one that opened, or
    // whose gateway left, drops out of it.
    anew = NoteFailedListeners(TListenerKind::Channel, std::move(failing));
    guard.Unlock();
    AnnounceFailedListeners(TListenerKind::Channel, anew);
}

} // namespace vexa
