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

// What a service command leaves to the registration listener besides its table work.
struct TCommandEffects {
    // Set by the command: work that must not run under TablesLock (sends, hand-overs to
    // other threads, operator messages). The listener runs it in this order once the lock
    // is released, in the same pass.
    std::vector<std::function<void()>> Later;
    // Set by the listener: gives it a pending slot to watch again (a connection that a
    // command handed on and got back).
    THandOver WatchAgain;
};

// A service command that arrived as the first block of a gateway-port connection: the slot,
// the descriptor it holds, and the decoded frame. Called with TablesLock held; nothing in it
// may block. Returns false when the command is not one it handles and it changed nothing
// (the slot is then freed as an unknown command).
using TServiceCommands =
    std::function<bool(int slot, int fd, const TDecodedFrame& frame, TCommandEffects& effects)>;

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
    void Unwatchable(int slot) override;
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
    std::vector<std::function<void()>> CommandWork;
    std::array<std::uint8_t, ReceiveSize> Buffer{};
};

} // namespace vexa
