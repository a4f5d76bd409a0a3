// The datagram is sent from a socket made for it: messages are rare (start, stop, a
// heartbeat every few seconds), and no descriptor is held between them that a restart by
// exec or a child process could inherit.
#include "platform/service_notify.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexa {
namespace {

// A decimal number from the environment, or nothing.
bool ReadNumber(const char* name, unsigned long long& value) {
    const char* text = std::getenv(name);
    // The first character must be a digit, because strtoull would otherwise accept leading spaces,
    // a sign ("-1" wraps to a huge value) or no number at all.
    if (!text || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    // Rejects overflow (errno ERANGE) and trailing text: "30s" stops at 's' and fails.
    return errno == 0 && end != text && *end == '\0';
}

} // namespace

TServiceNotifier::TServiceNotifier(std::string socketName, std::chrono::microseconds watchdogPeriod)
    : Period(watchdogPeriod.count() > 0 ? watchdogPeriod : std::chrono::microseconds(0)) {
    // Usable means '/' or '@' followed by at least one byte, short enough to leave sun_path room
    // for a path's terminating zero, and no zero byte inside.
    const bool usable = socketName.size() >= 2 &&
                        (socketName.front() == '/' || socketName.front() == '@') &&
                        socketName.size() < sizeof(sockaddr_un::sun_path) &&
                        socketName.find('\0') == std::string::npos;
    if (usable) {
        SocketName = std::move(socketName);
    } else {
        // Without a socket no heartbeat could be sent, so the watchdog period is dropped too.
        Period = std::chrono::microseconds(0);
    }
}

TServiceNotifier TServiceNotifier::FromEnvironment() {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (!socketName || !*socketName) {
        return {};
    }
    std::chrono::microseconds period{0};
    unsigned long long usec = 0;
    // Values of 2^62 microseconds and above are ignored, keeping the count well inside the signed
    // long long that the duration holds.
    if (ReadNumber("WATCHDOG_USEC", usec) && usec > 0 && usec < (1ULL << 62)) {
        unsigned long long pid = 0;
        // A missing or unreadable WATCHDOG_PID counts as meant for us.
        const bool forUs =
            !ReadNumber("WATCHDOG_PID", pid) || pid == static_cast<unsigned long long>(::getpid());
        if (forUs) {
            period = std::chrono::microseconds(static_cast<long long>(usec));
        }
    }
    return TServiceNotifier(socketName, period);
}

bool TServiceNotifier::Send(std::string_view message) const {
    if (!Enabled() || message.empty()) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // This always fits, since the constructor kept the name shorter than sun_path, and the zeroed
    // address supplies a path's terminator.
    std::memcpy(address.sun_path, SocketName.data(), SocketName.size());
    if (SocketName.front() == '@') {
        // An abstract name: a leading zero byte, and the length says where it ends.
        address.sun_path[0] = '\0';
    }
    // A path address counts its terminating zero; an abstract one does not, so "@x" gives offsetof
    // plus 2 (the zero byte and 'x').
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + SocketName.size() +
                                               (SocketName.front() == '/' ? 1 : 0));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ssize_t sent;
    do {
        // MSG_NOSIGNAL keeps a vanished manager from raising SIGPIPE; a send interrupted by a
        // signal is retried.
        sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    ::close(fd);
    return sent == static_cast<ssize_t>(message.size());
}

bool TServiceNotifier::Ready(std::string_view status) const {
    return Send("READY=1\nSTATUS=" + StatusLine(status));
}

bool TServiceNotifier::Status(std::string_view status) const {
    return Send("STATUS=" + StatusLine(status));
}

bool TServiceNotifier::Stopping(std::string_view status) const {
    return Send("STOPPING=1\nSTATUS=" + StatusLine(status));
}

bool TServiceNotifier::Watchdog() const {
    return Period.count() > 0 && Send("WATCHDOG=1");
}

bool TServiceNotifier::ExtendWatchdog(std::chrono::microseconds longer) const {
    // This never asks for less than the starting period: a 1 s request with a 30 s period sends
    // 30000000.
    return Period.count() > 0 &&
           Send("WATCHDOG=1\nWATCHDOG_USEC=" + std::to_string(std::max(longer, Period).count()));
}

bool TServiceNotifier::RestoreWatchdog() const {
    return Period.count() > 0 &&
           Send("WATCHDOG=1\nWATCHDOG_USEC=" + std::to_string(Period.count()));
}

std::string StatusLine(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}

} // namespace vexa
