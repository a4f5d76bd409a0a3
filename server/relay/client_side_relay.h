// TClientSideRelay: serves every client connection: binding by the first message, the
// table queries, and the relay of client data into the bound gateway's framing. Sends to
// gateways go under SendLock; nothing here blocks under TablesLock.
#pragma once

#include "server/relay/relay_side.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vexa {

struct TDecodedFrame;
struct TBindingRequest;

// The client side of the relay loop.
class TClientSideRelay final : public TRelaySide {
  public:
    static constexpr std::size_t ReceiveSize = 8093;

    bool Holds(int slot, int fd) const override;
    int DescriptorOf(int slot) const override;
    bool Serve(int slot, int fd) override;
    void Failed(int slot) override;
    bool Expire(int slot, TDateTime now) override;
    TDateTime NextCheck(int slot) const override;
    bool DeadlineRulesChanged() override;

  private:
    bool ServeFrame(int slot, const TDecodedFrame& frame);
    void Bind(int slot, const TBindingRequest& request, const TDecodedFrame* framed);
    void TypeQuery(int slot, const TBindingRequest& request);
    // The gateway's descriptor when it now holds too much (the client is then held back), or
    // -1.
    int Relay(int slot, std::span<const std::uint8_t> block);

    std::array<std::uint8_t, ReceiveSize> Buffer{};
    int SeenClientTimeOut = -1;
};

} // namespace vexa
