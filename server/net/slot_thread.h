// The common loop of the threads that serve slots (registration listener, gateway relay,
// client relay): take hand-overs, wait for ready descriptors, serve each ready slot under
// TablesLock in ascending order, and sweep the slots for deadlines once a second. What a
// slot is, how it is served and when it expires belongs to the derived thread.
#pragma once

#include "platform/datetime.h"
#include "server/net/slot_watcher.h"
#include "server/net/worker_thread.h"

#include <string>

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
    // The once-a-second deadline check of a held slot; true when it was freed.
    virtual bool Expire(int slot, TDateTime now) = 0;

    // Without TablesLock, after the ready slots of a pass were served (plug-in calls).
    virtual void AfterServing() {}
    // Without TablesLock, at the start of every pass (at least once a second): a thread
    // that opens its own descriptors does it here and hands them to itself.
    virtual void BeforeWaiting() {}
    // Owner thread only, TablesLock held: the slot is in the wait set with this descriptor.
    bool IsWatching(int slot, int fd) const { return Watcher.Watching(slot, fd); }

    // A table changed in this pass: TabChanged is set at its end.
    void NoteChange() { Changed = true; }

  private:
    void Pass() final;
    void TakeHandedSlots();
    void Sweep();

    int SlotCount;
    TSlotWatcher Watcher;
    bool Scanned = false;
    bool Changed = false;
};

} // namespace vexa
