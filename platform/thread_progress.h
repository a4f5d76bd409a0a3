// Whether the worker threads that serve sockets still make progress, for the service
// watchdog. Such a thread promises a pass at least about once a second while it has work
// (every wait of its pass is bounded to a second), or says it is idle while it waits for
// work without a bound. A thread that is not idle and whose pass count has not moved for a
// while is stuck: its connections are no longer served, and only a restart helps.
//
// The threads' side costs little on their hot path: the frame counts passes in an atomic
// anyway, times each pass with two clock reads and a few relaxed atomics of its own, and the
// idle mark is a relaxed store around an unbounded wait. Signing in and out (once per
// thread), sampling (on the main loop, every few seconds) and a scrape take a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace vexa {

// How long a watched thread's passes take, kept by the thread itself: a clock read at the
// start and at the end of a pass, and relaxed atomics only the thread writes (but for the
// longest pass, which a scrape takes and clears). Time spent idle (MarkIdle) is not pass
// time: the pass's clock starts again when the idle wait ends.
class TPassTimes {
  public:
    using TClock = std::chrono::steady_clock;

    // The time for Begin, End and Idle: the steady clock's own timeline read at the kernel
    // tick's resolution (a few milliseconds), which costs a fraction of a full read. The
    // passes of a busy relay thread come by the hundred thousand a second, and what the
    // figures are for (a pass that takes long, a thread that is stuck) is seen as well.
    static TClock::time_point Now();
    // How much a time taken from Now may be short of the truth.
    static std::chrono::nanoseconds Resolution();

    // The thread's side.
    void Begin(TClock::time_point now) { StartNs.store(Ticks(now), std::memory_order_relaxed); }
    void End(TClock::time_point now);
    // Idle from now (true) or busy again (false).
    void Idle(bool idle, TClock::time_point now) {
        StartNs.store(idle ? 0 : Ticks(now), std::memory_order_relaxed);
    }

    // The readers' side, in nanoseconds.
    std::uint64_t Ended() const { return EndedCount.load(std::memory_order_relaxed); }
    std::uint64_t TotalNs() const { return SumNs.load(std::memory_order_relaxed); }
    // The longest pass that ended since the last call, which starts a new period.
    std::uint64_t TakeLongestNs() { return LongestNs.exchange(0, std::memory_order_relaxed); }
    // How long the pass in progress has run (0 between passes and while idle).
    std::uint64_t RunningNs(TClock::time_point now) const;

  private:
    static std::int64_t Ticks(TClock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }

    std::atomic<std::int64_t> StartNs{0}; // 0: no pass runs, or it waits idle
    std::atomic<std::uint64_t> EndedCount{0};
    std::atomic<std::uint64_t> SumNs{0};
    std::atomic<std::uint64_t> LongestNs{0};
};

// What a watched thread shows. It lives in the thread's frame; the board only reads it, and
// only between the thread's sign-in and sign-out.
struct TThreadProgress {
    const std::string* Name = nullptr;
    const std::atomic<std::uint64_t>* Passes = nullptr;
    const std::atomic<bool>* Idle = nullptr;
    // Not every watched thread times its passes.
    TPassTimes* Times = nullptr;
};

// The process-wide board of watched threads. A thread signs in on itself before its first
// pass and out after its last, so the board never reads a frame that is gone.
// Returns the sign-in's key for SignOutProgress.
std::uint64_t SignInProgress(const TThreadProgress& progress);
void SignOutProgress(std::uint64_t key);

// The passes of every watched thread now, by name (threads of one name added together), for
// the metrics endpoint.
std::map<std::string, std::uint64_t> PassesByThread();

// One thread name's figures for the metrics endpoint (threads of one name added together;
// the longest and the running pass are the longest of them). Times in nanoseconds.
struct TThreadFigures {
    std::uint64_t Passes = 0;      // begun
    std::uint64_t PassesEnded = 0; // and timed
    std::uint64_t PassNs = 0;      // the time of the passes ended
    std::uint64_t LongestPassNs = 0;
    std::uint64_t RunningPassNs = 0;
};
// Every watched thread now; the longest pass of each starts a new period (one scrape's).
std::map<std::string, TThreadFigures> ThreadFiguresNow(std::chrono::steady_clock::time_point now);

// The main loop's look at the board: who has not moved since when.
class TProgressWatch {
  public:
    using TClock = std::chrono::steady_clock;

    // The time for Begin, End and Idle: the steady clock's own timeline read at the kernel
    // tick's resolution (a few milliseconds), which costs a fraction of a full read. The
    // passes of a busy relay thread come by the hundred thousand a second, and what the
    // figures are for (a pass that takes long, a thread that is stuck) is seen as well.
    static TClock::time_point Now();

    // stuckAfter: how long a busy thread may go without a pass.
    explicit TProgressWatch(std::chrono::milliseconds stuckAfter) : StuckAfter(stuckAfter) {}

    // Samples every watched thread at now; the name of a stuck one, or nothing when all make
    // progress (or wait idle). A thread is timed from the first sample that saw it busy with
    // its current pass count, so the answer comes at most one sampling period late.
    std::optional<std::string> Check(TClock::time_point now);

  private:
    struct TSeen {
        std::uint64_t Passes = 0;
        TClock::time_point Since;
    };
    std::chrono::milliseconds StuckAfter;
    std::unordered_map<std::uint64_t, TSeen> Seen; // by sign-in key
};

} // namespace vexa
