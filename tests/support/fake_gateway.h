// Fake gateways for the routing tests: a connection that identifies itself as a given kind
// and speaks its framing, and an echo gateway that answers every '&' packet of its client
// with a '$' packet carrying the same data. The echo thread stops by its flag, when the
// server closes, or after a fixed lifetime; it never outlives its object.
#pragma once

#include "tests/support/peer_connection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vexa::test_support {

class TFakeGateway : public TPeerConnection {
  public:
    TFakeGateway() = default;
    // Connects and sends `identification` as the first block (nothing sent when empty).
    // receiveBuffer as for TPeerConnection.
    TFakeGateway(int port, std::span<const std::uint8_t> identification, int receiveBuffer = 0);

    // Sends data framed as a gateway of `type` with number `idd` frames it.
    bool SendData(int type, std::uint32_t idd, std::span<const std::uint8_t> data,
                  std::uint8_t channel = 1);
};

// A type 11 to 20 gateway that returns what its client sends: each '&' packet with a right
// checksum comes back as a '$' packet on channel 1 with the same data.
class TEchoGateway {
  public:
    TEchoGateway(int port, std::span<const std::uint8_t> identification, int type,
                 std::uint32_t idd);
    ~TEchoGateway();
    TEchoGateway(const TEchoGateway&) = delete;
    TEchoGateway& operator=(const TEchoGateway&) = delete;

    bool Valid() const { return Gateway.Valid(); }
    // Starts echoing; call after the gateway is known to be registered, so that its first
    // block stays alone.
    void Start();
    // Packets echoed so far.
    int Echoed() const { return EchoCount.load(); }
    // True while the server has not closed the connection.
    bool Connected() const { return !ServerClosed.load(); }
    void Stop();

  private:
    void Run();

    TFakeGateway Gateway;
    int Type;
    std::uint32_t Idd;
    std::atomic<bool> StopFlag{false};
    std::atomic<bool> ServerClosed{false};
    std::atomic<int> EchoCount{0};
    std::thread Worker;
};

} // namespace vexa::test_support
