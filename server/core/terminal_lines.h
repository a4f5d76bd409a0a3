// The terminal's lines on their way from the relay threads to the window: a bounded queue
// that any thread fills and the window's thread empties in batches. Adding never waits for
// the window (one short mutex, no allocation beyond the line itself); a window that takes
// nothing costs at most the limits below, with the oldest lines dropped and counted.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

class TTerminalLines {
  public:
    // The window's list keeps this many lines too: more waiting lines than the list can hold
    // would push each other out of it at once, so they are dropped before they cost a
    // widget update. A few thousand lines are minutes of a busy gateway's traffic.
    static constexpr std::size_t LineLimit = 2000;
    // A hexadecimal line of a whole received block is some 30 KB; this keeps a window that
    // stopped taking lines from holding more than a few megabytes.
    static constexpr std::size_t ByteLimit = 4u << 20;

    struct TBatch {
        std::vector<std::string> Lines; // oldest first
        // Lines dropped before the first of Lines because the queue was full.
        std::size_t Dropped = 0;
    };

    // Any thread. Returns true when this call made the queue non-empty since the last
    // Take: the caller then schedules one Take on the window's thread.
    bool Add(std::string_view line);
    // Everything waiting, leaving the queue empty.
    TBatch Take();
    // Drops what waits (and its drop count): the lines of a gateway the terminal no longer
    // shows. A batch already announced stays announced; its Take finds what came since.
    void Clear();
    std::size_t Waiting() const;

  private:
    mutable std::mutex Lock;
    std::deque<std::string> Pending;
    std::size_t PendingBytes = 0;
    std::size_t Dropped = 0;
    bool Scheduled = false;
};

// "... N lines dropped": the list's line in place of lines the queue had to drop.
std::string DroppedLinesText(std::size_t dropped);

} // namespace vexa
