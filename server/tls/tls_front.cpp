// The TLS front's event loop. Epoll is level-triggered; a descriptor is in the set only
// while the connection waits for something on it, so a side that hung up while nothing is
// wanted from it cannot wake the loop again and again. Every wanted event leads to an
// attempt of the operation that wanted it, and that attempt ends in progress, a wait or
// the end of the connection: the loop never spins.
#include "server/tls/tls_front.h"

#include "platform/epoll_set.h"
#include "platform/socket.h"
#include "platform/socket_accept.h"
#include "server/core/operator_view.h"
#include "server/net/access_guard.h"
#include "server/net/listener.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

constexpr int AcceptBurst = 64;
// Epoll keys: the listener and the wake event; connections use (id << 1) | side.
constexpr std::uint64_t ListenerKey = 0;
constexpr std::uint64_t WakeKey = 1;

std::uint64_t NetKey(std::uint64_t id) {
    return id << 1;
}
std::uint64_t InnerKey(std::uint64_t id) {
    return (id << 1) | 1;
}

struct TSslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// What a non-blocking TLS operation waits for.
enum class TWant { Nothing, Read, Write };

} // namespace

struct TTlsFront::TConnection {
    std::uint64_t Id = 0;
    int Net = -1;   // the TLS peer's socket
    int Inner = -1; // our end of the pair; the relay has the other
    std::unique_ptr<SSL, TSslFree> Ssl;
    sockaddr_in Peer{};
    bool HandedOver = false;
    bool Handshaking = true; // counted in Handshakes until its handshake ends either way
    TClock::time_point Deadline = TClock::time_point::max();

    // Decrypted bytes for the relay, and the relay's bytes for the peer: [Start, End).
    std::array<std::uint8_t, BufferSize> ToInner{};
    std::size_t ToInnerStart = 0, ToInnerEnd = 0;
    std::array<std::uint8_t, BufferSize> ToNet{};
    std::size_t ToNetStart = 0, ToNetEnd = 0;

    TWant HandshakeWants = TWant::Read;
    TWant ReadWants = TWant::Nothing;  // the last SSL_read that could not go on
    TWant WriteWants = TWant::Nothing; // the same for SSL_write
    bool InnerReadBlocked = false;
    bool InnerWriteBlocked = false;

    bool NetReadEnded = false; // close_notify, end of stream or an error from the peer
    bool NetBroken = false;    // nothing more can be sent to the peer
    bool InnerShut = false;    // the relay was told that the peer has ended
    bool InnerEnded = false;   // the relay has let the client go, and we have read all of it
    // The relay has ended its side (seen while its last bytes still wait in the pair): the
    // closing time runs from here, even while the peer takes nothing.
    bool RelayDone = false;
    bool Failed = false; // end now, whatever is left

    std::uint32_t NetRegistered = 0;
    std::uint32_t InnerRegistered = 0;

    bool ToInnerEmpty() const { return ToInnerStart == ToInnerEnd; }
    bool ToNetEmpty() const { return ToNetStart == ToNetEnd; }
};

