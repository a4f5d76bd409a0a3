// TReciveInStream: reads every identified gateway connection, takes the gateway's framing
// off, answers its service packets and hands each data item to the gateway's clients, the
// taps and the plug-in hooks. It must never block under TablesLock and never look a slot up
// by scanning the table per block: events carry their slot.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "server/net/slot_watcher.h"
#include "server/net/worker_thread.h"

namespace vexa {

class TReciveInStream final : public TWorkerThread {
public:
    TReciveInStream();
    ~TReciveInStream() override;

    // Any thread: slot has been identified and is now served here.
    void Hand(int slot, int fd);

    static constexpr std::size_t ReceiveSize = 9900;

protected:
    void Pass() override;

private:
    struct THookData {
        std::int64_t IDD;
        std::vector<std::uint8_t> Data;
    };
    void TakeServedSlots();
    // The slots other threads handed over since the last pass.
    void TakeHandedSlots();
    // With TablesLock held; false when the slot no longer belongs to this thread.
    bool Serve(int slot, int fd, std::vector<THookData>& hookData);
    void Sweep();

    TSlotWatcher Watcher;
    bool Scanned = false;
    bool Changed = false;
    std::array<std::uint8_t, ReceiveSize> Buffer{};
};

} // namespace vexa
