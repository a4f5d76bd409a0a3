// The accept rule. The error classes follow accept(2) on Linux: errors of the pending
// connection are passed on by accept and are retried like EAGAIN; errors of the process or
// the system are waited out; errors of the descriptor end its use as a listener.
#include "platform/socket_accept.h"

#include <cerrno>
#include <sys/socket.h>

namespace vexa {

TAcceptOutcome AcceptOutcomeOf(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return TAcceptOutcome::NoneWaiting;
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM: // a firewall rule refused this connection, not the next one
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return TAcceptOutcome::TryAgain;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
        return TAcceptOutcome::ListenerBroken;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENOSR:
    default:
        // An error nobody named is waited out rather than retried at once: a listener that
        // stays readable would otherwise spin on it.
        return TAcceptOutcome::OutOfResources;
    }
}

TAcceptResult AcceptConnection(int listener) {
    TAcceptResult result;
    for (int attempt = 0; attempt < AcceptRetries; ++attempt) {
        socklen_t length = sizeof result.Peer;
        result.Peer = sockaddr_in{};
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&result.Peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            result.Outcome = TAcceptOutcome::Accepted;
            result.Fd = fd;
            result.Error = 0;
            return result;
        }
        result.Error = errno;
        result.Outcome = AcceptOutcomeOf(result.Error);
        if (result.Outcome != TAcceptOutcome::TryAgain) {
            break;
        }
    }
    result.Peer = sockaddr_in{};
    return result;
}

} // namespace vexa
