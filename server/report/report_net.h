// The reporter's own socket steps: name resolution and connecting, each bounded in time and
// ended early by a stop request, and the wait for the answer to a report. Nothing here
// holds a lock while it waits.
#pragma once

#include "server/report/report_message.h"

#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <stop_token>
#include <string>

namespace vexa {

// The IPv4 address of a host: a dotted address as it is, otherwise the last address that
// name resolution returns. Nothing when resolution fails, takes longer than `limit` or the
// token is asked to stop (a resolution still running then finishes on its own thread and is
// forgotten).
std::optional<in_addr> ResolveHost(const std::string& host, std::chrono::milliseconds limit,
                                   std::stop_token stop);

// A TCP connection to address:port within timeoutMs, in non-blocking mode; -1 when refused,
// timed out, failed or woken by wakeFd (a never-connected socket is closed at once).
int ConnectWithTimeout(in_addr address, int port, int timeoutMs, int wakeFd);

enum class TAnswerResult {
    Accepted,
    TimedOut, // no accepted frame in time (or woken to stop)
    Closed,   // the peer closed or the connection failed
};

// Waits up to timeoutMs for the answer to a report on a non-blocking socket: poll() on the
// socket and wakeFd, reads of up to 1024 bytes, every byte through a fresh receiver.
TAnswerResult AwaitReportAnswer(int fd, const TAddressBytes& sentDestination,
                                const TAddressBytes& sentSource, int timeoutMs, int wakeFd);

// Reads and discards what the central server sent since the last message (answers that
// came too late must not count for the next report). False when the connection is gone.
bool DrainStaleInput(int fd);

} // namespace vexa
