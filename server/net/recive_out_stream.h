// TReciveOutStream: serves every client connection: binding by the first message, the
// table queries, and the relay of client data into the bound gateway's framing. Sends to
// gateways go under SendLock; nothing here blocks under TablesLock.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "server/net/slot_watcher.h"
#include "server/net/worker_thread.h"

namespace vexa {

struct TDecodedFrame;
struct TBindingRequest;

class TReciveOutStream final : public TWorkerThread {
public:
    TReciveOutStream();
    ~TReciveOutStream() override;

    // Any thread: a client slot to serve.
    void Hand(int slot, int fd);

    static constexpr std::size_t ReceiveSize = 8093;

protected:
    void Pass() override;

private:
    void TakeClientSlots();
    // The slots other threads handed over since the last pass.
    void TakeHandedSlots();
    // With TablesLock held; false when the slot is no longer served here.
    bool Serve(int slot, int fd);
    bool ServeFrame(int slot, const TDecodedFrame& frame);
    void Bind(int slot, const TBindingRequest& request, const TDecodedFrame* framed);
    void TypeQuery(int slot, const TBindingRequest& request);
    void Relay(int slot, std::span<const std::uint8_t> block);
    void Sweep();

    TSlotWatcher Watcher;
    bool Scanned = false;
    bool Changed = false;
    std::array<std::uint8_t, ReceiveSize> Buffer{};
};

} // namespace vexa
