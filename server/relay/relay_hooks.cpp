/*
 * One atomic pointer holds the hooks: the release store pairs with the acquire load, so readers
 * see the hooks set up before installation.
 */
#include "server/relay/relay_hooks.h"

#include <atomic>

namespace vexa {
namespace {

std::atomic<TRelayHooks*> Hooks{nullptr};

} // namespace

TRelayHooks* RelayHooks() {
    return Hooks.load(std::memory_order_acquire);
}

TRelayHooks* WantingRelayHooks() {
    TRelayHooks* hooks = RelayHooks();
    return hooks && hooks->WantsGatewayData() ? hooks : nullptr;
}

void SetRelayHooks(TRelayHooks* hooks) {
    Hooks.store(hooks, std::memory_order_release);
}

} // namespace vexa
