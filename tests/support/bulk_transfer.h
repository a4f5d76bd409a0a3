// Bulk transfers through the server, many connections on one thread: senders write whenever
// their socket has room and keep going while the server holds them back, readers take a
// little, stop on purpose, then read everything. A slow reader is what makes the server
// queue and hold its sender back, and a run of hundreds of pairs needs no thread per socket.
// Every run ends by its deadline; nothing here waits in a blocking call.
#pragma once

#include "tests/support/packet_builders.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace vexa::test_support {

// One direction of one connection pair. The descriptors stay owned by the caller; the run
// makes them non-blocking.
struct TBulkFlow {
    int SenderFd = -1; // -1: nothing to send (ToSend must then be empty)
    TBytes ToSend;     // already in the sender's framing
    // The sender's SO_SNDBUF, set by the run (0 leaves the kernel's choice). Small by default:
    // on loopback the kernel grows a sender's buffer to megabytes, which would hide for a
    // long time whether the server still reads the sender or holds it back.
    int SendBuffer = 64 * 1024;
    // Shut the sender's writing side down (the peer reads the end of the stream) once its last
    // byte was taken: a gateway that leaves right after its data.
    bool EndAfterSending = false;

    int ReaderFd = -1; // -1: nothing is read
    // The reader is through once it holds at least ReadAtLeast bytes and, when Complete is
    // set, Complete says the bytes are the whole stream (asked only once ReadAtLeast came).
    // It also stops at the end of its stream.
    std::size_t ReadAtLeast = 0;
    std::function<bool(std::span<const std::uint8_t>)> Complete;

    // Results.
    std::size_t Sent = 0;
    bool SendFailed = false;
    // The longest time the sender's socket took nothing while it had bytes left: how long
    // the server held it back (or was too slow to read it).
    std::chrono::milliseconds LongestSendWait{0};
    // From the start of the run until the sender's last byte was taken (once it was).
    std::chrono::milliseconds SendTime{0};
    TBytes Received;
    bool ReaderComplete = false;
    bool ReaderEnded = false; // the reader saw the end of its stream or a reset
};

struct TBulkTiming {
    // Each reader takes this many bytes, then stops for Pause, then reads on. With 0 every
    // reader stops from the start of the run.
    std::size_t ReadBeforePause = 0;
    std::chrono::milliseconds Pause{0};
    // Once every flow is through, readers go on reading this long, so that bytes beyond the
    // whole stream end up in Received too.
    std::chrono::milliseconds Linger{0};
    std::chrono::milliseconds Deadline{60000};
    // Called once, on the run's thread, as soon as every sender with bytes left has had its
    // socket take nothing for HeldBackAfter: the server holds them all back. The call may
    // send on the flows' descriptors (they are non-blocking by then).
    std::function<void()> OnSendersHeldBack;
    std::chrono::milliseconds HeldBackAfter{500};
};

// Drives every flow until each sender has sent everything and each reader is complete (or
// ended), or the deadline passes. True when every sender sent everything and every reader is
// complete.
bool RunBulkFlows(std::vector<TBulkFlow>& flows, const TBulkTiming& timing);

} // namespace vexa::test_support
