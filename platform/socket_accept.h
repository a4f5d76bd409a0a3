// The one accept rule of every listener: accept4 on a non-blocking listener, and what each of
// its errors means for the caller. A listener never spins on an error: what cannot succeed
// at once is either waited for (the listener's readiness, a back-off) or stops being watched.
#pragma once

#include <netinet/in.h>

namespace vexa {

enum class TAcceptOutcome {
    // Fd is a new connection, non-blocking and close-on-exec, from Peer.
    Accepted,
    // EAGAIN / EWOULDBLOCK: the backlog is empty; wait for the listener to be ready again.
    NoneWaiting,
    // The connection at the head of the backlog failed before it was taken (ECONNABORTED,
    // EPROTO, EPERM, ETIMEDOUT, the network errors Linux passes on: ENETDOWN, ENOPROTOOPT,
    // EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH) or the call was interrupted
    // (EINTR): the next accept may succeed at once. AcceptConnection already tried again a
    // few times before it says so.
    TryAgain,
    // EMFILE / ENFILE / ENOBUFS / ENOMEM / ENOSR, or an error the man page does not name:
    // the connections wait in the backlog, and the caller rests (ResourcePauseMs) before it
    // accepts again, or its level-triggered wait would fire again at once.
    OutOfResources,
    // EBADF / EINVAL / ENOTSOCK / EFAULT: the descriptor is no listening socket (closed, not
    // listening, not a socket); the caller stops waiting on it.
    ListenerBroken,
};

// How long a listener rests after OutOfResources.
inline constexpr int ResourcePauseMs = 100;

// The outcome of an accept4 that failed with error.
TAcceptOutcome AcceptOutcomeOf(int error);

struct TAcceptResult {
    TAcceptOutcome Outcome = TAcceptOutcome::NoneWaiting;
    int Fd = -1; // Accepted only
    sockaddr_in Peer{};
    int Error = 0; // the last errno when not Accepted
};

// One accept4 on listener (SOCK_NONBLOCK | SOCK_CLOEXEC), tried again at once for TryAgain
// errors up to AcceptRetries times. Never blocks on a non-blocking listener.
inline constexpr int AcceptRetries = 8;
TAcceptResult AcceptConnection(int listener);

} // namespace vexa
