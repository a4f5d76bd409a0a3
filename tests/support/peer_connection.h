// One loopback TCP connection to the server as a gateway or a client sees it: send, read
// with deadlines, and tell "nothing came" from "the server closed". Every read ends by its
// deadline; nothing here retries forever.
#pragma once

#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"

#include <chrono>
#include <cstdint>
#include <span>

namespace vexa::test_support {

struct TCloseResult {
    // The server ended the connection (orderly close or reset) within the deadline.
    bool Closed = false;
    // Everything that arrived before the end (or the deadline).
    TBytes Bytes;
};

class TPeerConnection {
  public:
    TPeerConnection() = default;
    // Connects to 127.0.0.1:port; Valid() tells whether it worked. A receiveBuffer above 0
    // makes our side a small-window reader (see ConnectLoopback).
    explicit TPeerConnection(int port, int receiveBuffer = 0);
    // Takes over a connected stream socket (a TLS client's plain end, say).
    explicit TPeerConnection(TUniqueFd socket) : Socket(std::move(socket)) {}

    bool Valid() const { return Socket.Valid(); }
    int Fd() const { return Socket.Get(); }
    // Our side's port, which the server sees as the peer's port.
    int LocalPort() const;

    bool Send(std::span<const std::uint8_t> bytes);
    // Up to `want` bytes, fewer when the deadline passes or the server closes.
    TBytes Read(std::size_t want, std::chrono::milliseconds deadline);
    // Everything that arrives during `window` (less when the server closes first).
    TBytes ReadFor(std::chrono::milliseconds window);
    // Reads until the server closes or the deadline passes. A reset counts as closed.
    TCloseResult ReadUntilClosed(std::chrono::milliseconds deadline);
    // Closes at once with linger 0, so the server sees a reset.
    void Reset();
    void Close() { Socket.Reset(); }

  private:
    TUniqueFd Socket;
};

} // namespace vexa::test_support
