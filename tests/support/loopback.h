// Loopback TCP helpers for tests: listeners on 127.0.0.1 only, connections, reads with a
// deadline and bounded waits. Every wait here ends by its deadline; nothing listens on any
// address but loopback.
#pragma once

#include "tests/support/bytes.h"
#include "tests/support/wait_until.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vexa::test_support {

using namespace std::chrono_literals;

// Owns one descriptor and closes it (at once, not through the closer thread).
class TUniqueFd {
  public:
    TUniqueFd() = default;
    explicit TUniqueFd(int fd) : Fd(fd) {}
    ~TUniqueFd() { Reset(); }
    TUniqueFd(TUniqueFd&& other) noexcept : Fd(other.Release()) {}
    TUniqueFd& operator=(TUniqueFd&& other) noexcept;
    TUniqueFd(const TUniqueFd&) = delete;
    TUniqueFd& operator=(const TUniqueFd&) = delete;

    int Get() const { return Fd; }
    bool Valid() const { return Fd >= 0; }
    // Gives the descriptor up without closing it.
    int Release();
    void Reset(int fd = -1);

  private:
    int Fd = -1;
};

// A blocking listener on 127.0.0.1:port (0: the kernel chooses). Invalid on failure.
// reuseAddress: the port may still hold connections of an earlier listener in TIME_WAIT.
struct TLoopbackListener {
    TUniqueFd Fd;
    std::uint16_t Port = 0;
};
TLoopbackListener ListenLoopback(std::uint16_t port = 0, bool reuseAddress = false);

// A blocking connection to 127.0.0.1:port; invalid when refused.
TUniqueFd ConnectLoopback(std::uint16_t port);
// The same as a reader with a small window (receiveBuffer 0: the kernel's choice): SO_RCVBUF
// of that size and segments of at most 1 KB, both set before the connect because they are
// agreed at the handshake. On loopback a reader left to the kernel's choice takes megabytes
// itself, and its 64 KB segments make the kernel size the peer's send buffer at megabytes
// too: the peer's own queue would fill only long after this reader paused.
TUniqueFd ConnectLoopback(std::uint16_t port, int receiveBuffer);
// The same from another loopback source address ("127.0.0.2"), which the server sees as
// the peer's address. Invalid when the address is not dotted IPv4 or bind/connect fail.
TUniqueFd ConnectLoopbackFrom(const char* sourceAddress, std::uint16_t port, int receiveBuffer = 0);
// Accepts one connection, waiting at most `deadline`; invalid on timeout.
TUniqueFd AcceptWithDeadline(int listenFd, std::chrono::milliseconds deadline);
// Both ends of one loopback TCP connection: {client, accepted}. Invalid on failure.
std::pair<TUniqueFd, TUniqueFd> ConnectedPair();

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and released). Another
// process may take it meanwhile; tests that can should listen on port 0 instead.
std::uint16_t FreeLoopbackPort();

// True when fd becomes readable (data, end of stream or error) within `deadline`.
bool WaitReadable(int fd, std::chrono::milliseconds deadline);
// True when the peer has ended the connection (end of stream or reset) by now; looks without
// waiting and without reading what may have come before the end.
bool ClosedByPeer(int fd);

// Reads until `want` bytes have come, the peer closes, an error occurs or the deadline
// passes; returns what was read.
TBytes ReadWithDeadline(int fd, std::size_t want, std::chrono::milliseconds deadline);
// Reads until the peer closes (true) or the deadline passes / an error occurs (false),
// discarding the data.
bool WaitForEndOfStream(int fd, std::chrono::milliseconds deadline);

// Makes fd's reads and writes return at once (EAGAIN) instead of waiting; false on failure.
bool SetNonBlocking(int fd);

// Writes all bytes with MSG_NOSIGNAL; false on any failure.
bool SendAll(int fd, std::span<const std::uint8_t> bytes);

} // namespace vexa::test_support
