#include "platform/thread_progress.h"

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

std::optional<std::string> TProgressWatch::Check(TClock::time_point now) {
    std::optional<std::string> stuck;
    std::unordered_map<std::uint64_t, TSeen> seen;
    std::lock_guard lock(BoardLock);
    for (const auto& [key, progress] : Board()) {
        const std::uint64_t passes = progress.Passes->load(std::memory_order_acquire);
        const bool idle = progress.Idle->load(std::memory_order_relaxed);
        TSeen entry{passes, now};
        const auto before = Seen.find(key);
        if (!idle && before != Seen.end() && before->second.Passes == passes) {
            entry.Since = before->second.Since;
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
