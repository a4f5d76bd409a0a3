// The socket layer's rules: which errors mean "gone", process preparation, sends that can
// never raise SIGPIPE, address text, and that "no socket" is never touched.
#include "platform/socket.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexa {
namespace {

// A connected pair of Unix stream sockets, both left at -1 if socketpair fails, which the tests
// check with ASSERT_GE. An end set to -1 is not closed by the destructor, which is how a test
// hands an end to other code.
struct TPair {
    int A = -1;
    int B = -1;
    TPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            A = fds[0];
            B = fds[1];
        }
    }
    ~TPair() {
        if (A >= 0) {
            ::close(A);
        }
        if (B >= 0) {
            ::close(B);
        }
    }
    // Setting B to -1 after closing keeps the destructor from closing the same number again, when
    // it may already name another descriptor.
    void CloseB() {
        ::close(B);
        B = -1;
    }
};

TEST(Socket, ConnectionGoneErrors) {
    // Zero counts as gone, and no gone error may also read as would-block.
    for (const int error : {0, EBADF, ENETDOWN, ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET,
                            ENOTCONN, ESHUTDOWN, ECONNREFUSED, EPIPE, ETIMEDOUT}) {
        EXPECT_TRUE(IsConnectionGone(error)) << error;
        EXPECT_FALSE(IsWouldBlock(error)) << error;
    }
    // Retryable and resource errors must never be taken for a lost peer.
    for (const int error :
         {EAGAIN, EWOULDBLOCK, EINTR, EINPROGRESS, ENOMEM, ENOBUFS, EMFILE, EINVAL, EMSGSIZE}) {
        EXPECT_FALSE(IsConnectionGone(error)) << error;
    }
    EXPECT_TRUE(IsWouldBlock(EAGAIN));
    EXPECT_TRUE(IsWouldBlock(EWOULDBLOCK));
    EXPECT_FALSE(IsWouldBlock(EINTR));
}

// After the call the returned count equals the soft RLIMIT_NOFILE, which is raised to the hard
// limit when that is finite, SIGPIPE is ignored and descriptors 0 to 2 are open.
TEST(Socket, PrepareProcessIsIdempotent) {
    const std::size_t first = PrepareProcessForSockets();
    const std::size_t second = PrepareProcessForSockets();
    EXPECT_EQ(first, second);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(first, limit.rlim_cur);
    // With an unlimited hard limit there is no value for the soft one to match.
    if (limit.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    }
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << fd;
    }
}

TEST(Socket, PrepareProcessFillsClosedStandardDescriptorsWithDevNull) {
    struct stat devNull {};
    ASSERT_EQ(::stat("/dev/null", &devNull), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes 0 and 2 but keeps 1, so both gaps must be filled with /dev/null, compared
    // by st_rdev against the parent's stat, while 1 stays open. The answer comes back as the exit
    // status because assertions in the child would not reach the parent.
    if (child == 0) {
        // Only async-signal-safe calls until _exit: this is a forked copy of the test.
        ::close(0);
        ::close(2);
        PrepareProcessForSockets();
        struct stat st0 {};
        struct stat st2 {};
        const bool ok = ::fstat(0, &st0) == 0 && ::fstat(2, &st2) == 0 &&
                        st0.st_rdev == devNull.st_rdev && st2.st_rdev == devNull.st_rdev &&
                        ::fcntl(1, F_GETFD) != -1;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Socket, SendToAClosedPeerFailsWithEpipeAndRaisesNoSignal) {
    // With SIGPIPE at its default a send without MSG_NOSIGNAL would kill the test program.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    struct sigaction saved {};
    // The previous action is saved and restored at the end so later tests see SIGPIPE as before.
    ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &saved), 0);

    TPair pair;
    ASSERT_GE(pair.A, 0);
    pair.CloseB();
    const std::uint8_t bytes[] = {1, 2, 3};
    // Clearing errno first makes sure the EPIPE checked comes from this send.
    errno = 0;
    EXPECT_EQ(SendBytes(pair.A, bytes), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(IsConnectionGone(errno));
    EXPECT_EQ(SendText(pair.A, "abc"), -1);

    ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(Socket, SendAndReceive) {
    TPair pair;
    ASSERT_GE(pair.A, 0);
    EXPECT_EQ(SendText(pair.A, "hello"), 5);
    std::uint8_t buffer[16] = {};
    EXPECT_EQ(ReceiveBytes(pair.B, buffer), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");

    // An empty non-blocking socket returns -1 with a would-block error instead of waiting. It is
    // switched back to blocking before the shutdown, so the 0 read afterwards is end of stream and
    // not an empty queue.
    ASSERT_TRUE(SetNonBlocking(pair.B, true));
    EXPECT_TRUE(::fcntl(pair.B, F_GETFL) & O_NONBLOCK);
    errno = 0;
    EXPECT_EQ(ReceiveBytes(pair.B, buffer), -1);
    EXPECT_TRUE(IsWouldBlock(errno));
    ASSERT_TRUE(SetNonBlocking(pair.B, false));
    EXPECT_FALSE(::fcntl(pair.B, F_GETFL) & O_NONBLOCK);

    ::shutdown(pair.A, SHUT_WR);
    EXPECT_EQ(ReceiveBytes(pair.B, buffer), 0); // orderly close
}

TEST(Socket, LingerZero) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GT(fd, 0);
    ASSERT_TRUE(SetLingerZero(fd));
    linger value{};
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_LINGER, &value, &size), 0);
    EXPECT_NE(value.l_onoff, 0);
    EXPECT_EQ(value.l_linger, 0);
    ::close(fd);
    // On the closed number both setters report false instead of succeeding.
    EXPECT_FALSE(SetLingerZero(fd));
    EXPECT_FALSE(SetNonBlocking(fd, true));
}

