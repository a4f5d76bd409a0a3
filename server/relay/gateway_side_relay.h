// TGatewaySideRelay: reads every identified gateway connection, takes the gateway's framing
// off, answers its service packets and hands each data item to the gateway's clients, the
// taps and the plug-in hooks. It must never block under TablesLock and never look a slot up
// by scanning the table per block: events carry their slot.
#pragma once

#include "server/relay/relay_hooks.h"
#include "server/relay/relay_side.h"

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace vexa {

// Data items on their way to the plug-in hooks, copied out of the tables to be passed on
// once the lock is released. The items' bytes are kept joined, so a block of thousands of
// one-byte items costs no allocation per item; the hooks still get each item as a call.
class TGatewayHookData {
  public:
    void Add(std::int64_t idd, std::span<const std::uint8_t> data);
    // Passes every item to hooks (when there are any), in order, and forgets them.
    void Run(TRelayHooks* hooks);
    bool Empty() const { return Entries.empty(); }
    std::size_t Count() const { return Entries.size(); }

  private:
    struct TEntry {
        std::int64_t IDD;
        std::size_t Offset;
        std::size_t Size;
    };
    std::vector<std::uint8_t> Bytes;
    std::vector<TEntry> Entries;
};

// What follows the reading of a block from gateway slot `slot` (TCP or UDP), with
// TablesLock held: traffic, deadline, the gateway's framing taken off, its service packets
// answered, each data item passed to the clients, the taps and the through channel. Items
// for the plug-in hooks are added to hookData (only when hooks are installed), to be run
// with RunGatewayHooks once the lock is released. carry (TCP only; nullptr for datagrams,
// which are whole) holds the start of a frame that the previous block of this connection
// ended in: it is split in front of this block, and replaced by what this block leaves
// unfinished; endOfStream (the connection ended, block empty) passes what carry holds as the
// end of a block would. Returns a client descriptor that now holds too much (the gateway is then
// held back until it took most of it), or -1.
int RelayGatewayBlock(int slot, std::span<const std::uint8_t> block, TGatewayHookData& hookData,
                      std::vector<std::uint8_t>* carry = nullptr, bool endOfStream = false);
void RunGatewayHooks(TGatewayHookData& hookData);

// The gateway side of the relay loop.
class TGatewaySideRelay final : public TRelaySide {
  public:
    static constexpr std::size_t ReceiveSize = 9900;

    bool Holds(int slot, int fd) const override;
    int DescriptorOf(int slot) const override;
    bool Serve(int slot, int fd) override;
    void Failed(int slot) override;
    bool Expire(int slot, TDateTime now) override;
    TDateTime NextCheck(int slot) const override;
    void AfterServing() override;

  private:
    // The unfinished frame a connection's last block ended in, per slot, with the descriptor
    // it came from (only while one waits).
    struct TCarry {
        int Fd = 0;
        std::vector<std::uint8_t> Bytes;
    };
    std::vector<std::uint8_t>* CarryOf(int slot, int fd);
    void KeepCarry(int slot, int fd, std::vector<std::uint8_t>* carry);
    void DropCarry(int slot) {
        if (!Carries.empty()) {
            Carries.erase(slot);
        }
    }

    std::unordered_map<int, TCarry> Carries;
    std::vector<std::uint8_t> Scratch;
    TGatewayHookData HookData;
    std::array<std::uint8_t, ReceiveSize> Buffer{};
};

} // namespace vexa
