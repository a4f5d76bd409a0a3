// Listening TCP sockets of the gateway, client and fixed ports: open and close. A listener
// is non-blocking and close-on-exec; opening never leaves a half-made socket behind, and
// closing never waits for a peer.
#pragma once

#include <string_view>

namespace vexa {

// Asked of listen(); the kernel caps it at net.core.somaxconn.
inline constexpr int ListenBacklog = 42000;

// Opens an AF_INET stream listener on bindAddressText:port (dotted IPv4, normally the
// ListenIP setting; port 0 lets the kernel choose, which only tests do). gatewayOptions
// adds SO_LINGER on=1,time=0, which the accepted gateway sockets inherit. Returns the
// descriptor, or -1 when the address text is not dotted IPv4, the port is outside 0..65535,
// or socket/bind/listen fails (the socket is then closed).
int OpenListener(int port, std::string_view bindAddressText, bool gatewayOptions);
// The same with a backlog of the caller's choice (PortCheck uses 40).
int OpenListenerWithBacklog(int port, std::string_view bindAddressText, int backlog,
                            bool gatewayOptions);

// Closes a listener when its accept thread ends: linger 0, a pause of sleepMs (100 for the
// client listener, 1 for fixed-port listeners; clamped to 0..1000), then close at once.
// fd <= 0 is ignored.
void CloseListener(int fd, int sleepMs);

} // namespace vexa
