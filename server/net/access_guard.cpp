/*
 * Implements the wrong-key limiter and the guard's checks on top of it. Each public limiter method
 * takes Lock, while Idle and MakeRoom run only inside WrongKey with it held. The guard tests allow
 * lists first and lock-outs second, and feeds CheckKey results back into the limiter. Its four
 * counters are relaxed atomics that Counts reads and Reset zeroes.
 */
#include "server/net/access_guard.h"

#include "server/core/settings.h"

#include <algorithm>

namespace vexa {

// Wrong is filled in time order, so the newest mistake is at Count - 1; e.g. a last mistake at 10
// s with a 60 s window is idle from 70 s on, once any lock has run out.
bool TWrongKeyLimiter::Idle(const TEntry& entry, TClock::time_point now) const {
    return entry.LockedUntil <= now &&
           (entry.Count == 0 ||
            entry.Wrong[static_cast<std::size_t>(entry.Count - 1)] + WrongKeyWindow <= now);
}

void TWrongKeyLimiter::MakeRoom(TClock::time_point now) {
    // Idle entries go first; only when that frees no room is a recently wrong address evicted.
    std::erase_if(Entries, [&](const auto& item) { return Idle(item.second, now); });
    if (Entries.size() < MaxAddresses) {
        return;
    }
    // Still full of addresses that are wrong right now: the one whose last mistake is the
    // oldest and that is not locked goes; a locked one is never let off early.
    auto oldest = Entries.end();
    for (auto it = Entries.begin(); it != Entries.end(); ++it) {
        // A Count of 0 with no running lock was already erased as idle, so the skip only matters
        // for locked entries.
        if (it->second.LockedUntil > now || it->second.Count == 0) {
            continue;
        }
        const auto last = it->second.Wrong[static_cast<std::size_t>(it->second.Count - 1)];
        if (oldest == Entries.end() ||
            last < oldest->second.Wrong[static_cast<std::size_t>(oldest->second.Count - 1)]) {
            oldest = it;
        }
    }
    // Nothing found means every entry is locked; the caller then sees the table still full.
    if (oldest != Entries.end()) {
        Entries.erase(oldest);
    }
}

bool TWrongKeyLimiter::LockedOut(std::uint32_t address, TClock::time_point now) {
    std::scoped_lock lock(Lock);
    const auto found = Entries.find(address);
    // An expired lock counts as not locked; its entry stays until cleanup finds it idle.
    return found != Entries.end() && found->second.LockedUntil > now;
}

bool TWrongKeyLimiter::WrongKey(std::uint32_t address, TClock::time_point now,
                                std::chrono::seconds lockFor) {
    std::scoped_lock lock(Lock);
    auto found = Entries.find(address);
    if (found == Entries.end()) {
        if (Entries.size() >= MaxAddresses) {
            MakeRoom(now);
            if (Entries.size() >= MaxAddresses) {
                return false; // every entry is locked: this address is not tracked for now
            }
        }
        found = Entries.emplace(address, TEntry{}).first;
    }
    TEntry& entry = found->second;
    // Mistakes made during a lock-out are neither recorded nor reported, so each lock-out returns
    // true once.
    if (entry.LockedUntil > now) {
        return false;
    }
    // Only the mistakes of the last window count.
    int kept = 0;
    // Compacts the still-recent mistakes to the front, keeping their order.
    for (int i = 0; i < entry.Count; ++i) {
        if (entry.Wrong[static_cast<std::size_t>(i)] + WrongKeyWindow > now) {
            entry.Wrong[static_cast<std::size_t>(kept++)] =
                entry.Wrong[static_cast<std::size_t>(i)];
        }
    }
    entry.Count = kept;
    // Count enters at most WrongKeyLimit - 1, so this write stays inside the array.
    entry.Wrong[static_cast<std::size_t>(entry.Count++)] = now;
    if (entry.Count < WrongKeyLimit) {
        return false;
    }
    // E.g. a fifth mistake within 60 s locks the address; the history is cleared, so it starts
    // fresh after the lock ends.
    entry.Count = 0;
    entry.LockedUntil = now + lockFor;
    return true;
}

void TWrongKeyLimiter::RightKey(std::uint32_t address) {
    std::scoped_lock lock(Lock);
    Entries.erase(address);
}

void TWrongKeyLimiter::Reset() {
    std::scoped_lock lock(Lock);
    Entries.clear();
}

std::size_t TWrongKeyLimiter::Tracked() const {
    std::scoped_lock lock(Lock);
    return Entries.size();
}

bool TAccessGuard::AdmitClient(std::uint32_t address) {
    // The allow list is read at every call, so a settings change applies to the next connection.
    if (CurrentSettings()->ClientAllow.Admits(address)) {
        return true;
    }
    ClientRefused.fetch_add(1, std::memory_order_relaxed);
    return false;
}

TAccessGuard::TServiceVerdict TAccessGuard::AdmitService(std::uint32_t address,
                                                         TWrongKeyLimiter::TClock::time_point now) {
    // Checked before the lock-out, so an address outside ServiceAllow is counted only as
    // ServiceRefused.
    if (!CurrentSettings()->ServiceAllow.Admits(address)) {
        ServiceRefused.fetch_add(1, std::memory_order_relaxed);
        return TServiceVerdict::NotAllowed;
    }
    if (Limiter.LockedOut(address, now)) {
        LockedOutCount.fetch_add(1, std::memory_order_relaxed);
        return TServiceVerdict::LockedOut;
    }
    return TServiceVerdict::Admitted;
}

bool TAccessGuard::CheckKey(std::uint32_t address, bool right, bool& lockStarted,
                            TWrongKeyLimiter::TClock::time_point now) {
    lockStarted = false;
    if (right) {
        // Erases the whole entry, including any expired lock.
        Limiter.RightKey(address);
        return true;
    }
    WrongKeyCount.fetch_add(1, std::memory_order_relaxed);
    // The lock time comes from the settings current at the mistake that completes the limit.
    lockStarted =
        Limiter.WrongKey(address, now, std::chrono::seconds(CurrentSettings()->KeyLockSeconds));
    return false;
}

TAccessCounts TAccessGuard::Counts() const {
    // Each counter is loaded separately, so the four need not come from the same instant.
    TAccessCounts counts;
    counts.ClientRefused = ClientRefused.load(std::memory_order_relaxed);
    counts.ServiceRefused = ServiceRefused.load(std::memory_order_relaxed);
    counts.LockedOut = LockedOutCount.load(std::memory_order_relaxed);
    counts.WrongKeys = WrongKeyCount.load(std::memory_order_relaxed);
    return counts;
}

void TAccessGuard::Reset() {
    ClientRefused.store(0);
    ServiceRefused.store(0);
    LockedOutCount.store(0);
    WrongKeyCount.store(0);
    Limiter.Reset();
}

TAccessGuard& AccessGuard() {
    // A function-local static, built once on first use.
    static TAccessGuard guard;
    return guard;
}

} // namespace vexa
