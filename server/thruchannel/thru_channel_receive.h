// Reads the through-channel connections and broadcasts every block read to the gateways,
// each in its own framing. Frees a slot whose connection has ended. Only this thread frees
// slots while the channel runs, so the descriptors it waits on stay open meanwhile.
#pragma once

#include "platform/worker_thread.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa {

// One read from a through-channel connection takes at most this many bytes.
inline constexpr std::size_t ThruReadSize = 8093;

class TThruChannelReceive final : public TWorkerThread {
  public:
    TThruChannelReceive();
    ~TThruChannelReceive() override;

  protected:
    void Pass() override;

  private:
    std::array<std::uint8_t, ThruReadSize> Buffer{};
    // Reading stopped until the server's queued output eased.
    std::atomic<bool> HeldBack{false};
};

// Sends data to every served gateway slot (Use set, not Pending) whose type code has a
// framing for it, with TablesLock held by the caller. A gateway without a block (another
// type code, or a number without a decimal reading) is skipped; the others still get it.
// Sends go through each gateway's output queue; their results are ignored.
void BroadcastToGateways(std::span<const std::uint8_t> data);

} // namespace vexa
