// TWorkerThread: the one frame of the program's own threads (the relay, the listeners, the
// table synchronisation, the log senders, the general list writer, the reporter and the
// viewer's exchange). A named thread runs passes until it is told to end; nothing thrown
// inside it ever leaves it.
//
// A pass is one round of the thread's work: it waits for its own events, then serves them.
// It waits on descriptors that include WakeFd(), or in WaitForWake() when it has nothing
// else to wait on. The frame runs passes back to back and never sleeps between them, except
// after a failed pass (AfterFailedPass) and while the HoldWhile flag is set.
//
// Stop and wake: Terminate() (any thread, any time, the thread itself included) sets the
// end flag, asks StopToken() to stop and makes WakeFd() readable; the loop ends after the
// current pass and Finish() runs on the thread. Wake() only makes WakeFd() readable: another
// thread handed the pass work. A wake is a count on an eventfd, consumed by ConsumeWake() and
// WaitForWake(), so none is lost between two waits.
//
// Never inside a pass: a wait that Terminate() cannot end (every wait watches WakeFd() or
// the stop token, or is bounded to about a second), waiting or doing I/O while holding a
// lock other threads take (TablesLock, ExchangeLock), joining or destroying its own frame,
// or leaving an exception for another thread to catch.
#pragma once

#include "platform/error_text.h"
#include "platform/thread_progress.h"
#include "platform/wake_event.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vexa {

struct TThreadOptions {
    // A failed pass writes the thread's error line to ErrorText, its moment as ErrorTime
    // writes it. Off for threads whose failures are their own business (the reporter says
    // nothing to anyone, the viewer has no ErrorText file).
    bool ErrorLine = true;
    TTimeText ErrorTime = FormatDateTime;
    // While this flag is set the loop holds between passes (the server's BackupPause).
    const std::atomic<bool>* HoldWhile = nullptr;
    // How many steps below the process's priority the thread runs (0: the same); at most
    // down to 19.
    int NiceSteps = 0;
    // The service watchdog watches this thread's passes (platform/thread_progress.h): every
    // wait of its pass is bounded to about a second, or marked with MarkIdle.
    bool Watched =
        false; // The thread's name among the watched threads' figures when it is not its own name:
    // two threads that carry one name in the process list and the error file (the relay
    // loop and the UDP reader) must not share one series there.
    const char* MetricsName = nullptr;
};

class TWorkerThread {
  public:
    // name: the thread's name without its leading T ("AcceptInStream"); the error line says
    // it and the system shows its first 15 characters as the thread's name. Throws
    // std::system_error when no eventfd can be had.
    explicit TWorkerThread(std::string name, TThreadOptions options = {});
    // Terminates and joins. A derived class whose passes or Finish() use its own members
    // must call Stop() in its own destructor: by the time this one runs they are gone. Never
    // destroyed from its own thread (a thread cannot join itself).
    virtual ~TWorkerThread();
    TWorkerThread(const TWorkerThread&) = delete;
    TWorkerThread& operator=(const TWorkerThread&) = delete;

    const std::string& Name() const { return ThreadName; }

    // Starts the loop; a second call, or a call after Terminate(), does nothing. Throws
    // std::system_error when the thread cannot be created.
    void Start();
    // Asks the loop to end after the current pass and wakes it. Any thread, any time.
    void Terminate();
    bool Terminated() const { return StopSource.stop_requested(); }
    // Waits until the thread has ended (Finish() included). Does nothing when not started
    // or called from the thread itself.
    void WaitFor();
    // Terminate() and WaitFor(): the thread has finished when it returns. Safe to call twice.
    void Stop() {
        Terminate();
        WaitFor();
    }
    // Wakes a pass that waits on WakeFd() (another thread handed it work).
    void Wake();
    // Passes begun so far (diagnostics and tests).
    std::uint64_t PassesRun() const { return PassCount.load(std::memory_order_acquire); }

    // Pause after a failed pass (by default) and the step of the HoldWhile wait, in
    // milliseconds.
    static constexpr int FailurePauseMs = 100;
    static constexpr int HoldStepMs = 50;

  protected:
    // Once on the thread, before the first pass. One that throws gets its error line and
    // the thread goes straight to Finish().
    virtual void Begin() {}
    // One pass of the thread's body (above). May throw.
    virtual void Pass() = 0;
    // On the thread, after the error line of a Pass() or Finish() that threw. By default a
    // pause of FailurePauseMs that Terminate() cuts short: a pass that fails before it waits
    // would otherwise fail again at once, for ever.
    virtual void AfterFailedPass() { PauseFor(FailurePauseMs); }
    // Once on the thread, after the last pass (the thread's last work and clean-up). May throw.
    virtual void Finish() {}

    // An eventfd (non-blocking) that Wake() and Terminate() make readable; passes add it to
    // their poll/epoll set and call ConsumeWake() when it fires.
    int WakeFd() const { return WakeEvent.Fd(); }
    void ConsumeWake();
    // For passes with nothing else to wait on: waits up to timeoutMs (negative is 0), or
    // until the deadline, for a wake, and consumes it. True when woken.
    bool WaitForWake(int timeoutMs);
    bool WaitForWakeUntil(std::chrono::steady_clock::time_point deadline);
    // Asked to stop by Terminate(), for waits that take a token instead of a descriptor.
    std::stop_token StopToken() const { return StopSource.get_token(); }
    // Sleeps up to ms, returning early on Terminate(); a wake does not end it.
    void PauseFor(int ms);
    // The thread's error line for a failure that does not end the pass (when the thread
    // writes error lines at all).
    void NoteError() const;
    // A watched thread marks itself idle (true) just before it waits for work without a
    // time bound, and busy (false) as soon as that wait ends: while it is idle, a pass
    // count that does not move means nothing is wrong.
    void MarkIdle(bool idle) {
        IdleNow.store(idle, std::memory_order_relaxed);
        if (Options.Watched) {
            PassTimes.Idle(idle, TPassTimes::Now());
        }
    }

  private:
    void Loop();
    // Runs a step of the thread inside the guard; false when it threw (its line is written).
    bool RunGuarded(void (TWorkerThread::*step)());
    void RecoverFromFailure();
    void HoldWhileFlagged();

    const std::string ThreadName;
    const TThreadOptions Options;
    const std::string MetricsName;
    TWakeEvent WakeEvent;
    std::stop_source StopSource;
    std::atomic<std::uint64_t> PassCount{0};
    std::atomic<bool> IdleNow{false};
    TPassTimes PassTimes; // kept only when watched
    std::mutex PauseMutex;
    std::condition_variable PauseCv;
    std::mutex StartMutex; // guards Thread's start and join
    std::thread Thread;
};

} // namespace vexa
