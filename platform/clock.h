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
};

// Local time of the system clock.
class TSystemClock final : public TClock {
  public:
    TDateTime Now() const override;
};

// A clock that stands still until a test moves it.
class TFixedClock final : public TClock {
  public:
    explicit TFixedClock(TDateTime t = 0) : Time(t) {}
    TDateTime Now() const override { return Time.load(); }
    void Set(TDateTime t) { Time.store(t); }
    void AdvanceSeconds(double seconds) { Time.store(Time.load() + SecondsToDays(seconds)); }

  private:
    std::atomic<TDateTime> Time;
};

TDateTime Now();
// Installs the clock that Now() asks; nullptr restores the system clock. The caller keeps
// the clock alive while it is installed.
void SetClock(const TClock* clock);

} // namespace vexa
