// TFDMax: the large socket set of the worker threads, kept as a poll(2) set (select cannot
// take descriptors above 1024). A set is built once and reused while its membership stays;
// it never lives on a thread stack (320 KB) and never holds more than FDMaxCount entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <span>
#include <vector>

namespace vexa {

inline constexpr std::size_t FDMaxCount = 40002;

class TFDMax {
  public:
    // One heap block for the whole array, allocated here and kept until destruction.
    TFDMax();
    // Not copied or moved: a thread keeps its set for its whole life.
    TFDMax(const TFDMax&) = delete;
    TFDMax& operator=(const TFDMax&) = delete;

    std::uint32_t Count() const { return FdCount; }
    int Descriptor(std::size_t index) const { return index < FdCount ? Poll[index].fd : -1; }

  private:
    friend void FDZero(TFDMax& set);
    friend bool FDSetSetup(int fd, TFDMax& set);
    friend bool FDIsSet(int fd, const TFDMax& set);
    friend int PollFDMax(TFDMax& set, int timeoutMs, std::vector<int>& ready);

    std::uint32_t FdCount = 0;
    // The descriptors are stored in the form poll() takes, so waiting needs no rebuild.
    std::unique_ptr<pollfd[]> Poll;
};

// Empties the set.
void FDZero(TFDMax& set);
// Appends fd after the first Count() entries. Refuses (false) when the set already holds
// FDMaxCount descriptors, and for fd <= 0, which is "no socket" in every table.
bool FDSetSetup(int fd, TFDMax& set);
// True when fd is among the first Count() entries (linear search).
bool FDIsSet(int fd, const TFDMax& set);
// Waits up to timeoutMs (-1: no limit, 0: just look) for any descriptor of the set to be
// readable and fills `ready` (cleared first) with those that are, in set order. Hang-ups,
// errors and descriptors that are no longer open count as ready: the caller's recv then
// says why, and a dead descriptor cannot make every later wait return at once unnoticed.
// Returns the number ready, 0 on timeout or signal, -1 on a poll failure (errno set).
int PollFDMax(TFDMax& set, int timeoutMs, std::vector<int>& ready);

} // namespace vexa
