#include "server/net/slot_watcher.h"

#include "platform/epoll_set.h"
#include "platform/socket.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <system_error>
#include <unistd.h>

namespace vexa {
namespace {

constexpr std::uint64_t WakeKey = ~0ull;
constexpr int MaxEvents = 256;

std::uint64_t KeyOf(int slot, int fd) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(slot)) << 32 |
           static_cast<std::uint32_t>(fd);
}

// Every watcher, so that a descriptor on its way to the closer leaves all of their sets.
std::mutex RegistryLock;
std::vector<TSlotWatcher*> Watchers;

} // namespace

void TSlotWatcher::ForgetEverywhere(int fd) {
    std::scoped_lock lock(RegistryLock);
    for (TSlotWatcher* watcher : Watchers) {
        std::scoped_lock setLock(watcher->SetLock);
        // A descriptor the kernel cannot find in the set was closed already: either way
        // it is out of it.
        if (watcher->Registered.erase(fd) != 0) {
            EpollForget(watcher->EpollFd, fd);
        }
    }
}

void TSlotWatcher::Unregister(int fd, int slot) {
    auto it = Registered.find(fd);
    if (it != Registered.end() && it->second == slot) {
        EpollForget(EpollFd, fd);
        Registered.erase(it);
    }
}

TSlotWatcher::TSlotWatcher(int wakeFd) : WakeFd(wakeFd) {
    EpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (EpollFd < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = WakeKey;
    try {
        EpollWatchOrThrow(EpollFd, WakeFd, wake, "epoll_ctl wake");
    } catch (...) {
        ::close(EpollFd);
        throw;
    }
    NextSweep = std::chrono::steady_clock::now();
    std::scoped_lock lock(RegistryLock);
    Watchers.push_back(this);
    SetDescriptorForgetter(&TSlotWatcher::ForgetEverywhere);
}

TSlotWatcher::~TSlotWatcher() {
    {
        std::scoped_lock lock(RegistryLock);
        std::erase(Watchers, this);
    }
    ::close(EpollFd);
}

bool TSlotWatcher::Hand(int slot, int fd) {
    std::scoped_lock lock(HandLock);
    Handed.push_back({slot, fd});
    return Handed.size() == 1;
}

bool TSlotWatcher::HasHanded() {
    std::scoped_lock lock(HandLock);
    return !Handed.empty();
}

void TSlotWatcher::TakeHanded(const std::function<bool(int slot, int fd)>& stillHeld,
                              const std::function<void(int slot, int fd)>& unwatchable) {
    std::vector<TEvent> handed;
    {
        std::scoped_lock lock(HandLock);
        handed.swap(Handed);
    }
    for (const TEvent& h : handed) {
        if (stillHeld(h.Slot, h.Fd) && !Watch(h.Slot, h.Fd)) {
            unwatchable(h.Slot, h.Fd);
        }
    }
}

bool TSlotWatcher::Watch(int slot, int fd) {
    // The entry of the slot may be stale: another thread freed the slot and its descriptor
    // left this set then. Its number may since belong to a new connection, in this slot or
    // in another one of this thread; the registration says which.
    std::scoped_lock lock(SetLock);
    if (auto it = Watched.find(slot); it != Watched.end() && it->second != fd) {
        Unregister(it->second, slot);
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = KeyOf(slot, fd);
    auto registered = Registered.find(fd);
    if (registered == Registered.end()) {
        if (!EpollWatch(EpollFd, fd, event)) {
            Watched.erase(slot);
            return false;
        }
        Registered.emplace(fd, slot);
    } else if (registered->second != slot) {
        // Still registered for an older slot of this thread: that slot no longer has it.
        if (auto other = Watched.find(registered->second);
            other != Watched.end() && other->second == fd) {
            Watched.erase(other);
        }
        if (!EpollChange(EpollFd, fd, event)) {
            // Under the old key it would be served as the older slot: out with it.
            EpollForget(EpollFd, fd);
            Registered.erase(registered);
            Watched.erase(slot);
            return false;
        }
        registered->second = slot;
    }
    Watched[slot] = fd;
    return true;
}

void TSlotWatcher::Forget(int slot, int fd) {
    std::scoped_lock lock(SetLock);
    Unregister(fd, slot);
    if (auto it = Watched.find(slot); it != Watched.end() && it->second == fd) {
        Watched.erase(it);
    }
}

int TSlotWatcher::DescriptorFor(int slot) const {
    auto it = Watched.find(slot);
    return it == Watched.end() ? -1 : it->second;
}

bool TSlotWatcher::Watching(int slot, int fd) const {
    auto it = Watched.find(slot);
    return it != Watched.end() && it->second == fd;
}

std::vector<TSlotWatcher::TEvent> TSlotWatcher::Wait(int timeoutMs, bool& woken) {
    woken = false;
    epoll_event events[MaxEvents];
    int ready;
    do {
        ready = ::epoll_wait(EpollFd, events, MaxEvents, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    std::vector<TEvent> out;
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.u64 == WakeKey) {
            woken = true;
            continue;
        }
        out.push_back({static_cast<int>(events[i].data.u64 >> 32),
                       static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu)});
    }
    // Slots are served in ascending order, as a scan of the table would serve them.
    std::sort(out.begin(), out.end(),
              [](const TEvent& a, const TEvent& b) { return a.Slot < b.Slot; });
    return out;
}

bool TSlotWatcher::SweepDue() {
    const auto now = std::chrono::steady_clock::now();
    if (now < NextSweep) {
        return false;
    }
    NextSweep = now + std::chrono::seconds(1);
    return true;
}

std::vector<TSlotWatcher::TEvent> TSlotWatcher::Snapshot() const {
    std::vector<TEvent> out;
    out.reserve(Watched.size());
    for (const auto& [slot, fd] : Watched) {
        out.push_back({slot, fd});
    }
    std::sort(out.begin(), out.end(),
              [](const TEvent& a, const TEvent& b) { return a.Slot < b.Slot; });
    return out;
}

} // namespace vexa
