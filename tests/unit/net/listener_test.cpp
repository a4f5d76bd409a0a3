// Listeners and PortCheck over loopback: what a listener is given, that a taken port is
// refused, and that neither the check nor a closed listener keeps a port.
#include "platform/socket.h"
#include "server/core/settings.h"
#include "server/net/listener.h"
#include "server/net/port_check.h"
#include "tests/support/loopback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::TUniqueFd;

// Binds a plain socket without SO_REUSEADDR: succeeds only when nothing holds the port.
bool PortIsFree(int port) {
    // The socket is closed when fd goes out of scope, so this check does not hold the port
    // afterwards; a failed socket call makes bind fail and the result false.
    TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    return ParseAddress("127.0.0.1", static_cast<std::uint16_t>(port), address) &&
           ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

TEST(Listener, IsNonBlockingCloseOnExecAndAccepts) {
    // Port 0 lets the kernel pick a free port, and LocalPort then reads back which one it chose.
    TUniqueFd listener(OpenListener(0, "127.0.0.1", false));
    ASSERT_GT(listener.Get(), 0);
    EXPECT_TRUE(::fcntl(listener.Get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(listener.Get(), F_GETFD) & FD_CLOEXEC);

    const int port = LocalPort(listener.Get());
    ASSERT_GT(port, 0);
    TUniqueFd client = test_support::ConnectLoopback(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(client.Valid());
    // The listener is non-blocking, so accepting needs a deadline wait rather than a blocking
    // accept.
    TUniqueFd accepted = test_support::AcceptWithDeadline(listener.Get(), 5s);
    EXPECT_TRUE(accepted.Valid());
}

TEST(Listener, GatewayListenerHandsLingerZeroToAcceptedSockets) {
    // Both option values are tried: l_linger is 0 either way, and only the gateway listener turns
    // lingering on, which makes a close of the accepted socket reset it instead of draining it.
    for (const bool gatewayOptions : {false, true}) {
        TUniqueFd listener(OpenListener(0, "127.0.0.1", gatewayOptions));
        ASSERT_GT(listener.Get(), 0);
        TUniqueFd client =
            test_support::ConnectLoopback(static_cast<std::uint16_t>(LocalPort(listener.Get())));
        TUniqueFd accepted = test_support::AcceptWithDeadline(listener.Get(), 5s);
        ASSERT_TRUE(accepted.Valid());
        linger value{};
        socklen_t size = sizeof value;
        ASSERT_EQ(::getsockopt(accepted.Get(), SOL_SOCKET, SO_LINGER, &value, &size), 0);
        EXPECT_EQ(value.l_onoff != 0, gatewayOptions);
        EXPECT_EQ(value.l_linger, 0);
    }
}

TEST(Listener, FailsOnATakenPort) {
    test_support::TLoopbackListener other = test_support::ListenLoopback();
    ASSERT_TRUE(other.Fd.Valid());
    // Binding a port already held by another listener fails with either option value.
    EXPECT_EQ(OpenListener(other.Port, "127.0.0.1", false), -1);
    EXPECT_EQ(OpenListener(other.Port, "127.0.0.1", true), -1);

    // SO_REUSEADDR on both sides still does not let two listeners share a port.
    TUniqueFd first(OpenListener(0, "127.0.0.1", false));
    ASSERT_GT(first.Get(), 0);
    EXPECT_EQ(OpenListener(LocalPort(first.Get()), "127.0.0.1", false), -1);
}

TEST(Listener, RefusesBadAddressesAndPorts) {
    const struct {
        int Port;
        const char* Address;
    } cases[] = {{0, "localhost"},   {0, "127.0.0"},    {0, ""},
                 {0, "127.0.0.256"}, {-1, "127.0.0.1"}, {65536, "127.0.0.1"}};
    for (const auto& c : cases) {
        EXPECT_EQ(OpenListener(c.Port, c.Address, false), -1) << c.Port << " " << c.Address;
    }
}

TEST(Listener, ClosedListenerFreesItsPortAtOnce) {
    const int fd = OpenListener(0, "127.0.0.1", true);
    ASSERT_GT(fd, 0);
    const int port = LocalPort(fd);
    EXPECT_FALSE(PortIsFree(port));
    // The descriptor is closed (fcntl reports it gone) and the port can be bound again straight
    // away.
    CloseListener(fd, 1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(PortIsFree(port));
    CloseListener(0, 1); // no socket: ignored, stdin stays open
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
}

TEST(PortCheck, TrueOnAFreePortWhichStaysFree) {
    const std::uint16_t port = test_support::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(PortCheck(port, "127.0.0.1"));
    // PortCheck releases whatever it took, so the port is free right after a true answer.
    EXPECT_TRUE(PortIsFree(port));
}

TEST(PortCheck, FalseOnAPortHeldByAListener) {
    TUniqueFd listener(OpenListener(0, "127.0.0.1", false));
    ASSERT_GT(listener.Get(), 0);
    EXPECT_FALSE(PortCheck(LocalPort(listener.Get()), "127.0.0.1"));
}

TEST(PortCheck, FalseOutsideThePortRange) {
    // Here 0 counts as out of range, whereas OpenListener takes 0 to mean any free port.
    for (const int port : {0, -1, 65536}) {
        EXPECT_FALSE(PortCheck(port, "127.0.0.1")) << port;
    }
}

TEST(PortCheck, UsesTheListenAddressOfTheSettings) {
    const TSettings saved = *CurrentSettings();
    const std::uint16_t port = test_support::FreeLoopbackPort();
    // This assertion comes before anything is published, so leaving early never skips the restore
    // at the end.
    ASSERT_NE(port, 0);

    TSettings settings = saved;
    settings.ListenIP = "127.0.0.1";
    PublishSettings(settings);
    EXPECT_TRUE(PortCheck(port));
    // A ListenIP that cannot be parsed makes the check fail even on a free port.
    settings.ListenIP = "no address";
    PublishSettings(settings);
    EXPECT_FALSE(PortCheck(port));

    PublishSettings(saved);
}

} // namespace
} // namespace vexa

namespace vexa {
namespace {

// Channel ports are closed through the graceful close of the tables; a listener must not
// sit in the drain queue holding its port.
TEST(Listener, GracefulCloseOfAListenerFreesItsPortAtOnce) {
    const int fd = OpenListener(0, "127.0.0.1", false);
    ASSERT_GT(fd, 0);
    const int port = LocalPort(fd);
    ASSERT_FALSE(PortIsFree(port));
    // DisconnectSocket is the graceful close used for channel ports; the port must be bindable the
    // moment it returns.
    DisconnectSocket(fd);
    EXPECT_TRUE(PortIsFree(port));
}

} // namespace
} // namespace vexa
