// TReciveInStream: reads every identified gateway connection, takes the gateway's framing
// off, answers its service packets and hands each data item to the gateway's clients, the
// taps and the plug-in hooks. It must never block under TablesLock and never look a slot up
// by scanning the table per block: events carry their slot.
#pragma once

#include "server/net/slot_thread.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vexa {

class TReciveInStream final : public TSlotThread {
  public:
    TReciveInStream();
    ~TReciveInStream() override;

    static constexpr std::size_t ReceiveSize = 9900;

  protected:
    bool Holds(int slot, int fd) const override;
    int DescriptorOf(int slot) const override;
    bool Serve(int slot, int fd) override;
    void Failed(int slot) override;
    bool Expire(int slot, TDateTime now) override;
    void AfterServing() override;

  private:
    struct THookData {
        std::int64_t IDD;
        std::vector<std::uint8_t> Data;
    };
    std::vector<THookData> HookData;
    std::array<std::uint8_t, ReceiveSize> Buffer{};
};

} // namespace vexa
