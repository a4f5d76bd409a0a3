// The accept rule: what every accept4 error means for a listener, and AcceptConnection on
// real descriptors of each kind (a listener with and without a waiting connection, a socket
// that does not listen, something that is no socket, a closed number).
#include "platform/socket.h"
#include "platform/socket_accept.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa {
namespace {

// Owns a descriptor for the length of a case.
class TFd {
  public:
    explicit TFd(int fd = -1) : Fd(fd) {}
    ~TFd() {
        if (Fd >= 0) {
            ::close(Fd);
        }
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return Fd; }

  private:
    int Fd;
};

// A non-blocking TCP socket on 127.0.0.1 with a port of the kernel's choice, listening or not.
int LoopbackSocket(bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
        ADD_FAILURE() << "no loopback socket: " << errno;
    }
    return fd;
}

// A blocking connect to the listener's port; the connection then waits in its backlog.
int ConnectTo(int listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "no connection: " << errno;
    }
    return fd;
}

TEST(SocketAccept, EveryErrorHasOneOutcome) {
    struct TCase {
        int Error;
        TAcceptOutcome Outcome;
    };
    const TCase cases[] = {
        {EAGAIN, TAcceptOutcome::NoneWaiting},
        {EWOULDBLOCK, TAcceptOutcome::NoneWaiting},
        {EINTR, TAcceptOutcome::TryAgain},
        {ECONNABORTED, TAcceptOutcome::TryAgain},
        {EPROTO, TAcceptOutcome::TryAgain},
        {EPERM, TAcceptOutcome::TryAgain},
        {ETIMEDOUT, TAcceptOutcome::TryAgain},
        {ENETDOWN, TAcceptOutcome::TryAgain},
        {ENOPROTOOPT, TAcceptOutcome::TryAgain},
        {EHOSTDOWN, TAcceptOutcome::TryAgain},
        {ENONET, TAcceptOutcome::TryAgain},
        {EHOSTUNREACH, TAcceptOutcome::TryAgain},
        {EOPNOTSUPP, TAcceptOutcome::TryAgain},
        {ENETUNREACH, TAcceptOutcome::TryAgain},
        {EMFILE, TAcceptOutcome::OutOfResources},
        {ENFILE, TAcceptOutcome::OutOfResources},
        {ENOBUFS, TAcceptOutcome::OutOfResources},
        {ENOMEM, TAcceptOutcome::OutOfResources},
        {ENOSR, TAcceptOutcome::OutOfResources},
        // Not named by the man page: waited out, never retried at once.
        {EIO, TAcceptOutcome::OutOfResources},
        {0, TAcceptOutcome::OutOfResources},
        {EBADF, TAcceptOutcome::ListenerBroken},
        {EINVAL, TAcceptOutcome::ListenerBroken},
        {ENOTSOCK, TAcceptOutcome::ListenerBroken},
        {EFAULT, TAcceptOutcome::ListenerBroken},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(AcceptOutcomeOf(c.Error), c.Outcome) << "errno " << c.Error;
    }
}

TEST(SocketAccept, ADescriptorOfEachKind) {
    struct TCase {
        const char* Name;
        int Listener; // owned by the case's TFd below
        TAcceptOutcome Outcome;
        int Error;
    };
    const TFd idle(LoopbackSocket(true));
    const TFd notListening(LoopbackSocket(false));
    const TFd eventFd(::eventfd(0, EFD_CLOEXEC));
    int closedNumber = ::eventfd(0, EFD_CLOEXEC);
    ::close(closedNumber);
    const TCase cases[] = {
        {"a listener with an empty backlog", idle.Get(), TAcceptOutcome::NoneWaiting, EAGAIN},
        {"a socket that does not listen", notListening.Get(), TAcceptOutcome::ListenerBroken,
         EINVAL},
        {"no socket", eventFd.Get(), TAcceptOutcome::ListenerBroken, ENOTSOCK},
        {"a closed number", closedNumber, TAcceptOutcome::ListenerBroken, EBADF},
        {"no descriptor", -1, TAcceptOutcome::ListenerBroken, EBADF},
    };
    for (const TCase& c : cases) {
        const TAcceptResult result = AcceptConnection(c.Listener);
        EXPECT_EQ(result.Outcome, c.Outcome) << c.Name;
        EXPECT_EQ(result.Error, c.Error) << c.Name;
        EXPECT_EQ(result.Fd, -1) << c.Name;
    }
}

TEST(SocketAccept, AWaitingConnectionIsTakenNonBlockingAndCloseOnExec) {
    const TFd listener(LoopbackSocket(true));
    const TFd client(ConnectTo(listener.Get()));
    const TAcceptResult result = AcceptConnection(listener.Get());
    ASSERT_EQ(result.Outcome, TAcceptOutcome::Accepted);
    const TFd accepted(result.Fd);
    EXPECT_EQ(result.Error, 0);
    EXPECT_NE(::fcntl(accepted.Get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(accepted.Get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(AddressText(result.Peer), "127.0.0.1");

    // The backlog is empty again.
    EXPECT_EQ(AcceptConnection(listener.Get()).Outcome, TAcceptOutcome::NoneWaiting);
}

} // namespace
} // namespace vexa
