// The service manager's readiness and watchdog messages: one datagram per message to the
// socket named by NOTIFY_SOCKET ("/path" or "@abstract-name"). Without that variable every
// call does nothing, so the program behaves the same started by hand, from a desktop or
// under a service manager. No library of the manager is needed: the protocol is a few
// "NAME=value" lines in a datagram.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vexa {

class TServiceNotifier {
  public:
    // Disabled: every call does nothing.
    TServiceNotifier() = default;
    // socketName: "/absolute/path" or "@abstract"; anything else (or a name too long for a
    // socket address) leaves it disabled. watchdogPeriod: the manager's watchdog time, zero
    // for none.
    TServiceNotifier(std::string socketName, std::chrono::microseconds watchdogPeriod);
    // NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID of this process's environment. A
    // watchdog meant for another process (WATCHDOG_PID not ours) is not this one's to feed.
    static TServiceNotifier FromEnvironment();

    bool Enabled() const { return !SocketName.empty(); }
    // How often the manager wants to hear WATCHDOG=1 at the latest; zero: it does not.
    std::chrono::microseconds WatchdogPeriod() const { return Period; }

    // Start-up has ended; the status line says how it ended.
    bool Ready(std::string_view status) const;
    bool Status(std::string_view status) const;
    bool Stopping(std::string_view status) const;
    bool Watchdog() const;
    // A heartbeat that also gives the manager a longer watchdog time, for a stretch of work
    // that keeps the heartbeats from coming (RestoreWatchdog ends it). Nothing without a
    // watchdog.
    bool ExtendWatchdog(std::chrono::microseconds longer) const;
    // A heartbeat with the watchdog time the manager started us with.
    bool RestoreWatchdog() const;
    // One datagram of "NAME=value" lines, sent as it stands. False when disabled or when
    // the datagram could not be sent (the manager may be gone; nothing is retried).
    bool Send(std::string_view message) const;

  private:
    std::string SocketName;
    std::chrono::microseconds Period{0};
};

// A status text as one line: line breaks would start new assignments of the message.
std::string StatusLine(std::string_view text);

} // namespace vexa
