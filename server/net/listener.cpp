// Listener open and close. The close is done here and at once, not on the closer thread:
// a listener has no peer to drain, and the port must be free again when a service stop
// returns, or the next start could not bind it.
#include "server/net/listener.h"

#include "platform/socket.h"

#include <algorithm>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vexa {

int OpenListenerWithBacklog(int port, std::string_view bindAddressText, int backlog,
                            bool gatewayOptions) {
    sockaddr_in address{};
    if (port < 0 || port > 65535 ||
        !ParseAddress(bindAddressText, static_cast<std::uint16_t>(port), address)) {
        return -1;
    }
    // Close-on-exec: companion programs started by the server must not inherit (and so keep
    // open) the server's ports.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Without SO_REUSEADDR Linux refuses to bind a port while connections of an earlier
    // listener on it sit in TIME_WAIT, so a service restart would fail for a minute. It does
    // not let two listeners share a port (bind still fails while another socket listens on
    // it), so the only change from the old behaviour is that rebinding during TIME_WAIT works.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    if (gatewayOptions) {
        // Accepted sockets inherit SO_LINGER from the listener (O_NONBLOCK they do not: the
        // accept threads ask for it in AcceptConnection).
        SetLingerZero(fd);
    }
    return fd;
}

int OpenListener(int port, std::string_view bindAddressText, bool gatewayOptions) {
    return OpenListenerWithBacklog(port, bindAddressText, ListenBacklog, gatewayOptions);
}

void CloseListener(int fd, int sleepMs) {
    if (!IsSocket(fd)) {
        return;
    }
    // Connections still waiting in the backlog are reset rather than left to time out.
    SetLingerZero(fd);
    const int pause = std::clamp(sleepMs, 0, 1000);
    if (pause > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    ::close(fd);
}

} // namespace vexa
