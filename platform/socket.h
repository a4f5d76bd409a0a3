// POSIX sockets as the server uses them: the one "connection gone" rule, non-blocking
// helpers, and the graceful close that never blocks its caller. Every send here uses
// MSG_NOSIGNAL; a peer that vanished must never kill the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <span>
#include <string>
#include <vector>

namespace vexa {

// 0 and -1 mean "no socket" in every table; fd 0 is never a socket (PrepareProcessForSockets).
inline bool IsSocket(int fd) {
    return fd > 0;
}

// The errors after which a connection is gone: 0 (orderly close), EBADF, ENETDOWN,
// ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET, ENOTCONN, ESHUTDOWN, ECONNREFUSED,
// EPIPE, ETIMEDOUT. Anything else (EAGAIN among them) leaves the connection alone.
bool IsConnectionGone(int error);
bool IsWouldBlock(int error);

// Process start: fds 0-2 open (to /dev/null when closed), SIGPIPE ignored, the open-file
// soft limit raised to the hard limit. Returns the resulting soft limit.
std::size_t PrepareProcessForSockets();

bool SetNonBlocking(int fd, bool on);
bool SetLingerZero(int fd);

// send(2) with MSG_NOSIGNAL, retried on EINTR. Returns bytes sent or -1 with errno set.
long SendBytes(int fd, std::span<const std::uint8_t> bytes);
long SendText(int fd, std::string_view text);
// recv(2) retried on EINTR. Returns bytes read, 0 on orderly close, -1 with errno set.
long ReceiveBytes(int fd, std::span<std::uint8_t> buffer);

// "a.b.c.d" of an IPv4 socket address, and the reverse (false when not dotted IPv4).
// ParseAddress accepts exactly four decimal parts 0..255 of one to three digits; leading
// zeros are decimal ("127.000.000.001" as the settings files write it), never octal.
std::string AddressText(const sockaddr_in& address);
bool ParseAddress(std::string_view text, std::uint16_t port, sockaddr_in& address);

// The local port a socket is bound to, or -1 (listeners opened on port 0 in tests).
int LocalPort(int fd);

// Graceful close: shuts down the sending side at once and hands the descriptor to the
// closer thread, which drains what the peer still sends for at most 10 seconds, sets
// linger 0 and closes. Returns immediately; the caller must forget the descriptor.
void DisconnectSocket(int fd);
// Closes at once with a reset, for a connection that is owed nothing and whose peer has sent
// nothing (a silent pending connection closed to free its descriptor): taken out of every
// wait set first, as DisconnectSocket does, but never left draining on the closer, which
// would hold the descriptor for the drain time. The caller must forget the descriptor.
void AbortSocket(int fd);
// Waits until the closer thread has closed everything handed to it so far (tests, exit).
// Never call it while holding the close guard below.
void FlushSocketCloser();

// Threads that keep descriptors in epoll sets must never touch a descriptor number after it
// was closed (the number may already belong to a new connection). The forgetter, called by
// DisconnectSocket before the descriptor leaves its caller, takes it out of every such set;
// the close guard is a mutex the closer holds around each final close, so that a set
// changed under the same mutex never races with the close.
using TDescriptorForgetter = void (*)(int fd);
void SetDescriptorForgetter(TDescriptorForgetter forgetter);

// Bytes queued for a descriptor that a reader has not taken yet: DisconnectSocket asks the
// taker for them (after the forgetter) and the closer sends them, in order, before it shuts
// the sending side, for as long as the peer keeps taking them (at most 10 seconds without
// progress). A close must not cut off what was already promised to a slow reader.
using TPendingOutputTaker = std::vector<std::uint8_t> (*)(int fd);
void SetPendingOutputTaker(TPendingOutputTaker taker);
// Bytes the closer still has to send (any thread).
std::size_t ClosingBytes();
void SetCloseGuard(std::mutex* guard);

} // namespace vexa
