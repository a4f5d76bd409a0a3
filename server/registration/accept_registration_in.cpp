#include "server/registration/accept_registration_in.h"

#include "common/frame_codec.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/settings.h"
#include "server/net/gateway_slots.h"
#include "server/net/relay_hooks.h"
#include "server/net/taps.h"
#include "server/registration/gateway_answers.h"
#include "server/registration/identify_gateway.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <cerrno>

namespace vexa {
namespace {

// Identification messages and service frames are short; a first block of exactly 100
// bytes is refused and a longer one is read as its first 99 bytes.
constexpr long RefusedSize = 100;
constexpr long CutSize = 99;
constexpr std::int64_t HighestNumber = 0x99999999;

// A slot waiting here: occupied, pending, with its own connection (a fixed-port slot that
// waits for its device on its listener is not read here).
bool IsWaiting(const TSocketsIn& gate, int fd) {
    return gate.Use && gate.Pending && gate.Sockets == fd && IsSocket(fd) &&
           gate.Sockets != gate.ListenSocket;
}

} // namespace

TAcceptRegistrationIn::TAcceptRegistrationIn(THandOver served, TServiceCommands commands)
    : TWorkerThread("AcceptRegistrationIn"), Served(std::move(served)),
      Commands(std::move(commands)), Watcher(WakeFd()) {}

TAcceptRegistrationIn::~TAcceptRegistrationIn() {
    Terminate();
    WaitFor();
}

void TAcceptRegistrationIn::Hand(int slot, int fd) {
    if (Watcher.Hand(slot, fd)) {
        Wake();
    }
}

void TAcceptRegistrationIn::TakePendingSlots() {
    TTablesGuard guard;
    for (int i = 0; i < InSlotCount; ++i) {
        if (IsWaiting(SocketsIn[i], SocketsIn[i].Sockets)) {
            Watcher.Watch(i, SocketsIn[i].Sockets);
        }
    }
}

void TAcceptRegistrationIn::TakeHandedSlots() {
    TTablesGuard guard;
    Watcher.TakeHanded([](int slot, int fd) { return IsWaiting(SocketsIn[slot], fd); });
}

void TAcceptRegistrationIn::Pass() {
    if (!Scanned) {
        TakePendingSlots();
        Scanned = true;
    }
    TakeHandedSlots();
    bool woken = false;
    const auto events = Watcher.Wait(1000, woken);
    if (woken) {
        ConsumeWake();
        TakeHandedSlots();
    }
    std::vector<TPayload> payloads;
    std::vector<TServed> served;
    for (const auto& event : events) {
        TTablesGuard guard;
        bool waiting = false;
        try {
            waiting = IsWaiting(SocketsIn[event.Slot], event.Fd) &&
                      Serve(event.Slot, event.Fd, payloads, served);
        } catch (...) {
            // A failure while serving one slot ends its service silently; the slot keeps
            // its deadline and the others go on.
            waiting = IsWaiting(SocketsIn[event.Slot], event.Fd);
        }
        if (!waiting) {
            Watcher.Forget(event.Slot, SocketsIn[event.Slot].Sockets == event.Fd);
        }
    }
    for (const TServed& slot : served) {
        Served(slot.Slot, slot.Fd);
    }
    if (TRelayHooks* hooks = RelayHooks()) {
        for (const TPayload& payload : payloads) {
            hooks->GatewayData(payload.IDD, payload.Data);
        }
    }
    if (Watcher.SweepDue()) {
        Sweep();
    }
    if (Changed) {
        TabChanged.store(true);
        Changed = false;
    }
}

void TAcceptRegistrationIn::Sweep() {
    const TDateTime now = Now();
    TTablesGuard guard;
    for (const auto& watched : Watcher.Snapshot()) {
        TSocketsIn& gate = SocketsIn[watched.Slot];
        if (!IsWaiting(gate, watched.Fd)) {
            Watcher.Forget(watched.Slot, SocketsIn[watched.Slot].Sockets == watched.Fd);
        } else if (now > gate.TimeOut) {
            InitInSocket(watched.Slot, 5);
            Watcher.Forget(watched.Slot, false);
            Changed = true;
        }
    }
}

bool TAcceptRegistrationIn::Serve(int slot, int fd, std::vector<TPayload>& payloads,
                                  std::vector<TServed>& served) {
    TSocketsIn& gate = SocketsIn[slot];
    long n = ReceiveBytes(fd, Buffer);
    if (n < 1) {
        const int error = n == 0 ? 0 : errno;
        if (!IsConnectionGone(error)) {
            return true;
        }
        GatewayConnectionGone(slot, 6);
        Changed = true;
        return false;
    }
    if (n == RefusedSize) {
        InitInSocket(slot, 12, static_cast<int>(n));
        Changed = true;
        return false;
    }
    if (n > RefusedSize) {
        n = CutSize;
    }
    const std::span<const std::uint8_t> block(Buffer.data(), static_cast<std::size_t>(n));

    const TDecodedFrame frame = DecodeFrame(block);
    if (frame.Valid) {
        if (frame.Command == 0xFFFE) {
            InitInSocket(slot, 7);
        } else if (!Commands || !Commands(slot, frame)) {
            InitInSocket(slot, 8);
        }
        Changed = true;
        return IsWaiting(SocketsIn[slot], fd);
    }

    BytesIn.fetch_add(static_cast<std::uint32_t>(n));
    gate.TrafficIn += static_cast<std::uint32_t>(n);
    const TGateIdent ident = IdentifyGateway(block, CurrentSettings()->TimeOutIn);
    if (ident.Kind == 0 || ident.Number <= 0 || ident.Number > HighestNumber) {
        InitInSocket(slot, 9);
        Changed = true;
        return false;
    }
    if (IsLoggedGateway(static_cast<std::uint64_t>(ident.Number))) {
        SendFileLog(block, static_cast<std::uint64_t>(ident.Number), DirectionFromGateway,
                    block.size());
    }
    if (ident.DataOffset < block.size() && RelayHooks()) {
        payloads.push_back({ident.Number, std::vector<std::uint8_t>(
                                              block.begin() + ident.DataOffset, block.end())});
    }
    gate.TimeOut = Now() + SecondsToDays(ClientTimeOut.load());
    AnswerGateway(slot, block, ident);

    // Older connections of the same gateway make way for the new one.
    for (int other = FirstInSlotOfIDD(ident.Number, slot); other >= 0;
         other = FirstInSlotOfIDD(ident.Number, slot)) {
        gate.SyncFlag = true;
        InitInSocket(other, 11);
    }
    RegisterGateway(slot, ident);
    NoteInIDD(slot, ident.Number);
    gate.Pending = false;
    Changed = true;
    served.push_back({slot, fd});
    return false;
}

} // namespace vexa
