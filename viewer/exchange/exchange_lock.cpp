/*
 * Defines the lock and change flags; both flags start cleared.
 */
#include "viewer/exchange/exchange_lock.h"

namespace vexa {

std::mutex ExchangeLock;
std::atomic<bool> TreeChanged{false};
std::atomic<bool> GridChanged{false};

} // namespace vexa
