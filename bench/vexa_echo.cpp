// vexa_echo: a plain epoll echo server on 127.0.0.1 for the relay benchmark, the far end of
// the proxy and direct measurements. It returns every byte in order and nothing else; it
// never binds beyond loopback and ends on SIGTERM/SIGINT or after --max-seconds.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <span>
#include <string>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vexa::bench {
namespace {

// Passed to listen, which may cap it at the system's own maximum.
constexpr int Backlog = 4096;
constexpr int MaxEvents = 1024;
// Bounds one wake's accept loop so that a burst of new connections cannot keep the rest of the
// event batch waiting.
constexpr int AcceptsPerWake = 256;
// Allows at most this many 64 KiB reads per event, so one busy connection leaves the others their
// turn.
constexpr int ReadsPerEvent = 16;
// A connection is not read while this much of its echo is still unsent, and is read again
// once all of it is out: a peer that sends faster than it reads would otherwise grow the
// buffer without limit.
constexpr std::size_t PendingLimit = 1024 * 1024;
// After EMFILE the listener rests this long: the pending connection would wake the loop at
// once and for ever otherwise.
constexpr int AcceptPauseMs = 100;
// Epoll tags for the listener and the signal descriptor. Connection events carry the descriptor
// number itself, which never reaches these values.
constexpr std::uint64_t ListenerTag = UINT64_MAX;
constexpr std::uint64_t SignalTag = UINT64_MAX - 1;

// Per-descriptor state. Pending holds echo bytes the kernel has not yet taken, and the first
// PendingOffset of them are already sent. WatchingWrite mirrors whether EPOLLOUT is registered;
// ReadPaused, whether EPOLLIN is withheld.
struct TEchoConnection {
    bool Open = false;
    bool WatchingWrite = false;
    bool ReadPaused = false;
    std::vector<std::uint8_t> Pending;
    std::size_t PendingOffset = 0;
};

// Uses the monotonic clock, so the deadline and the accept pause do not move when the wall clock
// is changed.
long long NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Owns the connection descriptors but not the epoll or listening descriptors; Run creates and
// closes those.
class TEchoServer {
  public:
    TEchoServer(int epoll, int listener, std::size_t limit)
        : Epoll(epoll), Listener(listener), Connections(limit) {}
    ~TEchoServer() {
        for (std::size_t fd = 0; fd < Connections.size(); ++fd) {
            if (Connections[fd].Open) {
                ::close(static_cast<int>(fd));
            }
        }
    }

