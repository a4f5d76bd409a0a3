// Loopback helpers behind tests/support/loopback.h. Plain blocking POSIX calls with poll()
// for every deadline; no helper ever binds beyond 127.0.0.1.
#include "tests/support/loopback.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Port and address are put into network byte order, and the address is always 127.0.0.1.
sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The segment size a small-window reader announces (see ConnectLoopback).
constexpr int SmallWindowSegment = 1024;

// Turns the time left until `end` into the int milliseconds that poll takes.
int MillisecondsLeft(Clock::time_point end) {
    return static_cast<int>(TimeLeft(end).count());
}

} // namespace

// Takes over other's descriptor and closes the one held before, while other is left holding -1.
TUniqueFd& TUniqueFd::operator=(TUniqueFd&& other) noexcept {
    if (this != &other) {
        Reset(other.Release());
    }
    return *this;
}

// Leaving -1 behind means neither Reset nor the destructor will close the descriptor that was
// given away.
int TUniqueFd::Release() {
    const int fd = Fd;
    Fd = -1;
    return fd;
}

// The old descriptor is closed before the new one is stored, so replacing one never leaks it.
void TUniqueFd::Reset(int fd) {
    if (Fd >= 0) {
        ::close(Fd);
    }
    Fd = fd;
}

// Each failure returns a listener with an invalid Fd and Port 0, and the TUniqueFd closes the
// half-made socket on return.
TLoopbackListener ListenLoopback(std::uint16_t port, bool reuseAddress) {
    TLoopbackListener listener;
    TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        return listener;
    }
    const int on = 1;
    // SO_REUSEADDR has to be set before bind to take effect.
    if (reuseAddress && ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return listener;
    }
    const sockaddr_in address = LoopbackAddress(port);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), 64) != 0) {
        return listener;
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    // The port is read back from the bound socket, so a request for port 0 reports the port the
    // kernel chose.
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        return listener;
    }
    listener.Port = ntohs(bound.sin_port);
    listener.Fd = std::move(fd);
    return listener;
}

TUniqueFd ConnectLoopback(std::uint16_t port) {
    return ConnectLoopbackFrom(nullptr, port);
}

TUniqueFd ConnectLoopback(std::uint16_t port, int receiveBuffer) {
    return ConnectLoopbackFrom(nullptr, port, receiveBuffer);
}

TUniqueFd ConnectLoopbackFrom(const char* sourceAddress, std::uint16_t port, int receiveBuffer) {
    TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        return fd;
    }
    // With receiveBuffer 0 neither option is set. If either setsockopt fails, the connection is
    // given up rather than made with the kernel's sizes.
    if (receiveBuffer > 0 &&
        (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0 ||
         ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_MAXSEG, &SmallWindowSegment,
                      sizeof SmallWindowSegment) != 0)) {
        fd.Reset();
        return fd;
    }
    // Only the source address is bound; its port stays 0, so the kernel picks one.
    if (sourceAddress != nullptr) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, sourceAddress, &source.sin_addr) != 1 ||
            ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            fd.Reset();
            return fd;
        }
    }
    const sockaddr_in address = LoopbackAddress(port);
    int result = 0;
    // A connect that a signal interrupts is repeated.
    do {
        result = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        fd.Reset();
    }
    return fd;
}

TUniqueFd AcceptWithDeadline(int listenFd, std::chrono::milliseconds deadline) {
    if (!WaitReadable(listenFd, deadline)) {
        return TUniqueFd();
    }
    // When accept4 fails it returns -1, which makes the returned TUniqueFd invalid.
    return TUniqueFd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
}

std::pair<TUniqueFd, TUniqueFd> ConnectedPair() {
    TLoopbackListener listener = ListenLoopback();
    if (!listener.Fd.Valid()) {
        return {};
    }
    // The kernel queues the connection on the listener's backlog, so connect completes before
    // accept runs.
    TUniqueFd client = ConnectLoopback(listener.Port);
    if (!client.Valid()) {
        return {};
    }
    TUniqueFd accepted = AcceptWithDeadline(listener.Fd.Get(), 5s);
    if (!accepted.Valid()) {
        return {};
    }
    return {std::move(client), std::move(accepted)};
}

std::uint16_t FreeLoopbackPort() {
    const TLoopbackListener listener = ListenLoopback();
    // The listener closes on return, which frees the port it reports.
    return listener.Fd.Valid() ? listener.Port : 0;
}

bool ClosedByPeer(int fd) {
    pollfd ready{fd, POLLIN, 0};
    // A zero timeout makes this a check, not a wait: with nothing pending the peer has not closed.
    if (::poll(&ready, 1, 0) <= 0) {
        return false;
    }
    if ((ready.revents & (POLLHUP | POLLERR)) != 0) {
        return true;
    }
    char byte = 0;
    // The byte is only peeked at, so it is not consumed. If data is still queued before the end, n
    // is 1 and the result is false.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool WaitReadable(int fd, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // An interrupted poll is retried with only the time still left, so signals never stretch
        // the deadline.
        const int ready = ::poll(&entry, 1, MillisecondsLeft(end));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

TBytes ReadWithDeadline(int fd, std::size_t want, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    TBytes out;
    std::uint8_t chunk[4096];
    while (out.size() < want) {
        if (!WaitReadable(fd, std::chrono::milliseconds(MillisecondsLeft(end)))) {
            break;
        }
        // No more than the missing bytes are asked for, so nothing beyond `want` is consumed. With
        // want 10 and 6 read, the next recv asks for at most 4.
        const std::size_t ask = std::min(sizeof chunk, want - out.size());
        const ssize_t n = ::recv(fd, chunk, ask, MSG_DONTWAIT);
        if (n > 0) {
            out.insert(out.end(), chunk, chunk + n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            break;
        }
    }
    return out;
}

bool WaitForEndOfStream(int fd, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    std::uint8_t chunk[4096];
    for (;;) {
        if (!WaitReadable(fd, std::chrono::milliseconds(MillisecondsLeft(end)))) {
            return false;
        }
        // Whatever data arrives is read and thrown away until recv returns 0 at end of stream.
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) {
            return true;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
    }
}

bool SetNonBlocking(int fd) {
    // The current flags are read first so that only O_NONBLOCK is added and the others are kept.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // After a partial write the span moves past the bytes sent, and the rest is written next.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace vexa::test_support
