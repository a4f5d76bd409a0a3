// POSIX socket helpers and the one closer thread behind DisconnectSocket. Nothing here may
// block a caller on a peer: the only waits are in the closer thread, and it waits in poll().
// Nothing here may raise SIGPIPE or close a descriptor twice.
#include "platform/socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa {

bool IsConnectionGone(int error) {
    switch (error) {
    case 0:
    case EBADF:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
    case ECONNREFUSED:
    case EPIPE:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

bool IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

std::size_t PrepareProcessForSockets() {
    // Tables use 0 for "no socket", so a socket must never get fd 0: keep 0-2 occupied. open()
    // returns the lowest free number, and the lower ones are already open when we get here.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int devNull = ::open("/dev/null", O_RDWR);
            if (devNull >= 0 && devNull != fd) {
                ::dup2(devNull, fd);
                ::close(devNull);
            }
        }
    }

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            // An unlimited hard limit cannot be the soft one; the kernel's ceiling can.
            if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
                unsigned long nrOpen = 0;
                if (std::fscanf(f, "%lu", &nrOpen) == 1 && nrOpen > limit.rlim_cur) {
                    raised.rlim_cur = nrOpen;
                    ::setrlimit(RLIMIT_NOFILE, &raised);
                }
                std::fclose(f);
            }
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

bool SetNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) {
        return false;
    }
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

