// The loop that runs what the main window's thread runs: its timers, the start-up steps,
// service control and whatever other threads post to it. Headless it runs by itself; a
// windowed front end drives it from its own event loop through Descriptor/Dispatch.
// Callbacks run one at a time on the loop's thread; nothing here spins or polls by period.
#pragma once

#include "platform/wake_event.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace vexa {

class TMainLoop {
  public:
    using TCallback = std::function<void()>;
    using TClock = std::chrono::steady_clock;

    TMainLoop();
    ~TMainLoop();
    TMainLoop(const TMainLoop&) = delete;
    TMainLoop& operator=(const TMainLoop&) = delete;

    // A timer, created disabled. A timer's interval counts from its enabling and, for a
    // periodic one, from the end of its previous callback: like a window timer that is
    // stopped while its handler runs, a slow handler never makes ticks pile up. A one-shot
    // timer disables itself before its callback runs.
    int AddTimer(int intervalMs, bool oneShot, TCallback callback);
    // Enabling (again) restarts the interval; disabling an already disabled timer is a no-op.
    void SetEnabled(int timer, bool enabled);
    bool Enabled(int timer) const;
    // Takes effect from the next enabling or tick.
    void SetInterval(int timer, int intervalMs);

    // Runs the callback on the loop's thread soon. Safe from any thread.
    void Post(TCallback callback);

    // Calls the callback on the loop's thread whenever fd is readable (the callback must
    // consume what made it readable). The caller keeps fd open while the loop runs.
    void WatchDescriptor(int fd, TCallback callback);

    // Serves timers, posts and descriptors until Quit. Returns the code given to Quit.
    int Run();
    // Ends Run after the current callback. Safe from any thread.
    void Quit(int code = 0);
    bool Quitting() const;
    // The code given to the first Quit (0 before any): a front end ends its own loop with it.
    int QuitCode() const;

    // For a front end with its own event loop: the loop's wake-up descriptor, the wait
    // until the next timer is due (-1 for none), and one round of due work without waiting.
    int Descriptor() const { return WakeEvent.Fd(); }
    int NextTimeoutMs() const;
    void Dispatch();

  private:
    struct TTimer {
        int IntervalMs = 0;
        bool OneShot = false;
        bool On = false;
        unsigned Generation = 0; // counts SetEnabled calls: did a handler touch its timer?
        TClock::time_point Due{};
        TCallback Callback;
    };
    struct TWatch {
        int Fd = -1;
        TCallback Callback;
    };

    void Wake();
    void DrainWake();
    void RunDueTimers();
    void RunPosted();

    TWakeEvent WakeEvent;
    std::vector<TTimer> Timers;
    std::vector<TWatch> Watches;
    mutable std::mutex PostLock; // guards Posted, QuitRequested, ExitCode
    std::vector<TCallback> Posted;
    bool QuitRequested = false;
    int ExitCode = 0;
};

} // namespace vexa