TEST(Socket, AddressText) {
    const struct {
        const char* Text;
        const char* Parsed; // nullptr: refused
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"127.000.000.001", "127.0.0.1"}, // as the settings files write addresses
        {"010.0.0.1", "10.0.0.1"},        // decimal, never octal
        {"", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.0.0.1", nullptr},
        {"1..2.3", nullptr},
        {" 1.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"0001.2.3.4", nullptr},
        {"a.b.c.d", nullptr},
        {"1.2.3.-4", nullptr},
        {"localhost", nullptr},
    };
    for (const auto& c : cases) {
        sockaddr_in address{};
        // Parts are decimal with at most three digits, and no spaces, signs or names are allowed.
        // The port comes back in network order, hence ntohs.
        const bool parsed = ParseAddress(c.Text, 10000, address);
        EXPECT_EQ(parsed, c.Parsed != nullptr) << c.Text;
        if (parsed && c.Parsed) {
            EXPECT_EQ(AddressText(address), c.Parsed);
            EXPECT_EQ(address.sin_family, AF_INET);
            EXPECT_EQ(ntohs(address.sin_port), 10000);
        }
    }
}

TEST(Socket, NoSocketIsNeverTouched) {
    // Both 0 and -1 count as no socket: descriptor 0 must still be open after the closer is
    // flushed.
    DisconnectSocket(0);
    DisconnectSocket(-1);
    FlushSocketCloser();
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
    EXPECT_EQ(LocalPort(-1), -1);
}

TEST(Socket, DisconnectedSocketIsClosedOnceItsPeerHasGone) {
    TPair pair;
    ASSERT_GE(pair.A, 0);
    const int fd = pair.A;
    pair.A = -1; // the closer owns it now
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    // The peer sees end of stream at once, but the descriptor itself is closed only after the peer
    // has closed B and FlushSocketCloser has run.
    DisconnectSocket(fd);
    DisconnectSocket(fd); // a repeat is ignored, not a second close
    std::uint8_t buffer[8];
    pollfd peer{pair.B, POLLIN, 0};
    ASSERT_EQ(::poll(&peer, 1, 5000), 1);
    EXPECT_EQ(ReceiveBytes(pair.B, buffer), 0); // our side was shut down at once
    pair.CloseB();
    FlushSocketCloser();
    struct stat after {};
    // After the flush the number is either closed or reused by a file with another inode.
    EXPECT_TRUE(::fstat(fd, &after) != 0 || after.st_ino != before.st_ino);
}

} // namespace
} // namespace vexa
