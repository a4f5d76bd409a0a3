// Through-channel slots and queues. Everything stored here is touched with ThruBusy held;
// the in-use count is kept beside them so that the relay can skip the lock while nobody
// listens on the channel.
#include "server/net/thru_queues.h"

#include <algorithm>
#include <atomic>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vexa {

std::mutex ThruBusy;

namespace {

std::array<TThruSlot, ThruSlotCount> Slots; // guarded by ThruBusy
std::atomic<int> SlotsInUse{0};

int QueuedEventFd() {
    // Made once and kept for the life of the process: the relay may append at any time.
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void SignalQueued() {
    if (const int fd = QueuedEventFd(); fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
}

} // namespace

TThruSlot& TThruGuard::operator[](int slot) {
    return Slots.at(static_cast<std::size_t>(slot));
}

int TThruGuard::Take(int fd) {
    for (int i = 0; i < ThruSlotCount; ++i) {
        TThruSlot& slot = Slots[static_cast<std::size_t>(i)];
        if (!slot.InUse) {
            slot.Socket = fd;
            slot.InUse = true;
            slot.Queued = 0;
            SlotsInUse.fetch_add(1, std::memory_order_relaxed);
            return i;
        }
    }
    return -1;
}

int TThruGuard::Release(int slot) {
    TThruSlot& s = (*this)[slot];
    const int fd = s.Socket;
    if (s.InUse) {
        SlotsInUse.fetch_sub(1, std::memory_order_relaxed);
    }
    s.Socket = 0;
    s.InUse = false;
    s.Queued = 0;
    return fd;
}

void ThruChannelAppend(std::span<const std::uint8_t> item) {
    if (item.empty() || SlotsInUse.load(std::memory_order_relaxed) == 0) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(ThruBusy);
        for (TThruSlot& slot : Slots) {
            if (!slot.InUse) {
                continue;
            }
            const std::size_t room = ThruQueueSize - slot.Queued;
            const std::size_t taken = std::min(room, item.size());
            if (taken == 0) {
                continue;
            }
            wake = wake || slot.Queued == 0;
            std::copy_n(item.begin(), taken, slot.Queue.begin() + slot.Queued);
            slot.Queued += taken;
        }
    }
    if (wake) {
        SignalQueued();
    }
}

int ThruSlotsInUse() {
    return SlotsInUse.load(std::memory_order_relaxed);
}

int ThruQueuedFd() {
    return QueuedEventFd();
}

void ConsumeThruQueued() {
    if (const int fd = QueuedEventFd(); fd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
    }
}

void ResetThruSlots() {
    std::lock_guard lock(ThruBusy);
    for (TThruSlot& slot : Slots) {
        slot = TThruSlot{};
    }
    SlotsInUse.store(0, std::memory_order_relaxed);
}

} // namespace vexa
