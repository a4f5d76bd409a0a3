// Connections of the bench's peers to a server on 127.0.0.1: from a source address of their
// own, and the client's bind to a gateway number as the relay answers it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace vexa::bench {

// A blocking connection to 127.0.0.1:port from 127.0.0.sourceHost (many sources spread the
// local ports); receiveBuffer above 0 is set before the connect, so that the window the peer
// offers stays that small. -1 on failure.
int ConnectFrom(int port, std::uint32_t sourceHost, int receiveBuffer = 0);

// One client tries to bind to the number on the client port: true when the server answered
// "bound" within a second. The connection is closed again.
bool BindOnce(int clientPort, std::uint32_t number);

// "--name value" pairs of integer options into the named variables; false at a name that is
// not one of them. Values that are not numbers read as 0.
bool ReadIntegerOptions(int argc, char** argv,
                        std::initializer_list<std::pair<std::string_view, int*>> options);

} // namespace vexa::bench
