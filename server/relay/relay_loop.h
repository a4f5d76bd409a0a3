// The relay: one thread that serves both sides of every pair, the gateways and their
// clients. A round trip through the server wakes this one thread once per direction, and
// the two directions never wait for each other's hold of TablesLock. The gateway side serves
// while the gateway service runs, the client side while the client relay runs; a side that
// is off holds no slot, so the loop leaves its slots alone.
#pragma once

#include "server/net/slot_thread.h"
#include "server/relay/client_side_relay.h"
#include "server/relay/gateway_side_relay.h"
#include "server/tables/tables.h"

#include <atomic>

namespace vexa {

class TRelayLoop final : public TSlotThread {
  public:
    TRelayLoop();
    ~TRelayLoop() override;

    // Any thread: a gateway slot or a client slot to serve from now on.
    void HandGateway(int slot, int fd) { Hand(slot, fd); }
    void HandClient(int slot, int fd) { Hand(ClientBase + slot, fd); }
    // Any thread: switches a side on (its slots that exist already are taken up on the next
    // pass) or off (its slots are left alone from the next event on; the caller frees them
    // under TablesLock).
    void ServeGateways(bool on);
    void ServeClients(bool on);
    bool ServingGateways() const { return GatewaysOn.load(); }
    bool ServingClients() const { return ClientsOn.load(); }

  protected:
    bool Holds(int slot, int fd) const override;
    int DescriptorOf(int slot) const override;
    bool Serve(int slot, int fd) override;
    void Failed(int slot) override;
    void Unwatchable(int slot) override;
    bool Expire(int slot, TDateTime now) override;
    TDateTime NextCheck(int slot) const override;
    bool DeadlineRulesChanged() override;
    void AfterServing() override;
    void BeforeWaiting() override;

  private:
    static constexpr int ClientBase = InSlotTotal;
    TRelaySide& SideOf(int slot, int& index);
    const TRelaySide& SideOf(int slot, int& index) const;
    bool On(int slot) const { return slot < ClientBase ? GatewaysOn.load() : ClientsOn.load(); }
    void TakeChanges();

    TGatewaySideRelay Gateways;
    TClientSideRelay Clients;
    std::atomic<bool> GatewaysOn{false};
    std::atomic<bool> ClientsOn{false};
    bool ResumersInstalled = false;
};

} // namespace vexa
