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

// True when a TCP socket of this process listens on port (any address): a port the check
// refused is then held by the server itself (another of its services), not by a stranger.
// Looks only at this process's own descriptors; reads no file's content.
bool PortHeldByThisProcess(int port);

} // namespace vexa
