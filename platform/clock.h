// The one source of "now" for the whole program. Unit tests install a clock of their own;
// everything else must ask Now() instead of reading the system time itself.
#pragma once

#include "platform/datetime.h"

#include <atomic>

namespace vexa {

class TClock {
  public:
    virtual ~TClock() = default;
    virtual TDateTime Now() const = 0;
    // Seconds on a clock that only runs: setting the time, a correction by time
    // synchronisation and daylight saving move Now() but never this. Deadlines measured in
    // Now() follow the difference (the tables do).
    virtual double SteadySeconds() const = 0;
};

// Local time of the system clock; its steady seconds are those of std::chrono::steady_clock.
class TSystemClock final : public TClock {
  public:
    TDateTime Now() const override;
    double SteadySeconds() const override;
};

// A clock that stands still until a test moves it.
class TFixedClock final : public TClock {
  public:
    explicit TFixedClock(TDateTime t = 0) : Time(t) {}
    TDateTime Now() const override { return Time.load(); }
    // Moving this clock is time passing, never a step.
    double SteadySeconds() const override { return Time.load() * SecondsPerDay; }
    void Set(TDateTime t) { Time.store(t); }
    void AdvanceSeconds(double seconds) { Time.store(Time.load() + SecondsToDays(seconds)); }

  private:
    std::atomic<TDateTime> Time;
};

TDateTime Now();
// The clock Now() asks (to tell whether another one was installed since).
const TClock& CurrentClock();
// Installs the clock that Now() asks; nullptr restores the system clock. The caller keeps
// the clock alive while it is installed.
void SetClock(const TClock* clock);

} // namespace vexa
