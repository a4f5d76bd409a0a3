/*
 * Keeps a process-wide map from sign-in key to each watched thread's TThreadProgress, guarded by
 * one mutex. Threads update their own atomics without the lock, and readers take the lock only to
 * walk the map, so a frame is read only between its sign-in and sign-out. The map is read in three
 * ways: pass totals by name, timing figures by name, and a stuck check that compares each thread's
 * pass count with the previous sample.
 */
#include "platform/thread_progress.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

namespace vexa {
namespace {

std::mutex BoardLock;

// Keys count up and are never reused: a thread that signs in where another signed out is
// timed afresh.
std::map<std::uint64_t, TThreadProgress>& Board() {
    static std::map<std::uint64_t, TThreadProgress> board;
    return board;
}
std::uint64_t LastKey = 0;

} // namespace

std::uint64_t SignInProgress(const TThreadProgress& progress) {
    std::lock_guard lock(BoardLock);
    // Pre-increment, so the first key is 1.
    const std::uint64_t key = ++LastKey;
    Board().emplace(key, progress);
    return key;
}

void SignOutProgress(std::uint64_t key) {
    std::lock_guard lock(BoardLock);
    Board().erase(key);
}

std::map<std::string, std::uint64_t> PassesByThread() {
    std::map<std::string, std::uint64_t> passes;
    std::lock_guard lock(BoardLock);
    for (const auto& [key, progress] : Board()) {
        passes[*progress.Name] += progress.Passes->load(std::memory_order_relaxed);
    }
    return passes;
}

TPassTimes::TClock::time_point TPassTimes::Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return TClock::time_point(std::chrono::seconds(ts.tv_sec) +
                              std::chrono::nanoseconds(ts.tv_nsec));
}

std::chrono::nanoseconds TPassTimes::Resolution() {
    timespec ts{};
    ::clock_getres(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void TPassTimes::End(TClock::time_point now) {
    const std::int64_t start = StartNs.load(std::memory_order_relaxed);
    // Clearing the start first makes RunningNs report no running pass between passes.
    StartNs.store(0, std::memory_order_relaxed);
    // A pass that went idle to its end (start 0) did no timed work worth a sample.
    const std::int64_t took = start == 0 ? 0 : std::max<std::int64_t>(Ticks(now) - start, 0);
    const auto ns = static_cast<std::uint64_t>(took);
    EndedCount.fetch_add(1, std::memory_order_relaxed);
    SumNs.fetch_add(ns, std::memory_order_relaxed);
    std::uint64_t longest = LongestNs.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads longest when it fails. The loop ends once the store succeeds
    // or ns no longer exceeds the stored value, which may be a value just cleared by
    // TakeLongestNs.
    while (ns > longest &&
           !LongestNs.compare_exchange_weak(longest, ns, std::memory_order_relaxed)) {
    }
}

std::uint64_t TPassTimes::RunningNs(TClock::time_point now) const {
    const std::int64_t start = StartNs.load(std::memory_order_relaxed);
    return start == 0 ? 0
                      : static_cast<std::uint64_t>(std::max<std::int64_t>(Ticks(now) - start, 0));
}

std::map<std::string, TThreadFigures> ThreadFiguresNow(std::chrono::steady_clock::time_point now) {
    std::map<std::string, TThreadFigures> figures;
    std::lock_guard lock(BoardLock);
    for (const auto& [key, progress] : Board()) {
        TThreadFigures& f = figures[*progress.Name];
        f.Passes += progress.Passes->load(std::memory_order_relaxed);
        if (progress.Times) {
            TPassTimes& times = *progress.Times;
            f.PassesEnded += times.Ended();
            f.PassNs += times.TotalNs();
            // TakeLongestNs clears the maximum, so each call here starts a new period for that
            // thread.
            f.LongestPassNs = std::max(f.LongestPassNs, times.TakeLongestNs());
            // An idle thread's running time is skipped, even if its StartNs still holds a start.
            if (!progress.Idle->load(std::memory_order_relaxed)) {
                f.RunningPassNs = std::max(f.RunningPassNs, times.RunningNs(now));
            }
        }
    }
    return figures;
}

std::optional<std::string> TProgressWatch::Check(TClock::time_point now) {
    std::optional<std::string> stuck;
    // Rebuilt on every check, so keys that are no longer on the board drop out.
    std::unordered_map<std::uint64_t, TSeen> seen;
    std::lock_guard lock(BoardLock);
    for (const auto& [key, progress] : Board()) {
        const std::uint64_t passes = progress.Passes->load(std::memory_order_acquire);
        const bool idle = progress.Idle->load(std::memory_order_relaxed);
        TSeen entry{passes, now};
        const auto before = Seen.find(key);
        // Since carries over only for a busy thread whose count is unchanged; otherwise it
        // restarts at now. Example: with StuckAfter 30 s, a thread seen at t=0 with 100 passes and
        // still at 100 at t=31 keeps Since=0, 31 s ≥ 30 s, so it is stuck.
        if (!idle && before != Seen.end() && before->second.Passes == passes) {
            entry.Since = before->second.Since;
            // Only the first stuck name in key order is returned; the scan goes on to refresh
            // every entry.
            if (now - entry.Since >= StuckAfter && !stuck) {
                stuck = *progress.Name;
            }
        }
        seen.emplace(key, entry);
    }
    // Threads that signed out are forgotten.
    Seen = std::move(seen);
    return stuck;
}

} // namespace vexa
