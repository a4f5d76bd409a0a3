#include "platform/clock.h"

#include <ctime>

namespace vexa {
namespace {

const TSystemClock SystemClock;
std::atomic<const TClock*> InstalledClock{&SystemClock};

} // namespace

TDateTime TSystemClock::Now() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The relay asks for the time with every block, and the conversion to local time takes
    // a lock inside the C library that every thread shares: it is made once a second per
    // thread, and the fraction of the second added to it.
    thread_local std::time_t cachedSecond = -1;
    thread_local TDateTime cachedStart = 0;
    if (ts.tv_sec != cachedSecond) {
        cachedStart = UnixToDateTime(static_cast<double>(ts.tv_sec));
        cachedSecond = ts.tv_sec;
    }
    return cachedStart + ts.tv_nsec / 1e9 / SecondsPerDay;
}

double TSystemClock::SteadySeconds() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

const TClock& CurrentClock() {
    return *InstalledClock.load(std::memory_order_acquire);
}

TDateTime Now() {
    return InstalledClock.load(std::memory_order_acquire)->Now();
}

void SetClock(const TClock* clock) {
    InstalledClock.store(clock ? clock : &SystemClock, std::memory_order_release);
}

} // namespace vexa