    // The listener is level-triggered, so anything left after AcceptsPerWake stays readable and
    // wakes the next epoll_wait.
    void AcceptSome(long long now) {
        for (int i = 0; i < AcceptsPerWake; ++i) {
            const int fd = ::accept4(Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Running out of descriptors or memory pauses accepting. Any other error, EAGAIN
                // included, just ends this round.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    PauseAccept(now);
                }
                return; // EAGAIN, or an aborted connection: nothing more now
            }
            // A descriptor at or above the table size has no slot, so that connection is dropped
            // at once.
            if (static_cast<std::size_t>(fd) >= Connections.size()) {
                ::close(fd);
                continue;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = static_cast<std::uint64_t>(fd);
            if (::epoll_ctl(Epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
                ::close(fd);
                continue;
            }
            // A reused descriptor number starts from a fresh state.
            Connections[static_cast<std::size_t>(fd)] = TEchoConnection{true, false, false, {}, 0};
            ++Accepted;
        }
    }

    void ResumeAcceptIfDue(long long now) {
        if (AcceptPausedUntil != 0 && now >= AcceptPausedUntil) {
            AcceptPausedUntil = 0;
            WatchListener(true);
        }
    }

    // Gives the epoll timeout. Normally it is one second, so Run checks its deadline at least that
    // often. While accepting is paused it is the time left: at now 5030 with the pause ending at
    // 5100, 70 ms. It is never negative.
    int WaitMs(long long now) const {
        if (AcceptPausedUntil == 0) {
            return 1000;
        }
        return static_cast<int>(std::max(0LL, AcceptPausedUntil - now));
    }

    // Drops events for a descriptor that is not open, such as one closed earlier in the same
    // batch. Read runs before Flush, and a failure of either closes the connection.
    void Serve(int fd, std::uint32_t events) {
        if (fd < 0 || static_cast<std::size_t>(fd) >= Connections.size() ||
            !Connections[static_cast<std::size_t>(fd)].Open) {
            return;
        }
        // A connection that is not being read learns of a failure from its next write.
        const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
        if (((events & EPOLLIN) != 0 || failed) && !Read(fd)) {
            Close(fd);
            return;
        }
        if (((events & EPOLLOUT) != 0 || failed) && !Flush(fd)) {
            Close(fd);
        }
    }

    std::uint64_t AcceptedCount() const { return Accepted; }

  private:
    // An empty event mask keeps the listener registered but silent, so resuming needs only a
    // modify, not a re-add.
    void WatchListener(bool on) {
        epoll_event event{};
        event.events = on ? EPOLLIN : 0u;
        event.data.u64 = ListenerTag;
        ::epoll_ctl(Epoll, EPOLL_CTL_MOD, Listener, &event);
    }

    void PauseAccept(long long now) {
        AcceptPausedUntil = now + AcceptPauseMs;
        WatchListener(false);
    }

    // Rebuilds the whole mask from ReadPaused and write. With reading paused and no write wanted,
    // the mask is empty.
    bool Watch(int fd, bool write) {
        TEchoConnection& c = Connections[static_cast<std::size_t>(fd)];
        epoll_event event{};
        event.events = (c.ReadPaused ? 0u : EPOLLIN) | (write ? EPOLLOUT : 0u);
        event.data.u64 = static_cast<std::uint64_t>(fd);
        c.WatchingWrite = write;
        return ::epoll_ctl(Epoll, EPOLL_CTL_MOD, fd, &event) == 0;
    }

    // False when the connection is finished (closed by the peer or failed).
    bool Read(int fd) {
        TEchoConnection& c = Connections[static_cast<std::size_t>(fd)];
        // A received chunk is sent straight back only when nothing is pending. Otherwise it is
        // queued behind the older bytes, which keeps the echo in order.
        for (int i = 0; i < ReadsPerEvent; ++i) {
            // Pending still holds the bytes already flushed before PendingOffset. The limit
            // therefore covers everything received since the last complete flush.
            if (c.Pending.size() >= PendingLimit) {
                // Flush reads again once everything is written.
                if (!c.ReadPaused) {
                    c.ReadPaused = true;
                    return Watch(fd, true);
                }
                return true;
            }
            const long n = ReceiveBytes(fd, Buffer);
            if (n < 0) {
                // EAGAIN means the socket is drained and the connection stays. Any other error
                // ends it.
                return IsWouldBlock(errno);
            }
            if (n == 0) {
                return false;
            }
            const auto bytes =
                std::span<const std::uint8_t>(Buffer).first(static_cast<std::size_t>(n));
            std::size_t sent = 0;
            if (c.Pending.empty()) {
                const long s = SendBytes(fd, bytes);
                if (s < 0 && !IsWouldBlock(errno)) {
                    return false;
                }
                // A would-block send counts as 0 bytes sent, so the whole chunk is queued.
                sent = s < 0 ? 0 : static_cast<std::size_t>(s);
            }
            if (sent < bytes.size()) {
                c.Pending.insert(c.Pending.end(), bytes.begin() + static_cast<long>(sent),
                                 bytes.end());
                // EPOLLOUT is registered once per backlog, and Flush removes it when the backlog
                // is gone.
                if (!c.WatchingWrite && !Watch(fd, true)) {
                    return false;
                }
            }
            // A short read means the socket is drained for now.
            if (static_cast<std::size_t>(n) < Buffer.size()) {
                return true;
            }
        }
        return true;
    }

    bool Flush(int fd) {
        TEchoConnection& c = Connections[static_cast<std::size_t>(fd)];
        // Sends from PendingOffset until the backlog is out. On would-block it returns true and
        // keeps the rest for the next EPOLLOUT.
        while (c.PendingOffset < c.Pending.size()) {
            const long s = SendBytes(fd, std::span(c.Pending).subspan(c.PendingOffset));
            if (s < 0) {
                return IsWouldBlock(errno);
            }
            c.PendingOffset += static_cast<std::size_t>(s);
        }
        // Only a fully written backlog resumes reading and drops EPOLLOUT.
        c.Pending.clear();
        c.PendingOffset = 0;
        c.ReadPaused = false;
        return Watch(fd, false);
    }

    void Close(int fd) {
        ::close(fd);
        // Resetting the slot makes Serve ignore any later event still queued for this descriptor
        // in the current batch.
        Connections[static_cast<std::size_t>(fd)] = TEchoConnection{};
    }

    int Epoll;
    int Listener;
    std::vector<TEchoConnection> Connections; // indexed by descriptor
    // One receive buffer serves all connections. Each chunk is sent or copied into Pending before
    // the next receive reuses the buffer.
    std::vector<std::uint8_t> Buffer = std::vector<std::uint8_t>(65536);
    long long AcceptPausedUntil = 0;
    std::uint64_t Accepted = 0;
};

// Accepts only a whole decimal string from 0 to high. "12x", "-1" and the empty string fail.
bool ParsePositive(const char* text, long long high, long long& value) {
    const std::string s(text);
    long long parsed = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (ec != std::errc{} || ptr != s.data() + s.size() || parsed < 0 || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

int Run(int argc, char** argv) {
    long long port = 0;
    long long maxSeconds = 3600;
    // An unknown option, a missing value or a value out of range prints the usage. "--help" exits
    // with 0, anything else with 1.
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        if (name == "--port" && hasValue && ParsePositive(argv[i + 1], 65535, port)) {
            ++i;
        } else if (name == "--max-seconds" && hasValue &&
                   ParsePositive(argv[i + 1], 86400 * 7, maxSeconds)) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: vexa_echo [--port P (0 = any)] [--max-seconds S]\n");
            return name == "--help" ? 0 : 1;
        }
    }
    // The descriptor limit sizes the connection table.
    const std::size_t limit = PrepareProcessForSockets();

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure of socket or signalfd is reported here together with bind and listen failures.
    if (listener < 0 || signals < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, Backlog) != 0) {
        std::fprintf(stderr, "vexa_echo: cannot listen on 127.0.0.1:%lld: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = ListenerTag;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    event.data.u64 = SignalTag;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, signals, &event);

    // Prints the port actually bound, which matters when 0 asked for any port. The flush lets a
    // script reading the pipe see the line at once.
    std::printf("vexa_echo port=%d pid=%d\n", LocalPort(listener), static_cast<int>(::getpid()));
    std::fflush(stdout);

    TEchoServer server(epoll, listener, limit);
    std::vector<epoll_event> events(MaxEvents);
    const long long end = NowMs() + maxSeconds * 1000;
    bool stop = false;
    while (!stop && NowMs() < end) {
        const long long now = NowMs();
        server.ResumeAcceptIfDue(now);
        const int n = ::epoll_wait(epoll, events.data(), MaxEvents, server.WaitMs(now));
        // EINTR just repeats the loop; any other epoll error ends serving.
        if (n < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
            if (tag == ListenerTag) {
                server.AcceptSome(NowMs());
            } else if (tag == SignalTag) {
                // The signal is never read from the signalfd. Setting stop lets the rest of this
                // batch finish and then ends the loop.
                stop = true;
            } else {
                server.Serve(static_cast<int>(tag), events[static_cast<std::size_t>(i)].events);
            }
        }
    }
    std::fprintf(stderr, "vexa_echo: %llu connections served\n",
                 static_cast<unsigned long long>(server.AcceptedCount()));
    ::close(epoll);
    ::close(listener);
    ::close(signals);
    return 0;
}

} // namespace
} // namespace vexa::bench

int main(int argc, char** argv) {
    return vexa::bench::Run(argc, argv);
}
