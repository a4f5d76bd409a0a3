#include "server/net/slot_thread.h"

#include "platform/clock.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

namespace vexa {

TSlotThread::TSlotThread(std::string name, int slotCount)
    : TWorkerThread(std::move(name)), SlotCount(slotCount), Watcher(WakeFd()) {}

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
    Watcher.TakeHanded([this](int slot, int fd) { return Holds(slot, fd); });
}

void TSlotThread::Pass() {
    if (!Scanned) {
        // Slots that became this thread's before it started (a restarted service).
        TTablesGuard guard;
        for (int slot = 0; slot < SlotCount; ++slot) {
            const int fd = DescriptorOf(slot);
            if (Holds(slot, fd)) {
                Watcher.Watch(slot, fd);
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
    for (const auto& event : events) {
        bool held = false;
        try {
            held = Holds(event.Slot, event.Fd) && Serve(event.Slot, event.Fd);
        } catch (...) {
            Failed(event.Slot);
            NoteChange();
            held = Holds(event.Slot, event.Fd);
        }
        if (!held) {
            Watcher.Forget(event.Slot, event.Fd);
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

void TSlotThread::Sweep() {
    const TDateTime now = Now();
    TTablesGuard guard;
    for (const auto& watched : Watcher.Snapshot()) {
        if (!Holds(watched.Slot, watched.Fd)) {
            Watcher.Forget(watched.Slot, watched.Fd);
        } else if (Expire(watched.Slot, now)) {
            Watcher.Forget(watched.Slot, watched.Fd);
            NoteChange();
        }
    }
}

} // namespace vexa
