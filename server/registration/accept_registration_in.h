// TAcceptRegistrationIn, the registration listener: reads the first block of every pending
// gateway slot, hands service frames to the command handlers and identification messages
// to identification, answers the gateway, closes older connections of the same gateway and
// passes the slot to the gateway-side relay. Nothing blocks under TablesLock.
#pragma once

#include "server/net/accept_stream.h"
#include "server/net/slot_thread.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vexa {

struct TDecodedFrame;

// A service command that arrived as the first block of a gateway-port connection. Called
// with TablesLock held; returns false when the command is not one it handles (the slot is
// then freed as an unknown command).
using TServiceCommands = std::function<bool(int slot, const TDecodedFrame& frame)>;

class TAcceptRegistrationIn final : public TSlotThread {
  public:
    // served: where identified slots go (the gateway-side relay).
    TAcceptRegistrationIn(THandOver served, TServiceCommands commands);
    ~TAcceptRegistrationIn() override;

    static constexpr std::size_t ReceiveSize = 8093;

  protected:
    bool Holds(int slot, int fd) const override;
    int DescriptorOf(int slot) const override;
    bool Serve(int slot, int fd) override;
    void Failed(int slot) override;
    bool Expire(int slot, TDateTime now) override;
    void AfterServing() override;

  private:
    struct TPayload {
        std::int64_t IDD;
        std::vector<std::uint8_t> Data;
    };
    struct TServed {
        int Slot;
        int Fd;
    };

    THandOver Served;
    TServiceCommands Commands;
    std::vector<TPayload> Payloads;
    std::vector<TServed> ServedSlots;
    std::array<std::uint8_t, ReceiveSize> Buffer{};
};

} // namespace vexa
