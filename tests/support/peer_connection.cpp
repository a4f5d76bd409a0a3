// Connections behind tests/support/peer_connection.h: blocking sockets read with poll()
// and MSG_DONTWAIT, so that every wait is bounded by its deadline.
#include "tests/support/peer_connection.h"

#include "tests/support/wait_until.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vexa::test_support {

using Clock = std::chrono::steady_clock;

// The port is narrowed to 16 bits for ConnectLoopback; a failed connect leaves Socket invalid, and
// every method below checks that before touching the descriptor.
TPeerConnection::TPeerConnection(int port, int receiveBuffer)
    : Socket(ConnectLoopback(static_cast<std::uint16_t>(port), receiveBuffer)) {}

int TPeerConnection::LocalPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (!Socket.Valid() ||
        ::getsockname(Socket.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    // getsockname gives the port in network byte order, so ntohs turns it into host order.
    return ntohs(address.sin_port);
}

bool TPeerConnection::Send(std::span<const std::uint8_t> bytes) {
    return Socket.Valid() && SendAll(Socket.Get(), bytes);
}

TBytes TPeerConnection::Read(std::size_t want, std::chrono::milliseconds deadline) {
    if (!Socket.Valid()) {
        return {};
    }
    return ReadWithDeadline(Socket.Get(), want, deadline);
}

TBytes TPeerConnection::ReadFor(std::chrono::milliseconds window) {
    // Casting -1 to size_t gives the largest size, so the byte count never stops the read before
    // the window does.
    return Read(static_cast<std::size_t>(-1), window);
}

TCloseResult TPeerConnection::ReadUntilClosed(std::chrono::milliseconds deadline) {
    TCloseResult result;
    if (!Socket.Valid()) {
        return result;
    }
    // One end time serves the whole loop, so repeated waits share the deadline instead of each
    // getting it anew.
    const auto end = Clock::now() + deadline;
    std::uint8_t chunk[4096];
    for (;;) {
        if (!WaitReadable(Socket.Get(), TimeLeft(end))) {
            return result;
        }
        // MSG_DONTWAIT keeps recv from blocking when poll's readiness proves stale; EAGAIN then
        // loops back to wait.
        const ssize_t n = ::recv(Socket.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            result.Bytes.insert(result.Bytes.end(), chunk, chunk + n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            result.Closed = true;
            return result;
        }
    }
}

void TPeerConnection::Reset() {
    if (Socket.Valid()) {
        // Linger on with a zero timeout makes the close drop unsent data and send an RST instead
        // of a FIN.
        const linger hard{1, 0};
        ::setsockopt(Socket.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    Socket.Reset();
}

} // namespace vexa::test_support
