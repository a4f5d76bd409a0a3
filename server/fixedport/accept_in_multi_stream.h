// TAcceptInMultiStream: Ethernet devices that never register reach the server on a server
// port of their own. For every fixed-port row without a slot it opens a listener in a free
// gateway slot, waits on all of these listeners in one epoll set, and turns the slot of a
// device that connects into a connected gateway slot that the gateway relay serves. When
// the device leaves, the relay puts the listener back and hands the slot here again.
#pragma once

#include "platform/datetime.h"
#include "server/net/accept_stream.h"
#include "server/net/slot_thread.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa {

class TAcceptInMultiStream final : public TSlotThread {
  public:
    // listenAddress: where the listeners bind (the ListenIP setting); relay: takes a slot
    // whose device has just connected.
    TAcceptInMultiStream(std::string listenAddress, THandOver relay);
    // Ends the thread, then frees every fixed-port slot: listeners and devices are closed.
    ~TAcceptInMultiStream() override;

    // How long the slot of a connected device lives without renewal: 24 months for type 91,
    // ClientTimeOut seconds for type 92.
    static TDateTime DeadlineOf(int ver, TDateTime now);

  protected:
    bool Holds(int slot, int fd) const override;
    int DescriptorOf(int slot) const override;
    bool Serve(int slot, int fd) override;
    void Failed(int slot) override;
    void Unwatchable(int slot) override;
    bool Expire(int slot, TDateTime now) override;
    void BeforeWaiting() override;
    void AfterServing() override;

  private:
    // Opens the listeners of fixed-port rows without a slot: of every row 0..Count, or only
    // of the rows whose listener could not be opened last time (kept in Unopened).
    void OpenMissingListeners(const std::vector<int>* onlyRows);
    void FreeFixedSlots();

    std::string ListenAddress;
    THandOver Relay;
    bool Scanned = false;
    std::uint32_t SeenEpoch = 0;
    std::chrono::steady_clock::time_point NextFullScan{};
    std::chrono::steady_clock::time_point NextRetry{};
    std::vector<int> Unopened; // rows whose port could not be had
    bool RestAfterAccept = false;
};

} // namespace vexa