TTlsFront::TTlsFront(int listener, TSslCtx context, THandOver handOver, int openLimit)
    : TWorkerThread("TlsFront", {.HoldWhile = &BackupPause, .Watched = true}), Listener(listener),
      Context(std::move(context)), HandOver(std::move(handOver)), Reserve(openLimit) {
    EpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (EpollFd < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = ListenerKey;
    try {
        EpollWatchOrThrow(EpollFd, Listener, event, "epoll_ctl listener");
        event.data.u64 = WakeKey;
        EpollWatchOrThrow(EpollFd, WakeFd(), event, "epoll_ctl wake");
    } catch (...) {
        ::close(EpollFd);
        throw;
    }
}

TTlsFront::~TTlsFront() {
    Stop();
    ::close(EpollFd);
}

void TTlsFront::Pass() {
    const auto now = TClock::now();
    if (now >= NextSweep) {
        SweepDeadlines(now);
        NextSweep = now + std::chrono::seconds(1);
    }
    // Deadlines are swept once a second, which is as exact as they need to be. Rounded up:
    // a wait cut to 0 ms short of the sweep would spin until it.
    const auto untilSweep =
        std::chrono::ceil<std::chrono::milliseconds>(NextSweep - TClock::now()).count();
    const int timeout = static_cast<int>(std::clamp<long long>(untilSweep, 0, 1000));
    std::array<epoll_event, 64> events;
    const int ready =
        ::epoll_wait(EpollFd, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < ready && !Terminated(); ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == WakeKey) {
            ConsumeWake();
        } else if (key == ListenerKey) {
            AcceptNew();
        } else {
            const auto found = Connections.find(key >> 1);
            // Ended earlier in this same batch.
            if (found == Connections.end()) {
                continue;
            }
            const bool inner = (key & 1) != 0;
            Serve(*found->second, inner ? 0 : events[i].events, inner ? events[i].events : 0);
        }
    }
}

void TTlsFront::Refuse(int fd, bool counted) {
    if (counted) {
        AcceptsRefused.fetch_add(1, std::memory_order_relaxed);
    }
    AbortSocket(fd);
}

void TTlsFront::AcceptNew() {
    for (int i = 0; i < AcceptBurst && !Terminated(); ++i) {
        const TAcceptResult accepted = AcceptConnection(Listener);
        if (accepted.Outcome == TAcceptOutcome::TryAgain) {
            continue;
        }
        if (accepted.Outcome == TAcceptOutcome::OutOfResources) {
            if (accepted.Error == EMFILE || accepted.Error == ENFILE) {
                AcceptsRefused.fetch_add(1, std::memory_order_relaxed);
            }
            // The level-triggered wait would fire again at once: rest first.
            WaitForWake(ResourcePauseMs);
            return;
        }
        if (accepted.Outcome == TAcceptOutcome::ListenerBroken) {
            EpollForget(EpollFd, Listener);
            NoteError();
            return;
        }
        if (accepted.Outcome != TAcceptOutcome::Accepted) {
            return;
        }
        const int fd = accepted.Fd;
        if (!AccessGuard().AdmitClient(ntohl(accepted.Peer.sin_addr.s_addr))) {
            Refuse(fd, false);
            continue;
        }
        // A TLS client takes three descriptors (its socket and the pair): it must leave the
        // reserve that gateways and plain clients rely on when descriptors run low. The
        // kernel hands out the lowest free number, so this one being near the threshold
        // means nearly every number below it is taken.
        if (fd + 2 >= Reserve.Threshold() || Handshakes >= MostHandshakes) {
            Refuse(fd, true);
            continue;
        }
        auto c = std::make_unique<TConnection>();
        c->Id = ++NextId;
        c->Net = fd;
        c->Peer = accepted.Peer;
        c->Deadline = TClock::now() + HandshakeTime;
        c->Ssl.reset(SSL_new(Context.get()));
        if (!c->Ssl || SSL_set_fd(c->Ssl.get(), fd) != 1) {
            ERR_clear_error();
            Refuse(fd, true);
            continue;
        }
        SSL_set_accept_state(c->Ssl.get());
        ++Handshakes;
        TlsClientsOpen.fetch_add(1, std::memory_order_relaxed);
        TConnection& connection = *c;
        Connections.emplace(connection.Id, std::move(c));
        // A client that has already sent its hello is served at once.
        Serve(connection, EPOLLIN, 0);
    }
}

