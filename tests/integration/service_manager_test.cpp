// The real server under a service manager: the readiness message once start-up has ended,
// heartbeats at half the watchdog time while the socket threads make progress, none once a
// thread is stuck, and the stopping message at SIGTERM. The manager's end is a datagram
// socket bound by the test, under a path and under an abstract name.
#include "tests/support/fake_notify_socket.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::HasLine;
using test_support::TFakeNotifySocket;
using test_support::TNotifyMessage;
using test_support::TServerOptions;
using test_support::TServerProcess;

bool HasText(const TNotifyMessage& message, const std::string& text) {
    return message.Text.find(text) != std::string::npos;
}

std::vector<TNotifyMessage> WithLine(const std::vector<TNotifyMessage>& messages,
                                     const std::string& line) {
    std::vector<TNotifyMessage> found;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(found),
                 [&](const TNotifyMessage& m) { return HasLine(m.Text, line); });
    return found;
}

// Receives everything that comes within the time.
void ReceiveFor(TFakeNotifySocket& manager, std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        manager.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()));
    }
}

TServerOptions UnderManager(const TFakeNotifySocket& manager, std::vector<std::string> more = {}) {
    TServerOptions options;
    options.Environment = {"NOTIFY_SOCKET=" + manager.Name()};
    options.Environment.insert(options.Environment.end(), more.begin(), more.end());
    return options;
}

class ServiceManager : public ::testing::TestWithParam<TFakeNotifySocket::TKind> {};

TEST_P(ServiceManager, ReadyOnceServingAndStoppingAtSigterm) {
    TFakeNotifySocket manager(GetParam());
    TServerProcess server(UnderManager(manager));
    ASSERT_TRUE(server.Start());
    const auto ready = manager.WaitForLine("READY=1", 60s);
    ASSERT_TRUE(ready) << manager.SeenText() << server.Log();
    // Ready means serving: both ports listen by then, and the status line says so.
    EXPECT_TRUE(server.WaitForRouting(0ms)) << server.Log();
    EXPECT_TRUE(
        HasText(*ready, "STATUS=serving: gateway port " + std::to_string(server.GatewayPort())))
        << ready->Text;
    EXPECT_EQ(WithLine(manager.Seen(), "READY=1").size(), 1u) << manager.SeenText();

    EXPECT_EQ(server.Stop(15s), 0) << server.Log();
    ReceiveFor(manager, 200ms);
    const auto stopping = WithLine(manager.Seen(), "STOPPING=1");
    EXPECT_EQ(stopping.size(), 1u) << manager.SeenText();
    // Without WATCHDOG_USEC the manager wants no heartbeats.
    EXPECT_TRUE(WithLine(manager.Seen(), "WATCHDOG=1").empty()) << manager.SeenText();
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstractName, ServiceManager,
                         ::testing::Values(TFakeNotifySocket::TKind::Path,
                                           TFakeNotifySocket::TKind::Abstract));

// A server whose services cannot start is still ready (its start-up has ended) and says why
// it does not serve.
TEST(ServiceManagerStart, ReadyWithTheServicesWaitingForTheirRetry) {
    TFakeNotifySocket manager(TFakeNotifySocket::TKind::Abstract);
    TServerProcess server(UnderManager(manager));
    // A taken gateway port fails the service start; the retry follows later.
    test_support::TLoopbackListener holder =
        test_support::ListenLoopback(static_cast<std::uint16_t>(server.GatewayPort()));
    ASSERT_TRUE(server.Start());
    const auto ready = manager.WaitForLine("READY=1", 60s);
    ASSERT_TRUE(ready) << manager.SeenText() << server.Log();
    EXPECT_TRUE(HasText(*ready, "STATUS=the services failed to start")) << ready->Text;
    EXPECT_EQ(server.Stop(15s), 0) << server.Log();
}

