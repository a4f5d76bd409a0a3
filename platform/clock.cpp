#include "platform/clock.h"

#include <ctime>

namespace vexa {
namespace {

const TSystemClock SystemClock;
std::atomic<const TClock*> CurrentClock{&SystemClock};

} // namespace

TDateTime TSystemClock::Now() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return UnixToDateTime(static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9);
}

TDateTime Now() {
    return CurrentClock.load(std::memory_order_acquire)->Now();
}

void SetClock(const TClock* clock) {
    CurrentClock.store(clock ? clock : &SystemClock, std::memory_order_release);
}

} // namespace vexa
