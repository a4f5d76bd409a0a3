#include "server/net/slot_thread.h"

#include "platform/clock.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

namespace vexa {

namespace {

// Every slot is looked at once in this many sweeps anyway: a safety net for a deadline that
// something moved earlier without the owning thread seeing it.
constexpr int FullSweepEvery = 10;

// A busy slot takes short turns while quiet slots were served this recently: at a message a
// second, a hundred peers make one every few milliseconds. Short, as a transfer's own first
// small reads (a binding, the first bytes) count as quiet too.
constexpr auto ContendedFor = std::chrono::milliseconds(20);

// A busy slot stays busy through this many services that read less than they could: a peer
// sending about as fast as the thread reads it has some reads come short, and is no quiet
// peer for them.
constexpr char BusyServices = 16;

} // namespace

TSlotThread::TSlotThread(std::string name, int slotCount)
    : TWorkerThread(std::move(name), {.HoldWhile = &BackupPause, .Watched = true}),
      SlotCount(slotCount), Watcher(WakeFd()), QueuedAt(static_cast<std::size_t>(slotCount), 0),
      HasEntry(static_cast<std::size_t>(slotCount), 0),
      Busy(static_cast<std::size_t>(slotCount), 0) {}

void TSlotThread::Track(int slot) {
    if (slot < 0 || slot >= SlotCount) {
        return;
    }
    const auto index = static_cast<std::size_t>(slot);
    const TDateTime at = NextCheck(slot);
    if (!HasEntry[index] || at < QueuedAt[index]) {
        HasEntry[index] = 1;
        QueuedAt[index] = at;
        Checks.push({at, slot});
    }
}

void TSlotThread::Hand(int slot, int fd) {
    if (Watcher.Hand(slot, fd)) {
        Wake();
    }
}

void TSlotThread::TakeHandedSlots() {
    if (!Watcher.HasHanded()) {
        return;
    }
    TTablesGuard guard;
    Watcher.TakeHanded(
        [this](int slot, int fd) {
            if (!Holds(slot, fd)) {
                return false;
            }
            Track(slot);
            return true;
        },
        [this](int slot, int) { DropUnwatchable(slot); });
}

void TSlotThread::DropUnwatchable(int slot) {
    Unwatchable(slot);
    NoteChange();
    NoteError();
}

void TSlotThread::Pass() {
    if (!Scanned || RescanWanted.exchange(false)) {
        // Slots that became this thread's before it started (a restarted service).
        TTablesGuard guard;
        for (int slot = 0; slot < SlotCount; ++slot) {
            const int fd = DescriptorOf(slot);
            if (!Holds(slot, fd)) {
                continue;
            }
            if (Watcher.Watch(slot, fd)) {
                Track(slot);
            } else {
                DropUnwatchable(slot);
            }
        }
        Scanned = true;
    }
    BeforeWaiting();
    TakeHandedSlots();
    bool woken = false;
    const auto events = Watcher.Wait(1000, woken);
    if (woken) {
        ConsumeWake();
        TakeHandedSlots();
    }
    // One lock for the whole batch of ready slots: the relay threads contend for it, and
    // taking it once per batch rather than once per block halves the hand-offs between them.
    TTablesGuard guard;
    Deferred.clear();
    bool quiet = false;
    for (const auto& event : events) {
        if (Busy[static_cast<std::size_t>(event.Slot)] != 0) {
            Deferred.push_back(event);
        } else if (ServeOne(event)) {
            quiet = true;
        }
    }
    if (quiet || !Deferred.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (quiet) {
            QuietServedAt = now;
        }
        Contended = now - QuietServedAt < ContendedFor;
        for (const auto& event : Deferred) {
            ServeOne(event);
        }
    }
    guard.Unlock();
    AfterServing();
    if (Watcher.SweepDue()) {
        Sweep();
    }
    if (Changed) {
        TabChanged.store(true);
        Changed = false;
    }
}

// TablesLock held. True when the slot was quiet: not busy before, nor busy or bulky in this
// service.
bool TSlotThread::ServeOne(const TSlotWatcher::TEvent& event) {
    const auto index = static_cast<std::size_t>(event.Slot);
    bool held = false;
    ServedBusy = false;
    ServedBulky = false;
    try {
        held = Holds(event.Slot, event.Fd) && Serve(event.Slot, event.Fd);
    } catch (...) {
        Failed(event.Slot);
        NoteChange();
        held = Holds(event.Slot, event.Fd);
    }
    if (!held) {
        // A slot freed or handed on starts afresh; a peer held back until its destination
        // has room is as busy as before when it comes back.
        if (!Holds(event.Slot, event.Fd)) {
            Busy[index] = 0;
        }
        Watcher.Forget(event.Slot, event.Fd);
        return false;
    }
    const bool quiet = Busy[index] == 0 && !ServedBusy && !ServedBulky;
    if (ServedBusy) {
        Busy[index] = BusyServices;
    } else if (Busy[index] > 0) {
        --Busy[index];
    }
    Track(event.Slot);
    return quiet;
}

void TSlotThread::Sweep() {
    const bool all = ++SweepsSinceFull >= FullSweepEvery || DeadlineRulesChanged();
    const TDateTime now = Now();
    TTablesGuard guard;
    if (all) {
        SweepsSinceFull = 0;
        SweepAll(now);
    } else {
        SweepComeDue(now);
    }
}

void TSlotThread::SweepComeDue(TDateTime now) {
    // A second's worth of expiries is bounded by the slots there are; every entry popped is
    // either dropped or queued again at a later time, so this ends.
    const TDateTime nextSweep = now + SecondsToDays(1);
    while (!Checks.empty() && Checks.top().At <= now) {
        const TCheck check = Checks.top();
        Checks.pop();
        const auto index = static_cast<std::size_t>(check.Slot);
        if (!HasEntry[index] || check.At != QueuedAt[index]) {
            continue; // superseded by an earlier entry, or already handled
        }
        HasEntry[index] = 0;
        const int fd = Watcher.DescriptorFor(check.Slot);
        if (fd < 0) {
            continue;
        }
        if (!Holds(check.Slot, fd)) {
            Watcher.Forget(check.Slot, fd);
        } else if (Expire(check.Slot, now)) {
            Watcher.Forget(check.Slot, fd);
            NoteChange();
        } else {
            const TDateTime at = NextCheck(check.Slot);
            HasEntry[index] = 1;
            QueuedAt[index] = at > now ? at : nextSweep;
            Checks.push({QueuedAt[index], check.Slot});
        }
    }
}

void TSlotThread::SweepAll(TDateTime now) {
    for (const auto& watched : Watcher.Snapshot()) {
        if (!Holds(watched.Slot, watched.Fd)) {
            Watcher.Forget(watched.Slot, watched.Fd);
        } else if (Expire(watched.Slot, now)) {
            Watcher.Forget(watched.Slot, watched.Fd);
            NoteChange();
        } else {
            Track(watched.Slot);
        }
    }
}

} // namespace vexa
