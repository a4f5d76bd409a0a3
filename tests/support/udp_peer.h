// A UDP endpoint on a loopback address of the test's choice, as a UDP gateway sees the
// server: datagrams out to a port on 127.0.0.1, datagrams in with a deadline.
#pragma once

#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"

#include <chrono>
#include <optional>
#include <span>

namespace vexa::test_support {

class TUdpPeer {
  public:
    // Bound to sourceAddress (dotted IPv4 on loopback) with a port the kernel chooses.
    explicit TUdpPeer(const char* sourceAddress = "127.0.0.1");
    bool Valid() const { return Socket.Valid(); }
    int Fd() const { return Socket.Get(); }
    std::uint16_t LocalPort() const { return Port; }
    bool SendTo(int port, std::span<const std::uint8_t> bytes);
    // The next datagram, or nothing when none comes within the deadline.
    std::optional<TBytes> Receive(std::chrono::milliseconds deadline);

  private:
    TUniqueFd Socket;
    std::uint16_t Port = 0;
};

} // namespace vexa::test_support