bool TTlsFront::HandOverClient(TConnection& c) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        AcceptsRefused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Small kernel buffers on both ends: they are what a slow side fills before the other
    // is held back, beside what the relay itself queues for the client.
    for (const int fd : pair) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &PairBuffer, sizeof PairBuffer);
    }
    int slot;
    {
        TTablesGuard guard;
        slot = PlaceClient(pair[1], c.Peer);
    }
    if (slot < 0) {
        AcceptsRefused.fetch_add(1, std::memory_order_relaxed);
        ReportClientsFull();
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    c.Inner = pair[0];
    c.HandedOver = true;
    TabChanged.store(true);
    TlsClientsAccepted.fetch_add(1, std::memory_order_relaxed);
    HandOver(slot, pair[1]);
    return true;
}

void TTlsFront::Serve(TConnection& c, std::uint32_t netEvents, std::uint32_t innerEvents) {
    if ((innerEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        c.RelayDone = true;
    }
    SSL* ssl = c.Ssl.get();
    if (!c.HandedOver) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl);
        if (result == 1) {
            c.Handshaking = false;
            --Handshakes;
            c.Deadline = TClock::time_point::max();
            if (!HandOverClient(c)) {
                c.Failed = true;
            }
        } else {
            const int error = SSL_get_error(ssl, result);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_READ) {
                c.HandshakeWants = TWant::Read;
            } else if (error == SSL_ERROR_WANT_WRITE) {
                c.HandshakeWants = TWant::Write;
            } else {
                // Garbage, plain text, a wrong or missing client certificate, a peer that
                // left: the connection goes, counted.
                TlsHandshakesFailed.fetch_add(1, std::memory_order_relaxed);
                c.Failed = true;
            }
        }
    }
    if (c.HandedOver && !c.Failed) {
        Pump(c);
        // A peer that hung up while we waited to write to it: its socket reports it.
        if ((netEvents & (EPOLLERR | EPOLLHUP)) != 0 && !Finished(c) && c.ToNetEmpty() &&
            c.ReadWants == TWant::Nothing) {
            c.NetReadEnded = c.NetBroken = true;
        }
    }
    // A connection the kernel would not watch would wait for ever: it goes now.
    if (Finished(c) || !Watch(c)) {
        End(c.Id);
    }
}

void TTlsFront::Pump(TConnection& c) {
    SSL* ssl = c.Ssl.get();
    bool progress = true;
    bool wroteToNet = false;
    while (progress) {
        progress = false;
        // Peer to relay: read the peer only once the relay has taken the last read.
        if (!c.InnerEnded) {
            c.InnerWriteBlocked = false;
            if (!c.ToInnerEmpty()) {
                const long sent = SendBytes(c.Inner, std::span(c.ToInner.data() + c.ToInnerStart,
                                                               c.ToInnerEnd - c.ToInnerStart));
                if (sent > 0) {
                    c.ToInnerStart += static_cast<std::size_t>(sent);
                    progress = true;
                } else if (sent < 0 && IsWouldBlock(errno)) {
                    c.InnerWriteBlocked = true;
                } else {
                    c.InnerEnded = true;
                    progress = true;
                }
            } else if (!c.NetReadEnded) {
                c.ReadWants = TWant::Nothing;
                ERR_clear_error();
                const int n = SSL_read(ssl, c.ToInner.data(), static_cast<int>(BufferSize));
                if (n > 0) {
                    c.ToInnerStart = 0;
                    c.ToInnerEnd = static_cast<std::size_t>(n);
                    progress = true;
                } else {
                    const int error = SSL_get_error(ssl, n);
                    ERR_clear_error();
                    if (error == SSL_ERROR_WANT_READ) {
                        c.ReadWants = TWant::Read;
                    } else if (error == SSL_ERROR_WANT_WRITE) {
                        c.ReadWants = TWant::Write;
                    } else {
                        // close_notify (ZERO_RETURN) leaves the way back open; anything
                        // else means the peer is gone.
                        c.NetReadEnded = true;
                        c.NetBroken = error != SSL_ERROR_ZERO_RETURN;
                        progress = true;
                    }
                }
            }
        }
        // The peer has ended and the relay has all it sent: the relay sees the end as it
        // would see a plain client's.
        if (c.NetReadEnded && c.ToInnerEmpty() && !c.InnerShut && !c.InnerEnded) {
            ::shutdown(c.Inner, SHUT_WR);
            c.InnerShut = true;
        }
        // Relay to peer: read the relay only once the peer has taken the last read.
        if (!c.NetBroken) {
            c.InnerReadBlocked = false;
            if (!c.ToNetEmpty()) {
                c.WriteWants = TWant::Nothing;
                ERR_clear_error();
                const int n = SSL_write(ssl, c.ToNet.data() + c.ToNetStart,
                                        static_cast<int>(c.ToNetEnd - c.ToNetStart));
                if (n > 0) {
                    c.ToNetStart += static_cast<std::size_t>(n);
                    progress = wroteToNet = true;
                } else {
                    const int error = SSL_get_error(ssl, n);
                    ERR_clear_error();
                    if (error == SSL_ERROR_WANT_WRITE) {
                        c.WriteWants = TWant::Write;
                    } else if (error == SSL_ERROR_WANT_READ) {
                        c.WriteWants = TWant::Read;
                    } else {
                        c.NetBroken = c.NetReadEnded = true;
                        progress = true;
                    }
                }
            } else if (!c.InnerEnded) {
                const long n = ReceiveBytes(c.Inner, std::span(c.ToNet.data(), BufferSize));
                if (n > 0) {
                    c.ToNetStart = 0;
                    c.ToNetEnd = static_cast<std::size_t>(n);
                    progress = true;
                } else if (n < 0 && IsWouldBlock(errno)) {
                    c.InnerReadBlocked = true;
                } else {
                    c.InnerEnded = true;
                    progress = true;
                }
            }
        }
    }
    if ((c.InnerEnded || c.RelayDone) && !c.ToNetEmpty() &&
        (wroteToNet || c.Deadline == TClock::time_point::max())) {
        // The relay has let the client go: what it sent last reaches the peer for as long as
        // the peer keeps taking it, with at most ClosingTime between two writes.
        c.Deadline = TClock::now() + ClosingTime;
    }
}

