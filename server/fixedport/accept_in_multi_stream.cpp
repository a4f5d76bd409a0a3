#include "server/fixedport/accept_in_multi_stream.h"

#include "common/gateway_number.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/socket_accept.h"
#include "server/core/settings.h"
#include "server/net/listener.h"
#include "server/relay/gateway_slots.h"
#include "server/tables/listener_failures.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <cstdlib>
#include <numeric>
#include <sys/socket.h>
#include <vector>

namespace vexa {
namespace {

// Rows are scanned when RowStateEpoch says they changed, and every few seconds in case a
// change went unannounced; a port that could not be had is tried again every second.
constexpr auto FullScanPeriod = std::chrono::seconds(5);
constexpr auto RetryPeriod = std::chrono::seconds(1);
constexpr int DeviceBacklog = 2;

bool IsWaitingFixedSlot(const TSocketsIn& gate) {
    return gate.Use && gate.Pending && IsFixedEthernet(gate.Ver) && gate.ListenSocket > 0 &&
           gate.Sockets == gate.ListenSocket;
}

TDateTime AddMonths(TDateTime t, int months) {
    TCalendar c = DecodeDateTime(t);
    const int total = c.Year * 12 + (c.Month - 1) + months;
    c.Year = total / 12;
    c.Month = total % 12 + 1;
    static constexpr int MonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (c.Year % 4 == 0 && c.Year % 100 != 0) || c.Year % 400 == 0;
    const int days = c.Month == 2 && !leap ? 28 : MonthDays[c.Month - 1];
    if (c.Day > days) {
        c.Day = days;
    }
    return EncodeDateTime(c);
}

// A row that needs a listener, as seen under the lock; checked again before its slot is
// filled, since the row may have changed while the socket was opened.
struct TWanted {
    int Row;
    std::int64_t IDD;
    int Ver;
    int Port;
    int Listener = -1;
};

// Lowest slot with no number and Use clear; free slots have no socket either.
int FreeFixedSlot() {
    for (int slot = NextFreeInSlot(0); slot >= 0 && slot < InSlotCount;
         slot = NextFreeInSlot(slot + 1)) {
        const TSocketsIn& gate = SocketsIn[slot];
        if (!gate.Use && gate.IDD == 0) {
            return slot;
        }
    }
    return -1;
}

} // namespace

TAcceptInMultiStream::TAcceptInMultiStream(std::string listenAddress, THandOver relay)
    : TSlotThread("AcceptInMultiStream", InSlotCount), ListenAddress(std::move(listenAddress)),
      Relay(std::move(relay)) {
    TTablesGuard guard;
    SetFixedPortWaiter([this](int slot, int listener) { Hand(slot, listener); });
}

TAcceptInMultiStream::~TAcceptInMultiStream() {
    {
        TTablesGuard guard;
        SetFixedPortWaiter(nullptr);
    }
    Terminate();
    WaitFor();
    FreeFixedSlots();
}

TDateTime TAcceptInMultiStream::DeadlineOf(int ver, TDateTime now) {
    if (ver == 91) {
        return AddMonths(now, 24);
    }
    return now + SecondsToDays(ClientTimeOut.load());
}

// A stopped service leaves no listener behind, and no device either: nothing would serve
// their slots until the next start.
void TAcceptInMultiStream::FreeFixedSlots() {
    TTablesGuard guard;
    NoteFailedListeners(TListenerKind::Fixed, {});
    for (int slot = 0; slot < InSlotCount; ++slot) {
        TSocketsIn& gate = SocketsIn[slot];
        if (gate.ListenSocket <= 0 || !IsFixedEthernet(gate.Ver)) {
            continue;
        }
        const std::int64_t idd = gate.IDD;
        InitInSocket(slot);
        if (const int row = FirstRowOfIDD(idd); row > 0) {
            RegTable[row].OnWork = 0;
            RegTable[row].Change = 1;
        }
    }
    TabChanged.store(true);
}

bool TAcceptInMultiStream::Holds(int slot, int fd) const {
    return fd > 0 && IsWaitingFixedSlot(SocketsIn[slot]) && SocketsIn[slot].ListenSocket == fd;
}

int TAcceptInMultiStream::DescriptorOf(int slot) const {
    return SocketsIn[slot].ListenSocket;
}

bool TAcceptInMultiStream::Serve(int slot, int fd) {
    const TAcceptResult accepted = AcceptConnection(fd);
    if (accepted.Outcome == TAcceptOutcome::OutOfResources) {
        // Out of descriptors the level-triggered wait would fire again at once: rest first.
        RestAfterAccept = true;
        return true;
    }
    if (accepted.Outcome == TAcceptOutcome::ListenerBroken) {
        // The slot lets go of the listener; the next scan of the rows opens a new one in a
        // free slot, after the same rest, so that one that breaks again cannot keep the
        // thread busy.
        InitInSocket(slot);
        NoteChange();
        NoteError();
        RestAfterAccept = true;
        return false;
    }
    if (accepted.Outcome != TAcceptOutcome::Accepted) {
        return true; // a device still waiting makes the listener ready again
    }
    const int device = accepted.Fd;
    const sockaddr_in& peer = accepted.Peer;
    TSocketsIn& gate = SocketsIn[slot];
    const TDateTime now = Now();
    SetInSocket(slot, device);
    gate.Pending = false;
    gate.Addr = peer;
    if (const int row = FirstRowOfIDD(gate.IDD); row > 0) {
        TGateDesc& desc = RegTable[row];
        desc.Use = 1;
        NoteRowStates();
        desc.PacketType = static_cast<std::uint32_t>(slot) << 16;
        desc.Change = 1;
        desc.OnWork = 1;
        desc.ConnectTime = now;
    }
    gate.ConnectTime = now;
    gate.TimeOut = DeadlineOf(gate.Ver, now);
    gate.Identified = false;
    NoteChange();
    Relay(slot, device);
    // The listener leaves the wait set: one device at a time, the next waits in the backlog.
    return false;
}

void TAcceptInMultiStream::Failed(int) {}

// A listener nothing would accept on: the slot lets it go, and the next scan of the rows
// opens the row's port afresh.
void TAcceptInMultiStream::Unwatchable(int slot) {
    InitInSocket(slot);
}

// A waiting slot's deadline belongs to the gateway accept, which may reclaim it.
bool TAcceptInMultiStream::Expire(int, TDateTime) {
    return false;
}

void TAcceptInMultiStream::AfterServing() {
    if (RestAfterAccept) {
        RestAfterAccept = false;
        WaitForWake(ResourcePauseMs);
    }
}

void TAcceptInMultiStream::BeforeWaiting() {
    const auto now = std::chrono::steady_clock::now();
    const std::uint32_t epoch = RowStateEpoch.load(std::memory_order_acquire);
    if (!Scanned || epoch != SeenEpoch || now >= NextFullScan) {
        Scanned = true;
        SeenEpoch = epoch;
        NextFullScan = now + FullScanPeriod;
        NextRetry = now + RetryPeriod;
        OpenMissingListeners(nullptr);
    } else if (!Unopened.empty() && now >= NextRetry) {
        NextRetry = now + RetryPeriod;
        const std::vector<int> rows = Unopened;
        OpenMissingListeners(&rows);
    }
}

void TAcceptInMultiStream::OpenMissingListeners(const std::vector<int>* onlyRows) {
    std::vector<TWanted> wanted;
    {
        TTablesGuard guard;
        // Rows above Count are kept clear, so 0..Count is every row that can be one.
        std::vector<int> all;
        if (!onlyRows) {
            all.resize(static_cast<std::size_t>(Count()) + 1);
            std::iota(all.begin(), all.end(), 0);
        }
        for (const int r : onlyRows ? *onlyRows : all) {
            const TGateDesc& row = RegTable[r];
            const int ver = std::abs(row.Ver);
            const std::int64_t idd = row.IDD;
            if (!IsFixedEthernet(ver) || idd <= 0) {
                continue;
            }
            if (const int slot = FirstInSlotOfIDD(idd); slot >= 0) {
                // Present. A slot waiting again whose hand-back was missed is taken back.
                const TSocketsIn& gate = SocketsIn[slot];
                if (IsWaitingFixedSlot(gate) && !IsWatching(slot, gate.ListenSocket)) {
                    Hand(slot, gate.ListenSocket);
                }
                continue;
            }
            const auto port = FixedRowPort(ver, idd);
            if (!port || *port < 1 || *port > 65535) {
                continue;
            }
            wanted.push_back({r, idd, ver, *port});
        }
    }
    Unopened.clear();
    if (wanted.empty()) {
        TTablesGuard guard;
        NoteFailedListeners(TListenerKind::Fixed, {});
        return;
    }
    // Sockets are made without the lock; a port in use (another row, another program) stays
    // closed until the next try, and the operator is told once, when it begins to fail.
    for (TWanted& w : wanted) {
        w.Listener = OpenListenerWithBacklog(w.Port, ListenAddress, DeviceBacklog, false);
    }
    std::vector<TFailedListener> failing;
    TTablesGuard guard;
    const TDateTime now = Now();
    for (const TWanted& w : wanted) {
        if (w.Listener <= 0) {
            Unopened.push_back(w.Row);
            failing.push_back({w.Port, w.IDD});
            continue;
        }
        const TGateDesc& row = RegTable[w.Row];
        const int slot =
            row.IDD == w.IDD && std::abs(row.Ver) == w.Ver && FirstInSlotOfIDD(w.IDD) < 0
                ? FreeFixedSlot()
                : -1;
        if (slot < 0) {
            CloseListener(w.Listener, 0);
            continue;
        }
        TSocketsIn& gate = SocketsIn[slot];
        TGateDesc& desc = RegTable[w.Row];
        gate.Use = true;
        SetInSocket(slot, w.Listener);
        gate.ListenSocket = w.Listener;
        desc.Use = 0;
        desc.PacketType = ResetPacketType;
        gate.IDD = w.IDD;
        NoteInIDD(slot, w.IDD);
        gate.Pending = true;
        gate.Ver = w.Ver;
        gate.Info.Assign(desc.IMEI.View());
        gate.Transparent = true;
        gate.UDP = false;
        gate.Identified = false;
        gate.TimeOutSec = ClientTimeOut.load();
        gate.TimeOut = DeadlineOf(w.Ver, now);
        Hand(slot, w.Listener);
    }
    TabChanged.store(true);
    // A retry tries every row that failed before, so this try's list is all that fails now.
    const auto anew = NoteFailedListeners(TListenerKind::Fixed, std::move(failing));
    guard.Unlock();
    AnnounceFailedListeners(TListenerKind::Fixed, anew);
}

} // namespace vexa
