// When the process runs low on descriptors, and by how many it is over: the rule that lets
// the gateway accept thread close silent pending connections so that real gateways, clients
// and files still get descriptors during a storm of connections that never identify. It
// decides numbers only; it never closes anything itself.
#pragma once

#include <chrono>
#include <functional>

namespace vexa {

// The rule, for an open-file limit L (the soft limit after start-up raised it):
//   Reserve   R = L / 16, at least 32 and at most 1024 descriptors;
//   Threshold T = L - R.
// Descriptors are low once T or more are open. While low, every connection accepted on the
// gateway port closes as many of the oldest silent pending ones as are open beyond T, so that
// R stay free for what is not a pending connection (clients, identified gateways, files).
// Low ends when fewer than L - 2R are open.
//
// While descriptors are plentiful this costs one comparison per accepted connection: the
// kernel hands out the lowest free number, so an accepted descriptor numbered T or more
// means that every number below it is taken. While low, the open descriptors are counted
// (a listing of /proc/self/fd, about 15 ms at 20000) at most once every RecountPeriod, and
// followed in between by the accepts and closes of the accept thread itself; what others
// open meanwhile is found by the next count, or at once by an accept that fails.
class TDescriptorReserve {
  public:
    using TClock = std::chrono::steady_clock;
    // Open descriptors of the process now, or -1 when they cannot be counted (no descriptor
    // left to list them with: taken as the limit).
    using TCounter = std::function<int()>;

    static constexpr int MinReserve = 32;
    static constexpr int MaxReserve = 1024;
    static constexpr std::chrono::milliseconds RecountPeriod{1000};

    explicit TDescriptorReserve(int limit, TCounter counter = CountOpenDescriptors);

    // The process's open-file soft limit (clamped to what an int holds).
    static int CurrentLimit();
    static int CountOpenDescriptors();

    int Limit() const { return OpenLimit; }
    int Reserve() const { return Kept; }
    int Threshold() const { return OpenLimit - Kept; }
    bool Low() const { return IsLow; }

    // After accept returned fd (already open): how many silent pending connections to close.
    int ExcessAfterAccept(int fd, TClock::time_point now);
    // After accept failed with EMFILE or ENFILE: the same, at least one.
    int ExcessAtLimit(TClock::time_point now);
    // The accept thread closed this many.
    void Closed(int count);

  private:
    void Recount(TClock::time_point now);
    int Excess() const;

    int OpenLimit;
    int Kept;
    TCounter Counter;
    bool IsLow = false;
    int Estimate = 0; // open descriptors while low
    TClock::time_point NextRecount{};
};

} // namespace vexa