bool TTlsFront::Finished(const TConnection& c) const {
    if (c.Failed) {
        return true;
    }
    if (!c.HandedOver) {
        return false;
    }
    // The peer can take nothing more, or the relay is done and the peer has all of it.
    return c.NetBroken || (c.InnerEnded && c.ToNetEmpty());
}

bool TTlsFront::SetEvents(int fd, std::uint64_t key, std::uint32_t& registered,
                          std::uint32_t wanted) {
    if (wanted == registered) {
        return true;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = key;
    const bool done = wanted == 0       ? EpollForget(EpollFd, fd)
                      : registered == 0 ? EpollWatch(EpollFd, fd, event)
                                        : EpollChange(EpollFd, fd, event);
    if (!done) {
        NoteError();
        return false;
    }
    registered = wanted;
    return true;
}

bool TTlsFront::Watch(TConnection& c) {
    std::uint32_t net = 0;
    std::uint32_t inner = 0;
    auto want = [](TWant w) -> std::uint32_t {
        if (w == TWant::Read) {
            return EPOLLIN;
        }
        return w == TWant::Write ? std::uint32_t{EPOLLOUT} : 0;
    };
    if (!c.HandedOver) {
        net = want(c.HandshakeWants);
    } else {
        if (!c.InnerEnded && c.ToInnerEmpty() && !c.NetReadEnded) {
            net |= want(c.ReadWants);
        }
        if (!c.NetBroken && !c.ToNetEmpty()) {
            net |= want(c.WriteWants);
        }
        if (!c.InnerEnded && c.InnerWriteBlocked) {
            inner |= EPOLLOUT;
        }
        if (!c.InnerEnded && !c.NetBroken && c.InnerReadBlocked) {
            inner |= EPOLLIN;
        }
        // The relay's end of its side is news even while nothing is read from it: a peer
        // that takes nothing must not hold the connection for ever.
        if (!c.InnerEnded && !c.RelayDone) {
            inner |= EPOLLRDHUP;
        }
    }
    if (!SetEvents(c.Net, NetKey(c.Id), c.NetRegistered, net)) {
        return false;
    }
    return c.Inner < 0 || SetEvents(c.Inner, InnerKey(c.Id), c.InnerRegistered, inner);
}

void TTlsFront::End(std::uint64_t id) {
    const auto found = Connections.find(id);
    if (found == Connections.end()) {
        return;
    }
    TConnection& c = *found->second;
    if (c.Handshaking) {
        --Handshakes;
    }
    if (c.NetRegistered != 0) {
        EpollForget(EpollFd, c.Net);
    }
    if (c.Inner >= 0) {
        if (c.InnerRegistered != 0) {
            EpollForget(EpollFd, c.Inner);
        }
        // The relay reads the end of its client from its end of the pair.
        ::close(c.Inner);
    }
    if (c.HandedOver && !c.NetBroken) {
        // close_notify, once, without waiting for the peer's: the socket's send buffer
        // takes it, or the peer was not reading anyway.
        ERR_clear_error();
        SSL_shutdown(c.Ssl.get());
        ERR_clear_error();
    }
    c.Ssl.reset();
    // The closer drains what the peer still sends for a while, then closes.
    DisconnectSocket(c.Net);
    TlsClientsOpen.fetch_sub(1, std::memory_order_relaxed);
    Connections.erase(found);
}

void TTlsFront::SweepDeadlines(TClock::time_point now) {
    std::vector<std::uint64_t> expired;
    for (const auto& [id, c] : Connections) {
        if (c->Deadline <= now) {
            expired.push_back(id);
        }
    }
    for (const std::uint64_t id : expired) {
        TConnection& c = *Connections.at(id);
        if (!c.HandedOver) {
            TlsHandshakesFailed.fetch_add(1, std::memory_order_relaxed);
        }
        c.Failed = true;
        End(id);
    }
}

void TTlsFront::Finish() {
    std::vector<std::uint64_t> ids;
    ids.reserve(Connections.size());
    for (const auto& entry : Connections) {
        ids.push_back(entry.first);
    }
    for (const std::uint64_t id : ids) {
        End(id);
    }
}

TTlsListener::TTlsListener(THandOver handOver) : HandOver(std::move(handOver)) {}

TTlsListener::~TTlsListener() {
    Stop();
}

void TTlsListener::Stop() {
    if (!Running()) {
        return;
    }
    Front->Stop();
    Front.reset();
    CloseListener(Listener, 100);
    Listener = -1;
}

void TTlsListener::Follow(const TWanted& wanted) {
    if (Running() && !(wanted == Current)) {
        Stop();
    }
    if (wanted.Port <= 0) {
        LastFailed = {};
        return;
    }
    if (Running()) {
        return;
    }
    // Tried again at every call (a port in use may come free, a file may be put right),
    // said once for the same settings.
    auto fail = [&](const std::string& why) {
        if (wanted == LastFailed) {
            return;
        }
        LastFailed = wanted;
        const std::string text = "TLS: port " + std::to_string(wanted.Port) + " not opened: " + why;
        std::fprintf(stderr, "VexaServer: %s\n", text.c_str());
        View().ShowStatus(PanelMessage, text);
    };
    TTlsContextResult context = MakeTlsServerContext(wanted.Files);
    if (!context.Context) {
        fail(context.Error);
        return;
    }
    const int listener = OpenListener(wanted.Port, wanted.ListenAddress, false);
    if (listener <= 0) {
        fail("the port cannot be listened on");
        return;
    }
    Front = std::make_unique<TTlsFront>(listener, std::move(context.Context), HandOver);
    Front->Start();
    Listener = listener;
    Current = wanted;
    LastFailed = {};
    std::fprintf(stderr, "VexaServer: TLS: client port %d open\n", wanted.Port);
}

} // namespace vexa
