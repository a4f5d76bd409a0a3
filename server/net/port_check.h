// Whether a TCP port can be listened on, asked before a port setting is accepted. The check
// holds the port only for the instant of the test and never accepts a connection.
#pragma once

#include <string_view>

namespace vexa {

// True when a stream socket can be bound on bindAddressText:port and listen (backlog 40).
// Ports outside 1..65535 are refused: 0 would "succeed" on a port the kernel picks.
bool PortCheck(int port, std::string_view bindAddressText);
// The same on the ListenIP of the current settings.
bool PortCheck(int port);

} // namespace vexa
