// The readiness messages as the manager receives them, and what the environment asks for.
#include "platform/service_notify.h"
#include "tests/support/fake_notify_socket.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::TFakeNotifySocket;

// Runs each parameterised test once with a manager socket bound to a file path and once with one
// bound to an abstract name.
class NotifySocketKinds : public ::testing::TestWithParam<TFakeNotifySocket::TKind> {};

TEST_P(NotifySocketKinds, EachMessageArrivesAsOneDatagram) {
    TFakeNotifySocket manager(GetParam());
    // The 2 s passed here is the watchdog period that later messages extend and restore.
    const TServiceNotifier notifier(manager.Name(), 2s);
    ASSERT_TRUE(notifier.Enabled());

    struct TCase {
        bool Sent;
        std::string Expected;
    };
    // The calls run in array order while the array is built. Each message then queues as a
    // datagram and is received below in that same order.
    const TCase cases[] = {
        {notifier.Ready("serving"), "READY=1\nSTATUS=serving"},
        {notifier.Status("two\nlines\r"), "STATUS=two lines "},
        {notifier.Watchdog(), "WATCHDOG=1"},
        {notifier.ExtendWatchdog(20min), "WATCHDOG=1\nWATCHDOG_USEC=1200000000"},
        // Never shorter than the manager's own time.
        {notifier.ExtendWatchdog(1s), "WATCHDOG=1\nWATCHDOG_USEC=2000000"},
        {notifier.RestoreWatchdog(), "WATCHDOG=1\nWATCHDOG_USEC=2000000"},
        {notifier.Stopping("stopping"), "STOPPING=1\nSTATUS=stopping"},
    };
    for (const TCase& c : cases) {
        EXPECT_TRUE(c.Sent);
        // Receive waits up to 2 s and is empty if nothing arrives.
        const auto got = manager.Receive(2s);
        ASSERT_TRUE(got) << c.Expected;
        EXPECT_EQ(got->Text, c.Expected);
    }
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstractName, NotifySocketKinds,
                         ::testing::Values(TFakeNotifySocket::TKind::Path,
                                           TFakeNotifySocket::TKind::Abstract));

// Rejected names: empty, relative, an @ with nothing after it, a bare slash, a 201-character path
// longer than a Unix socket address holds, and a vsock form. A disabled notifier reports a zero
// period even though 1 s was given, and every send returns false.
TEST(ServiceNotifier, NamesThatAreNoSocketLeaveItSilent) {
    const std::string tooLong = "/" + std::string(200, 'x');
    for (const std::string& name : {std::string(), std::string("relative/path"), std::string("@"),
                                    std::string("/"), tooLong, std::string("vsock:2:1")}) {
        const TServiceNotifier notifier(name, 1s);
        EXPECT_FALSE(notifier.Enabled()) << name;
        EXPECT_EQ(notifier.WatchdogPeriod().count(), 0) << name;
        EXPECT_FALSE(notifier.Ready("x")) << name;
    }
}

TEST(ServiceNotifier, NoWatchdogPeriodNoHeartbeat) {
    TFakeNotifySocket manager(TFakeNotifySocket::TKind::Abstract);
    // A zero period turns the heartbeat off while the socket stays usable for other messages.
    const TServiceNotifier notifier(manager.Name(), 0us);
    EXPECT_FALSE(notifier.Watchdog());
    EXPECT_FALSE(notifier.ExtendWatchdog(20min));
    EXPECT_FALSE(notifier.RestoreWatchdog());
    // Waiting 100 ms with nothing received shows that none of the three calls sent anything.
    EXPECT_FALSE(manager.Receive(100ms));
}

TEST(ServiceNotifier, AManagerThatIsGoneIsNoFailureOfTheCaller) {
    std::string name;
    {
        // The manager closes when this scope ends, but the test keeps its name.
        TFakeNotifySocket manager(TFakeNotifySocket::TKind::Path);
        name = manager.Name();
    }
    const TServiceNotifier notifier(name, 1s);
    // The name is still well formed, so the notifier is enabled. The failed send shows only as a
    // false result.
    EXPECT_TRUE(notifier.Enabled());
    EXPECT_FALSE(notifier.Ready("nobody listens"));
}

// Sets the variables for one case and restores the environment afterwards.
class ScopedEnvironment {
  public:
    // A null argument removes that variable, so each case sets all three exactly.
    ScopedEnvironment(const char* socket, const char* usec, const char* pid) {
        Set("NOTIFY_SOCKET", socket);
        Set("WATCHDOG_USEC", usec);
        Set("WATCHDOG_PID", pid);
    }
    // Removes all three variables rather than restoring earlier values.
    ~ScopedEnvironment() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
    }
    // Not copyable, so the variables are removed only once, when the one owner is destroyed.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    static void Set(const char* name, const char* value) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
};

// With NOTIFY_SOCKET unset or empty, the notifier is disabled and the period is 0 whatever
// WATCHDOG_USEC says. The period is taken only from a positive whole number that fits, and only
// when WATCHDOG_PID is unset or equals this process's pid. Otherwise the socket stays enabled with
// period 0.
TEST(ServiceNotifier, TheEnvironmentSaysWhereAndHowOften) {
    const std::string ours = std::to_string(::getpid());
    // The next pid up stands for a WATCHDOG_PID that names some other process.
    const std::string other = std::to_string(::getpid() + 1);
    struct TCase {
        const char* Socket;
        const char* Usec;
        const char* Pid;
        bool Enabled;
        long long PeriodUs;
    };
    const TCase cases[] = {
        {nullptr, "1000000", nullptr, false, 0},
        {"", nullptr, nullptr, false, 0},
        {"@manager", nullptr, nullptr, true, 0},
        {"/run/manager/notify", "30000000", nullptr, true, 30000000},
        {"@manager", "30000000", ours.c_str(), true, 30000000},
        {"@manager", "30000000", other.c_str(), true, 0},
        {"@manager", "0", nullptr, true, 0},
        {"@manager", "-5", nullptr, true, 0},
        {"@manager", "12x", nullptr, true, 0},
        {"@manager", "99999999999999999999999", nullptr, true, 0},
    };
    for (const TCase& c : cases) {
        ScopedEnvironment environment(c.Socket, c.Usec, c.Pid);
        const TServiceNotifier notifier = TServiceNotifier::FromEnvironment();
        // The label shows which of the three variables were unset in a failing case.
        const std::string label = std::string(c.Socket ? c.Socket : "(unset)") + " " +
                                  (c.Usec ? c.Usec : "(unset)") + " " + (c.Pid ? c.Pid : "(unset)");
        EXPECT_EQ(notifier.Enabled(), c.Enabled) << label;
        EXPECT_EQ(notifier.WatchdogPeriod().count(), c.PeriodUs) << label;
    }
}

} // namespace
} // namespace vexa