bool SetLingerZero(int fd) {
    linger value{};
    value.l_onoff = 1;
    value.l_linger = 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

long SendBytes(int fd, std::span<const std::uint8_t> bytes) {
    for (;;) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

long SendText(int fd, std::string_view text) {
    return SendBytes(fd,
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

long ReceiveBytes(int fd, std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

std::string AddressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

bool ParseAddress(std::string_view text, std::uint16_t port, sockaddr_in& address) {
    std::uint32_t value = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        unsigned partValue = 0;
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
            partValue = partValue * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || partValue > 255) {
            return false;
        }
        value = (value << 8) | partValue;
    }
    if (pos != text.size()) {
        return false;
    }
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(value);
    return true;
}

int LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET) {
        return -1;
    }
    return ntohs(address.sin_port);
}

namespace {

// How long a peer may go on sending after we shut down our side, and how much one pass
// reads from one descriptor before the others get their turn.
constexpr auto DrainTime = std::chrono::seconds(10);
constexpr int ReadsPerWake = 16;
constexpr std::size_t DrainBufferSize = 64 * 1024;

std::atomic<TDescriptorForgetter> Forgetter{nullptr};
std::atomic<TPendingOutputTaker> OutputTaker{nullptr};
std::atomic<std::size_t> BytesToSendOnClose{0};
std::atomic<std::mutex*> CloseGuard{nullptr};

void CloseNow(int fd) {
    // Linger 0: whatever is still unsent or unread is dropped and the peer gets a reset,
    // so the close never waits and leaves no TIME_WAIT behind.
    SetLingerZero(fd);
    ::close(fd);
}

// One thread owns every descriptor handed to DisconnectSocket until it closes it. Callers
// only take the mutex for a moment to queue; the thread never holds it across poll().
class TSocketCloser {
  public:
    ~TSocketCloser() {
        {
            std::lock_guard lock(Mutex);
            Stopping = true;
        }
        Wake();
        if (Thread.joinable()) {
            Thread.join();
        }
        if (WakeFd >= 0) {
            ::close(WakeFd);
        }
    }

    void Hand(int fd, std::vector<std::uint8_t> pending) {
        std::unique_lock lock(Mutex);
        if (Stopping || !EnsureThread()) {
            lock.unlock();
            CloseNow(fd);
            return;
        }
        // A descriptor handed twice would be closed twice, and the second close could hit
        // an unrelated descriptor that reused the number: ignore the repeat.
        if (Held.contains(fd)) {
            return;
        }
        const std::uint64_t seq = ++LastSeq;
        Held.emplace(fd, seq);
        OpenSeqs.insert(seq);
        BytesToSendOnClose.fetch_add(pending.size());
        Incoming.push_back(
            {fd, seq, std::chrono::steady_clock::now() + DrainTime, std::move(pending), 0});
        lock.unlock();
        Wake();
    }

    void Flush() {
        std::unique_lock lock(Mutex);
        const std::uint64_t target = LastSeq;
        Done.wait(lock, [&] { return OpenSeqs.empty() || *OpenSeqs.begin() > target; });
    }

  private:
    struct TEntry {
        int Fd;
        std::uint64_t Seq;
        // While bytes wait: no progress by then ends the sending; afterwards the drain time.
        std::chrono::steady_clock::time_point Deadline;
        std::vector<std::uint8_t> Pending; // sent before the sending side is shut
        std::size_t Sent;
        bool Sending() const { return Sent < Pending.size(); }
    };

    // Sends what the entry still holds. True when the descriptor is finished with (the
    // connection failed); once everything went out the sending side is shut.
    static bool SendPending(TEntry& entry) {
        while (entry.Sending()) {
            const ssize_t n =
                ::send(entry.Fd, entry.Pending.data() + entry.Sent,
                       entry.Pending.size() - entry.Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                entry.Sent += static_cast<std::size_t>(n);
                BytesToSendOnClose.fetch_sub(static_cast<std::size_t>(n));
                entry.Deadline = std::chrono::steady_clock::now() + DrainTime;
                continue;
            }
            if (n < 0 && (errno == EINTR || IsWouldBlock(errno))) {
                return false;
            }
            return true;
        }
        ::shutdown(entry.Fd, SHUT_WR);
        return false;
    }

    static void DropPending(TEntry& entry) {
        BytesToSendOnClose.fetch_sub(entry.Pending.size() - entry.Sent);
        entry.Pending.clear();
        entry.Sent = 0;
    }

    // Called with Mutex held.
    bool EnsureThread() {
        if (Thread.joinable()) {
            return true;
        }
        if (WakeFd < 0) {
            WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (WakeFd < 0) {
                return false;
            }
        }
        try {
            Thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    void Wake() {
        if (WakeFd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(WakeFd, &one, sizeof one);
        }
    }

    // Reads what the peer still sends. True when the descriptor is finished with: the peer
    // closed, the connection failed, or the descriptor is no longer usable.
    bool Drain(int fd, std::vector<std::uint8_t>& buffer) {
        for (int i = 0; i < ReadsPerWake; ++i) {
            const long n = ReceiveBytes(fd, buffer);
            if (n > 0) {
                continue;
            }
            if (n == 0) {
                return true;
            }
            return !IsWouldBlock(errno);
        }
        return false;
    }

    // Closes `toClose` and forgets them and `gone` (already closed by someone else). Held
    // lets go of the numbers before the close, so a new socket that gets one of them the
    // moment it is free can be handed over at once; OpenSeqs only after it, so Flush()
    // returns only once the descriptors are really closed.
    void Finish(std::vector<TEntry>& toClose, std::vector<TEntry>& gone) {
        if (toClose.empty() && gone.empty()) {
            return;
        }
        {
            std::lock_guard lock(Mutex);
            for (const auto* list : {&toClose, &gone}) {
                for (const TEntry& entry : *list) {
                    Held.erase(entry.Fd);
                }
            }
        }
        if (!toClose.empty()) {
            std::unique_lock<std::mutex> guard;
            if (std::mutex* closeGuard = CloseGuard.load()) {
                guard = std::unique_lock(*closeGuard);
            }
            for (const TEntry& entry : toClose) {
                CloseNow(entry.Fd);
            }
        }
        {
            std::lock_guard lock(Mutex);
            for (const auto* list : {&toClose, &gone}) {
                for (const TEntry& entry : *list) {
                    OpenSeqs.erase(entry.Seq);
                }
            }
        }
        Done.notify_all();
        toClose.clear();
        gone.clear();
    }

    void Run() {
        ::pthread_setname_np(::pthread_self(), "SocketCloser");
        std::vector<TEntry> active;
        std::vector<TEntry> toClose;
        std::vector<TEntry> gone;
        std::vector<pollfd> polled;
        std::vector<std::uint8_t> buffer(DrainBufferSize);
        for (;;) {
            bool stopping = false;
            {
                std::lock_guard lock(Mutex);
                active.insert(active.end(), std::make_move_iterator(Incoming.begin()),
                              std::make_move_iterator(Incoming.end()));
                Incoming.clear();
                stopping = Stopping;
            }
            if (stopping) {
                // The process is ending: nothing would drain the peers any more.
                for (TEntry& entry : active) {
                    DropPending(entry);
                }
                toClose.swap(active);
                Finish(toClose, gone);
                return;
            }

            const auto now = std::chrono::steady_clock::now();
            int timeoutMs = -1;
            polled.clear();
            polled.push_back({WakeFd, POLLIN, 0});
            for (const TEntry& entry : active) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(entry.Deadline - now).count();
                const int leftMs = left < 0 ? 0 : static_cast<int>(left);
                timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
                polled.push_back(
                    {entry.Fd, static_cast<short>(entry.Sending() ? POLLOUT : POLLIN), 0});
            }

            const int ready = ::poll(polled.data(), polled.size(), timeoutMs);
            if (ready < 0 && errno != EINTR) {
                // Cannot happen with valid arguments; never spin on it.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (ready > 0 && (polled[0].revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(WakeFd, &count, sizeof count);
            }

            const auto after = std::chrono::steady_clock::now();
            std::size_t kept = 0;
            for (std::size_t i = 0; i < active.size(); ++i) {
                TEntry& entry = active[i];
                const short revents = ready > 0 ? polled[i + 1].revents : 0;
                bool finished = false;
                if (revents & POLLNVAL) {
                    // Someone closed it behind our back; closing again could hit a reused
                    // number. Just forget it.
                    DropPending(entry);
                    gone.push_back(std::move(entry));
                    continue;
                }
                if (revents != 0) {
                    finished = entry.Sending() ? SendPending(entry) : Drain(entry.Fd, buffer);
                }
                if (finished || after >= entry.Deadline) {
                    DropPending(entry);
                    toClose.push_back(std::move(entry));
                } else {
                    if (kept != i) {
                        active[kept] = std::move(entry);
                    }
                    ++kept;
                }
            }
            active.resize(kept);
            Finish(toClose, gone);
        }
    }

    std::mutex Mutex;
    std::condition_variable Done;
    std::vector<TEntry> Incoming;      // guarded by Mutex
    std::map<int, std::uint64_t> Held; // guarded: fd -> seq, handed and not yet closed
    std::set<std::uint64_t> OpenSeqs;  // guarded: seqs not yet closed
    std::uint64_t LastSeq = 0;         // guarded
    bool Stopping = false;             // guarded
    int WakeFd = -1;                   // written under Mutex before the thread starts
    std::thread Thread;
};

// Set once the closer has been destroyed at exit; later hand-overs close at once.
std::atomic<bool> CloserGone{false};

struct TCloserHolder {
    TSocketCloser Closer;
    ~TCloserHolder() { CloserGone.store(true); }
};

TSocketCloser* Closer() {
    if (CloserGone.load()) {
        return nullptr;
    }
    static TCloserHolder holder;
    return &holder.Closer;
}

} // namespace

void DisconnectSocket(int fd) {
    if (!IsSocket(fd)) {
        return;
    }
    if (const TDescriptorForgetter forget = Forgetter.load()) {
        forget(fd);
    }
    // A listening socket has no peer to drain: left to the closer it would keep its port
    // bound for the full drain time, and a channel or fixed port reopened meanwhile fails.
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) {
        CloseNow(fd);
        return;
    }
    std::vector<std::uint8_t> pending;
    if (const TPendingOutputTaker take = OutputTaker.load()) {
        pending = take(fd);
    }
    // The peer learns at once that nothing more comes (after what still waits for it); the
    // rest happens on the closer.
    if (pending.empty()) {
        ::shutdown(fd, SHUT_WR);
    }
    SetNonBlocking(fd, true);
    if (TSocketCloser* closer = Closer()) {
        closer->Hand(fd, std::move(pending));
    } else {
        CloseNow(fd);
    }
}

void AbortSocket(int fd) {
    if (!IsSocket(fd)) {
        return;
    }
    if (const TDescriptorForgetter forget = Forgetter.load()) {
        forget(fd);
    }
    // Whatever was queued for it is dropped with it, never sent to a later owner of the number.
    if (const TPendingOutputTaker take = OutputTaker.load()) {
        [[maybe_unused]] const auto dropped = take(fd);
    }
    CloseNow(fd);
}

void SetDescriptorForgetter(TDescriptorForgetter forgetter) {
    Forgetter.store(forgetter);
}

void SetPendingOutputTaker(TPendingOutputTaker taker) {
    OutputTaker.store(taker);
}

std::size_t ClosingBytes() {
    return BytesToSendOnClose.load();
}

void SetCloseGuard(std::mutex* guard) {
    CloseGuard.store(guard);
}

void FlushSocketCloser() {
    if (TSocketCloser* closer = Closer()) {
        closer->Flush();
    }
}

} // namespace vexa
