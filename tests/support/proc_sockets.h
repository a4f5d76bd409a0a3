// What the kernel says about the server's sockets, read from /proc without touching the
// server: whether a port is listening, and which descriptor of the server process holds
// a given loopback connection (some packets carry the server's socket handles).
// Read-only; nothing here opens a connection.
#pragma once

#include <cstdint>

namespace vexa::test_support {

// True when some socket of this host listens on TCP port `port` (IPv4).
bool IsListening(int port);

// The descriptor in process `pid` of the TCP connection whose local port is `serverPort`
// and whose peer port is `peerPort`; -1 when none is found.
int ServerSocketOf(int pid, int serverPort, int peerPort);

} // namespace vexa::test_support
