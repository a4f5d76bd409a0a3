// Fake client programs for the routing tests: the unframed binding message and type query,
// the framed commands of the client port, and replies read with deadlines. A client never
// waits longer than the deadline it is given.
#pragma once

#include "common/frame_codec.h"
#include "tests/support/peer_connection.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexa::test_support {

using namespace std::chrono_literals;

class TFakeClient : public TPeerConnection {
  public:
    TFakeClient() = default;
    explicit TFakeClient(int port, int receiveBuffer = 0) : TPeerConnection(port, receiveBuffer) {}
    explicit TFakeClient(TUniqueFd socket) : TPeerConnection(std::move(socket)) {}

    // Sends `message` as the first block and returns the one-byte reply, if one came.
    std::optional<std::uint8_t> SendFirst(std::span<const std::uint8_t> message,
                                          std::chrono::milliseconds deadline = 5s);
    // The 40-byte binding message: 0 bound, 1 refused.
    std::optional<std::uint8_t> Bind(std::uint32_t number, std::string_view nameCp1251 = "client",
                                     std::chrono::milliseconds deadline = 5s);
    // Sends a frame and reads the reply frame (invalid when none came in time).
    TDecodedFrame Request(std::span<const std::uint8_t> frame,
                          std::chrono::milliseconds deadline = 5s);
    // Reads until the bytes received so far hold a valid frame or the deadline passes.
    TDecodedFrame ReadFrame(std::chrono::milliseconds deadline = 5s);
};

// The type-code query on a new connection: the two reply bytes as a little-endian value
// (0 when no gateway has that number); nothing when no reply came in time.
std::optional<std::uint16_t> QueryType(int clientPort, std::uint32_t number,
                                       std::chrono::milliseconds deadline = 5s);
// Asks QueryType every 100 ms until the server reports a type for `number` (returned) or
// the deadline passes (0).
std::uint16_t WaitUntilRegistered(int clientPort, std::uint32_t number,
                                  std::chrono::milliseconds deadline = 10s);

// A client bound to gateway `number`. The server registers a gateway after it answers it,
// so a bind right after the identification may still be refused: a refused client is
// dropped and a new one tries again, every 100 ms, until the deadline. Invalid when every
// attempt was refused. receiveBuffer as for TPeerConnection.
TFakeClient BindWhenRegistered(int clientPort, std::uint32_t number,
                               std::string_view nameCp1251 = "client",
                               std::chrono::milliseconds deadline = 10s, int receiveBuffer = 0);

} // namespace vexa::test_support
