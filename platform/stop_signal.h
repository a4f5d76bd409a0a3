// SIGTERM and SIGINT as an event to wait on. Construct it in main before any thread starts:
// it blocks the signals process-wide so that only its descriptor ever sees them.
#pragma once

namespace vexa {

class TStopSignal {
  public:
    TStopSignal();
    ~TStopSignal();
    TStopSignal(const TStopSignal&) = delete;
    TStopSignal& operator=(const TStopSignal&) = delete;

    // Waits up to timeoutMs (negative: forever). True once a stop signal has arrived; it
    // stays true afterwards.
    bool Wait(int timeoutMs);
    bool Requested() { return Wait(0); }
    // The descriptor becomes readable when a signal is pending (for a caller's own poll).
    int Descriptor() const { return Fd; }

  private:
    int Fd = -1;
    bool Stopped = false;
};

// SIGHUP, the service manager's "reload", as an event of its own: construct it in main
// beside TStopSignal, before any thread starts. Unlike a stop it is not kept: each Take()
// answers for the signals that came since the last one.
class TReloadSignal {
  public:
    TReloadSignal();
    ~TReloadSignal();
    TReloadSignal(const TReloadSignal&) = delete;
    TReloadSignal& operator=(const TReloadSignal&) = delete;

    // True when at least one SIGHUP arrived since the last call; never waits.
    bool Take();
    int Descriptor() const { return Fd; }

  private:
    int Fd = -1;
};

} // namespace vexa
