// TAcceptRegistrationIn, the registration listener: reads the first block of every pending
// gateway slot, hands service frames to the command handlers and identification messages
// to identification, answers the gateway, closes older connections of the same gateway and
// passes the slot to the gateway-side relay. Nothing blocks under TablesLock.
#pragma once

#include "server/net/accept_stream.h"
#include "server/net/slot_watcher.h"
#include "server/net/worker_thread.h"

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

class TAcceptRegistrationIn final : public TWorkerThread {
  public:
    // served: where identified slots go (the gateway-side relay).
    TAcceptRegistrationIn(THandOver served, TServiceCommands commands);
    ~TAcceptRegistrationIn() override;

    // Any thread: a newly accepted, pending slot.
    void Hand(int slot, int fd);

    static constexpr std::size_t ReceiveSize = 8093;

  protected:
    void Pass() override;

  private:
    struct TPayload {
        std::int64_t IDD;
        std::vector<std::uint8_t> Data;
    };
    struct TServed {
        int Slot;
        int Fd;
    };
    void TakePendingSlots();
    // The slots other threads handed over since the last pass.
    void TakeHandedSlots();
    // TablesLock held. False when the slot is no longer waiting here.
    bool Serve(int slot, int fd, std::vector<TPayload>& payloads, std::vector<TServed>& served);
    void Sweep();

    THandOver Served;
    TServiceCommands Commands;
    TSlotWatcher Watcher;
    bool Scanned = false;
    bool Changed = false;
    std::array<std::uint8_t, ReceiveSize> Buffer{};
};

} // namespace vexa
