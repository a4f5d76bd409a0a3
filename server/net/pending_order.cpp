#include "server/net/pending_order.h"

#include "platform/socket.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <sys/ioctl.h>

namespace vexa {
namespace {

// Entries are dropped lazily (a slot that was identified or freed keeps its entry until it
// reaches the front); past this many the stale ones are swept out at once. Live entries
// never exceed the slots, so a sweep removes at least half and its cost is spread over the
// notes that made the order grow.
constexpr std::size_t SweepAbove = 2 * static_cast<std::size_t>(InSlotCount);

// Bytes the peer sent that nobody has read yet (the registration listener is about to).
bool HasUnreadBytes(int fd) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) {
        return true; // cannot tell: leave it alone
    }
    return waiting > 0;
}

} // namespace

bool TPendingOrder::StillSilent(const TEntry& entry) {
    const TSocketsIn& gate = SocketsIn[static_cast<std::size_t>(entry.Slot)];
    return gate.Use && gate.Pending && !gate.HeardFrom && gate.IDD == 0 && gate.Ver == 0 &&
           gate.Sockets == entry.Fd && IsSocket(entry.Fd) && gate.Sockets != gate.ListenSocket &&
           gate.ConnectTime == entry.ConnectTime;
}

void TPendingOrder::DropStale() {
    while (!Entries.empty() && !StillSilent(Entries.front())) {
        Entries.pop_front();
    }
    if (Entries.size() > SweepAbove) {
        std::erase_if(Entries, [](const TEntry& entry) { return !StillSilent(entry); });
    }
}

void TPendingOrder::Note(int slot, int fd, TDateTime connectTime) {
    if (slot < 0 || slot >= InSlotCount) {
        return;
    }
    Entries.push_back({slot, fd, connectTime});
    DropStale();
}

int TPendingOrder::CloseOldestSilent(int count) {
    int closed = 0;
    while (closed < count && !Entries.empty()) {
        const TEntry entry = Entries.front();
        Entries.pop_front();
        if (!StillSilent(entry) || HasUnreadBytes(entry.Fd)) {
            continue;
        }
        // The slot forgets the descriptor before it is closed, and the close is a reset at
        // once: left to the closer's drain it would stay open for seconds, which is what
        // this close is for.
        SetInSocket(entry.Slot, 0);
        AbortSocket(entry.Fd);
        InitInSocket(entry.Slot);
        PendingClosed.fetch_add(1, std::memory_order_relaxed);
        ++closed;
    }
    return closed;
}

} // namespace vexa
