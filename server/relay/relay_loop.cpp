#include "server/relay/relay_loop.h"

#include "server/relay/connection_output.h"

namespace vexa {

namespace {

// What a busy peer is read at a time while quiet peers (whose reads are smaller than this)
// want the thread too: its block in progress is what a quiet peer's message waits for, so it
// is kept to a few microseconds of work even for the costliest data (bench/README.md). A
// busy peer among busy peers only, as in a bulk transfer both ways, is read whole.
constexpr std::size_t ContendedRead = 2048;

} // namespace

// The thread keeps the gateway side's name: a failed pass is reported as the gateway-side
// relay's, the side that every pair depends on.
TRelayLoop::TRelayLoop() : TSlotThread("ReciveInStream", InSlotTotal + OutSlotTotal) {}

TRelayLoop::~TRelayLoop() {
    Terminate();
    WaitFor();
    TTablesGuard guard;
    SetSourceResumer(TPeerKind::Gateway, nullptr);
    SetSourceResumer(TPeerKind::Client, nullptr);
}

void TRelayLoop::ServeGateways(bool on) {
    if (GatewaysOn.exchange(on) != on && on) {
        ScanAgain();
    }
}

void TRelayLoop::ServeClients(bool on) {
    if (ClientsOn.exchange(on) != on && on) {
        ScanAgain();
    }
}

TRelaySide& TRelayLoop::SideOf(int slot, int& index) {
    if (slot < ClientBase) {
        index = slot;
        return Gateways;
    }
    index = slot - ClientBase;
    return Clients;
}

const TRelaySide& TRelayLoop::SideOf(int slot, int& index) const {
    return const_cast<TRelayLoop*>(this)->SideOf(slot, index);
}

void TRelayLoop::TakeChanges() {
    // Both flags are taken, whatever the first says.
    const bool gateways = Gateways.TakeChange();
    const bool clients = Clients.TakeChange();
    if (gateways || clients) {
        NoteChange();
    }
}

bool TRelayLoop::Holds(int slot, int fd) const {
    int index = 0;
    const TRelaySide& side = SideOf(slot, index);
    return On(slot) && side.Holds(index, fd);
}

int TRelayLoop::DescriptorOf(int slot) const {
    int index = 0;
    return SideOf(slot, index).DescriptorOf(index);
}

bool TRelayLoop::Serve(int slot, int fd) {
    int index = 0;
    TRelaySide& side = SideOf(slot, index);
    side.LimitRead(ReadShort(slot) ? ContendedRead : 0);
    side.TakeReadBytes();
    const bool held = side.Serve(index, fd);
    const bool full = side.TakeFullRead();
    if (full) {
        NoteBusy();
    } else if (side.TakeReadBytes() >= ContendedRead) {
        // Part of a stream (the other way of a bulk transfer), not a quiet peer's message.
        NoteBulky();
    }
    TakeChanges();
    return held;
}

void TRelayLoop::Failed(int slot) {
    int index = 0;
    SideOf(slot, index).Failed(index);
    TakeChanges();
}

// A peer nothing would ever read from is freed as one whose serving failed.
void TRelayLoop::Unwatchable(int slot) {
    Failed(slot);
}

bool TRelayLoop::Expire(int slot, TDateTime now) {
    int index = 0;
    const bool freed = SideOf(slot, index).Expire(index, now);
    TakeChanges();
    return freed;
}

TDateTime TRelayLoop::NextCheck(int slot) const {
    int index = 0;
    return SideOf(slot, index).NextCheck(index);
}

bool TRelayLoop::DeadlineRulesChanged() {
    const bool gateways = Gateways.DeadlineRulesChanged();
    const bool clients = Clients.DeadlineRulesChanged();
    return gateways || clients;
}

void TRelayLoop::AfterServing() {
    Gateways.AfterServing();
    Clients.AfterServing();
}

// Installed from the thread itself: whoever starts a service may hold a lock that a thread
// holding TablesLock takes to hand the relay a slot.
void TRelayLoop::BeforeWaiting() {
    if (!ResumersInstalled) {
        TTablesGuard guard;
        SetSourceResumer(TPeerKind::Gateway, [this](int slot, int fd) { HandGateway(slot, fd); });
        SetSourceResumer(TPeerKind::Client, [this](int slot, int fd) { HandClient(slot, fd); });
        ResumersInstalled = true;
    }
}

} // namespace vexa
