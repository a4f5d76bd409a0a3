// The through-channel connections and their send queues: ten slots that the gateway relay
// fills with every data item it passes on and the channel's send thread drains. The slots
// are reachable only through TThruGuard, which holds ThruBusy, so no thread can touch them
// unlocked; appending with no through connection costs one atomic load.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace vexa {

inline constexpr int ThruSlotCount = 10;
// A queue holds at most this many bytes between two sends; what arrives beyond is dropped,
// never written over bytes already queued.
inline constexpr std::size_t ThruQueueSize = 8192;

struct TThruSlot {
    int Socket = 0; // the accepted connection, 0 when free
    bool InUse = false;
    std::array<std::uint8_t, ThruQueueSize> Queue{};
    std::size_t Queued = 0; // bytes waiting at the front of Queue, 0..ThruQueueSize
};

// Guards the slot table and the queues. Taken after TablesLock when both are needed (the
// gateway relay appends with TablesLock held), never the other way round.
extern std::mutex ThruBusy;

// Holds ThruBusy for a scope and is the only way to the slots.
class TThruGuard {
  public:
    TThruGuard() : Lock(ThruBusy) {}

    // slot 0..ThruSlotCount-1.
    TThruSlot& operator[](int slot);
    // Puts fd into the first free slot, which becomes in use with an empty queue. The slot,
    // or -1 when all are in use (the caller closes fd).
    int Take(int fd);
    // Frees slot and returns the descriptor it held (the caller closes it), 0 when it was
    // free already. Its queued bytes are dropped.
    int Release(int slot);

  private:
    std::unique_lock<std::mutex> Lock;
};

// Appends item to the queue of every slot in use, as far as each queue has room. Called by
// the gateway relay for every data item it passes on; returns at once when no slot is in
// use. Wakes the send thread when a queue that was empty receives bytes.
void ThruChannelAppend(std::span<const std::uint8_t> item);

// Slots in use right now (a hint read without the lock).
int ThruSlotsInUse();

// An eventfd (non-blocking) that becomes readable when an empty queue receives bytes, for
// the send thread to wait on; -1 when none could be made (the send thread then finds queued
// bytes on its next wake). ConsumeThruQueued resets it.
int ThruQueuedFd();
void ConsumeThruQueued();

// Frees every slot without closing anything (tests; the channel closes its connections
// itself before it lets go of them).
void ResetThruSlots();

} // namespace vexa
