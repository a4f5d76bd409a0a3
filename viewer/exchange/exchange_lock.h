// What the exchange threads share with the viewer's window: the lock around every server
// entry's rows, count and state, and the two change flags that the window's refresh timer
// clears. The window reads an entry only through its snapshot functions, which take the lock.
#pragma once

#include <atomic>
#include <mutex>

namespace vexa {

// Held for one update of an entry (or one copy for the window), never across a wait on the
// network.
extern std::mutex ExchangeLock;
// A server's state or loading progress changed: the window refreshes its progress display.
extern std::atomic<bool> TreeChanged;
// Rows changed: the window refreshes its grid.
extern std::atomic<bool> GridChanged;

} // namespace vexa
