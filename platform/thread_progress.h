// Whether the worker threads that serve sockets still make progress, for the service
// watchdog. Such a thread promises a pass at least about once a second while it has work
// (every wait of its pass is bounded to a second), or says it is idle while it waits for
// work without a bound. A thread that is not idle and whose pass count has not moved for a
// while is stuck: its connections are no longer served, and only a restart helps.
//
// The threads' side costs nothing new on their hot path: the frame counts passes in an
// atomic anyway, and the idle mark is a relaxed store around an unbounded wait. Signing in
// and out (once per thread) and sampling (on the main loop, every few seconds) take a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace vexa {

// What a watched thread shows. It lives in the thread's frame; the board only reads it, and
// only between the thread's sign-in and sign-out.
struct TThreadProgress {
    const std::string* Name = nullptr;
    const std::atomic<std::uint64_t>* Passes = nullptr;
    const std::atomic<bool>* Idle = nullptr;
};

// The process-wide board of watched threads. A thread signs in on itself before its first
// pass and out after its last, so the board never reads a frame that is gone.
// Returns the sign-in's key for SignOutProgress.
std::uint64_t SignInProgress(const TThreadProgress& progress);
void SignOutProgress(std::uint64_t key);

// The passes of every watched thread now, by name (threads of one name added together), for
// the metrics endpoint.
std::map<std::string, std::uint64_t> PassesByThread();

// The main loop's look at the board: who has not moved since when.
class TProgressWatch {
  public:
    using TClock = std::chrono::steady_clock;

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
