// The frame every socket worker thread runs in: a loop of passes, each guarded so that a
// failure becomes one ErrorText line and the thread goes on. The frame itself never sleeps
// in a polling loop: a pass waits for its own events (at most a second), and the frame only
// waits while BackupPause is set or after a failed pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vexa {

class TWorkerThread {
  public:
    // name: the thread's name without its leading T ("AcceptInStream"); it is what the
    // ErrorText line says. Throws std::system_error when no eventfd can be had.
    explicit TWorkerThread(std::string name);
    // Terminates and joins. A derived class whose Pass() uses its own members must call
    // Terminate() and WaitFor() in its own destructor: by the time this one runs they are
    // gone. Never destroyed from its own thread (a thread cannot join itself).
    virtual ~TWorkerThread();
    TWorkerThread(const TWorkerThread&) = delete;
    TWorkerThread& operator=(const TWorkerThread&) = delete;

    const std::string& Name() const { return ThreadName; }

    // Starts the loop; a second call does nothing. Throws std::system_error when the thread
    // cannot be created.
    void Start();
    // Asks the loop to end after the current pass and wakes it. Any thread, any time.
    void Terminate();
    bool Terminated() const { return TerminateFlag.load(std::memory_order_acquire); }
    // Waits until the loop has ended. Does nothing when not started or called from the
    // thread itself.
    void WaitFor();
    // Wakes a pass that waits on WakeFd() (another thread handed it work).
    void Wake();

    // Pause after a failed pass and the step of the BackupPause wait, in milliseconds.
    static constexpr int FailurePauseMs = 100;
    static constexpr int BackupPauseStepMs = 50;

  protected:
    // One pass of the thread's body: wait (at most about a second) for the thread's events,
    // including WakeFd(), then serve them. May throw; the frame logs and goes on.
    virtual void Pass() = 0;

    // An eventfd (non-blocking) that Wake() and Terminate() make readable; passes add it to
    // their poll/epoll set and call ConsumeWake() when it fires.
    int WakeFd() const { return WakeEventFd; }
    void ConsumeWake();
    // For passes with nothing else to wait on: waits up to timeoutMs (clamped to 0..1000) for
    // a wake, and consumes it. True when woken.
    bool WaitForWake(int timeoutMs);

  private:
    void Loop();
    void RunOnePass();
    // Sleeps up to ms, returning early on Terminate.
    void PauseFor(int ms);

    const std::string ThreadName;
    int WakeEventFd = -1;
    std::atomic<bool> TerminateFlag{false};
    std::mutex PauseMutex;
    std::condition_variable PauseCv;
    std::mutex StartMutex; // guards Thread's start and join
    std::thread Thread;
};

} // namespace vexa
