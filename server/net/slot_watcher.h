// The waiting half of the threads that serve slots (registration, gateway relay, client
// relay): an epoll set over the descriptors of the slots a thread serves, a hand-over queue
// through which other threads give it slots, and a once-a-second sweep for deadlines. It
// never decides what a slot is: the owning thread validates every event under TablesLock,
// because a slot may have been freed (and its descriptor handed to the closer) meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vexa {

class TSlotWatcher {
  public:
    // wakeFd: the owning thread's wake eventfd, watched beside the slots.
    explicit TSlotWatcher(int wakeFd);
    ~TSlotWatcher();
    TSlotWatcher(const TSlotWatcher&) = delete;
    TSlotWatcher& operator=(const TSlotWatcher&) = delete;

    // Any thread: queue a slot for watching; the owner picks it up on its next pass.
    // Returns true when the owner must be woken.
    bool Hand(int slot, int fd);

    // Owner thread only, with TablesLock held. False when the kernel would not watch fd
    // (no memory, the user's watch limit, a descriptor that cannot be polled): the slot is
    // then not watched at all, and its owner must not leave it waiting for an event.
    [[nodiscard]] bool Watch(int slot, int fd);
    // The slot is no longer watched with fd. The descriptor leaves the set only if it is
    // still registered for this slot: one closed through DisconnectSocket already left every
    // set, and its number, perhaps another thread's file by now, is not touched again.
    void Forget(int slot, int fd);
    bool Watching(int slot, int fd) const;
    // The descriptor the slot is watched with, -1 when it is not watched.
    int DescriptorFor(int slot) const;
    std::size_t Size() const { return Watched.size(); }
    // Any thread: hand-overs are queued (a pass without any need not take TablesLock).
    bool HasHanded();
    // Takes the queued hand-overs that the slot still holds into the set (TablesLock held);
    // those the kernel would not watch go to `unwatchable`.
    void TakeHanded(const std::function<bool(int slot, int fd)>& stillHeld,
                    const std::function<void(int slot, int fd)>& unwatchable);
    struct TEvent {
        int Slot;
        int Fd;
    };
    // Waits up to timeoutMs for readiness (or the wake descriptor). Returns the ready
    // slots; woken is set when the wake descriptor fired (it is not consumed here).
    std::vector<TEvent> Wait(int timeoutMs, bool& woken);
    // True once a second: the owner then sweeps its slots for deadlines.
    bool SweepDue();
    // The watched slots with their descriptors (for the sweep).
    std::vector<TEvent> Snapshot() const;

    // Takes a descriptor out of every watcher's set (installed as the descriptor forgetter).
    // Called by the thread that is about to close or take over the descriptor.
    static void ForgetEverywhere(int fd);

  private:
    // Takes fd out of the set when it is registered for slot (SetLock held).
    void Unregister(int fd, int slot);

    int EpollFd = -1;
    int WakeFd = -1;
    std::unordered_map<int, int> Watched; // slot -> fd, owner only; may hold closed numbers
    // What the kernel's set holds (fd -> slot of its key): a number is deleted from the set
    // only while it is known to be registered, hence open. Guarded by SetLock, because
    // ForgetEverywhere runs on whichever thread closes a descriptor.
    std::mutex SetLock;
    std::unordered_map<int, int> Registered;
    std::mutex HandLock;
    std::vector<TEvent> Handed;
    std::chrono::steady_clock::time_point NextSweep;
};

} // namespace vexa