// The median gap, robust to one late tick of a loaded machine.
std::chrono::milliseconds MedianGap(const std::vector<TNotifyMessage>& beats) {
    std::vector<std::chrono::milliseconds> gaps;
    for (std::size_t i = 1; i < beats.size(); ++i) {
        gaps.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(beats[i].At - beats[i - 1].At));
    }
    std::sort(gaps.begin(), gaps.end());
    return gaps.empty() ? 0ms : gaps[gaps.size() / 2];
}

TEST(ServiceManagerWatchdog, HeartbeatsAtHalfThePeriodWhileTheThreadsMakeProgress) {
    TFakeNotifySocket manager(TFakeNotifySocket::TKind::Path);
    // A short stuck time: an idle writer or a slot thread waiting its second must not count.
    TServerProcess server(
        UnderManager(manager, {"WATCHDOG_USEC=1000000", "VEXA_STUCK_AFTER_MS=3000"}));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(manager.WaitForLine("READY=1", 60s)) << manager.SeenText() << server.Log();
    ReceiveFor(manager, 7s);
    const auto beats = WithLine(manager.Seen(), "WATCHDOG=1");
    ASSERT_GE(beats.size(), 6u) << manager.SeenText();
    const auto median = MedianGap(beats);
    EXPECT_GE(median, 300ms);
    EXPECT_LE(median, 750ms);
    for (const TNotifyMessage& message : manager.Seen()) {
        EXPECT_FALSE(HasText(message, "makes no progress")) << message.Text;
    }
    EXPECT_EQ(server.Stop(15s), 0) << server.Log();
}

// A heartbeat meant for another process is not this one's to send.
TEST(ServiceManagerWatchdog, NoHeartbeatsForAnotherProcess) {
    TFakeNotifySocket manager(TFakeNotifySocket::TKind::Abstract);
    TServerProcess server(UnderManager(
        manager, {"WATCHDOG_USEC=400000", "WATCHDOG_PID=" + std::to_string(::getpid())}));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(manager.WaitForLine("READY=1", 60s)) << manager.SeenText() << server.Log();
    ReceiveFor(manager, 1500ms);
    EXPECT_TRUE(WithLine(manager.Seen(), "WATCHDOG=1").empty()) << manager.SeenText();
    EXPECT_EQ(server.Stop(15s), 0) << server.Log();
}

#ifdef VEXA_TEST_HOOKS
// The relay thread stops making passes a few seconds after the services started (a test
// fault of the test builds): the heartbeats stop and the status line names the thread; the
// stop signal still ends the server cleanly.
TEST(ServiceManagerWatchdog, AStuckRelayThreadStopsTheHeartbeats) {
    TFakeNotifySocket manager(TFakeNotifySocket::TKind::Abstract);
    TServerProcess server(
        UnderManager(manager, {"WATCHDOG_USEC=1000000", "VEXA_STUCK_AFTER_MS=1500",
                               "VEXA_TEST_STALL_THREAD=ReciveInStream:4000"}));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(manager.WaitForLine("READY=1", 60s)) << manager.SeenText() << server.Log();
    ASSERT_TRUE(manager.WaitForLine("WATCHDOG=1", 5s)) << manager.SeenText();

    const auto stuck =
        manager.WaitForLine("STATUS=thread ReciveInStream makes no progress; watchdog "
                            "heartbeats withheld",
                            30s);
    ASSERT_TRUE(stuck) << manager.SeenText() << server.Log();
    const std::size_t before = manager.Seen().size();
    // Four heartbeat periods without a heartbeat.
    ReceiveFor(manager, 2s);
    for (std::size_t i = before; i < manager.Seen().size(); ++i) {
        EXPECT_FALSE(HasLine(manager.Seen()[i].Text, "WATCHDOG=1")) << manager.SeenText();
    }
    EXPECT_NE(server.Log().find("thread ReciveInStream makes no progress"), std::string::npos)
        << server.Log();

    EXPECT_EQ(server.Stop(15s), 0) << server.Log();
    ReceiveFor(manager, 200ms);
    EXPECT_EQ(WithLine(manager.Seen(), "STOPPING=1").size(), 1u) << manager.SeenText();
}
#endif

} // namespace
} // namespace vexa
