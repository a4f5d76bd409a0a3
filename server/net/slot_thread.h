// The common loop of the threads that serve slots (registration listener, gateway relay,
// client relay): take hand-overs, wait for ready descriptors, serve each ready slot under
// TablesLock in ascending order (busy slots after the others), and sweep the slots for deadlines
// once a second. What a slot is, how it is served and when it expires belongs to the derived
// thread.
#pragma once

#include "platform/datetime.h"
#include "platform/worker_thread.h"
#include "server/net/slot_watcher.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <queue>
#include <string>
#include <vector>

namespace vexa {

class TSlotThread : public TWorkerThread {
  public:
    // Any thread: a slot to serve from now on.
    void Hand(int slot, int fd);

  protected:
    TSlotThread(std::string name, int slotCount);

    // All of these run with TablesLock held.
    // The slot is served by this thread with this descriptor.
    virtual bool Holds(int slot, int fd) const = 0;
    // The descriptor the slot holds now (to tell a handed-on descriptor from a closed one).
    virtual int DescriptorOf(int slot) const = 0;
    // Serves one ready slot; false when the slot is no longer served here afterwards.
    virtual bool Serve(int slot, int fd) = 0;
    // Serving threw: the slot is freed (or left to its deadline) here.
    virtual void Failed(int slot) = 0;
    // The kernel would not watch the slot's descriptor, so no event would ever serve it:
    // the slot is freed here (its connection closed), never left to its deadline.
    virtual void Unwatchable(int slot) = 0;
    // The once-a-second deadline check of a held slot; true when it was freed.
    virtual bool Expire(int slot, TDateTime now) = 0;
    // The earliest time at which Expire could free the slot as it stands now; 0 (or any
    // past time) has it checked at every sweep. A thread that answers this is not swept
    // slot by slot: only the slots whose time has come are looked at.
    virtual TDateTime NextCheck(int /*slot*/) const { return 0; }
    // Without TablesLock, before a sweep: something the deadlines depend on besides the
    // slots (a setting) changed, so every slot is looked at in this sweep.
    virtual bool DeadlineRulesChanged() { return false; }

    // Without TablesLock, after the ready slots of a pass were served (plug-in calls).
    virtual void AfterServing() {}
    // Without TablesLock, at the start of every pass (at least once a second): a thread
    // that opens its own descriptors does it here and hands them to itself.
    virtual void BeforeWaiting() {}
    // Owner thread only, TablesLock held: the slot is in the wait set with this descriptor.
    bool IsWatching(int slot, int fd) const { return Watcher.Watching(slot, fd); }

    // A table changed in this pass: TabChanged is set at its end.
    void NoteChange() { Changed = true; }
    // From Serve: the slot had more waiting than one read takes (a peer sending as fast as
    // it can). Until a few services of it in a row read less, it is served after the other
    // ready slots of a pass, so that one busy peer adds at most its block in progress to the
    // others' round trips, not one block for every pass they wait behind it.
    void NoteBusy() { ServedBusy = true; }
    // From Serve: the slot was not busy but moved much; it makes no other slot take short
    // turns.
    void NoteBulky() { ServedBulky = true; }
    // In Serve: the slot is busy and other slots were served lately too, so it is to take
    // a short turn.
    bool ReadShort(int slot) const {
        return Contended && Busy[static_cast<std::size_t>(slot)] != 0;
    }
    // Any thread: every slot is looked at again on the next pass (slots that became this
    // thread's while it did not take them, e.g. a side switched on).
    void ScanAgain() {
        RescanWanted.store(true);
        Wake();
    }

  private:
    void Pass() final;
    bool ServeOne(const TSlotWatcher::TEvent& event);
    void TakeHandedSlots();
    // TablesLock held: Unwatchable, with the error line and the table change it makes.
    void DropUnwatchable(int slot);
    void Sweep();
    void SweepAll(TDateTime now);
    void SweepComeDue(TDateTime now);
    // TablesLock held: the slot is checked no later than its NextCheck.
    void Track(int slot);

    // A time at which a slot's deadline is to be checked. The queue holds, per slot, one live
    // entry (the one whose time QueuedAt names) that is never later than the slot's deadline;
    // a deadline that moves later (every block received moves it) costs nothing until the
    // entry comes due and is queued again at the new time.
    struct TCheck {
        TDateTime At;
        int Slot;
        bool operator>(const TCheck& other) const { return At > other.At; }
    };

    int SlotCount;
    TSlotWatcher Watcher;
    std::priority_queue<TCheck, std::vector<TCheck>, std::greater<>> Checks;
    std::vector<TDateTime> QueuedAt; // per slot: the time of its live entry
    std::vector<char> HasEntry;      // per slot: QueuedAt names a live entry
    std::vector<char> Busy;          // per slot: services left until it is quiet again
    bool ServedBusy = false;
    bool ServedBulky = false;
    // Slots that were not busy were served within the last ContendedFor.
    bool Contended = false;
    std::chrono::steady_clock::time_point QuietServedAt{};
    std::vector<TSlotWatcher::TEvent> Deferred; // busy ready slots of the pass, kept for reuse
    int SweepsSinceFull = 0;
    bool Scanned = false;
    std::atomic<bool> RescanWanted{false};
    bool Changed = false;
};

} // namespace vexa
