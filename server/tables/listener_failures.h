// The listeners the operator set up that cannot be opened now: the channel ports and fixed
// server ports of rows, the UDP port and the through-channel port. Each is said once when it
// begins to fail (message panel and stderr), counted for the metrics endpoint, and marks the
// row it belongs to for the grid. It never opens a socket: the threads that own the
// listeners tell it what failed on their last try.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vexa {

enum class TListenerKind : int { Channel = 0, Fixed, Udp, Thru };
inline constexpr int ListenerKindCount = 4;

struct TFailedListener {
    int Port = 0;
    // The number of the row the listener belongs to; 0 for the server's own (UDP, through
    // channel).
    std::int64_t IDD = 0;

    auto operator<=>(const TFailedListener&) const = default;
};

// The kind's label on the metrics endpoint: "channel", "fixed", "udp", "thru".
std::string_view ListenerKindName(TListenerKind kind);

// TablesLock held. Every listener of `kind` that failed on its owner's last try: what is not
// in `failing` is open now or no longer wanted. Rows whose mark comes or goes are marked
// changed (TabChanged set). Returns the listeners that fail anew, for
// AnnounceFailedListeners once the lock is released.
std::vector<TFailedListener> NoteFailedListeners(TListenerKind kind,
                                                 std::vector<TFailedListener> failing);
// No lock held: the language file's message of the kind followed by the port (and the row's
// number) in the message panel, and the same on stderr.
void AnnounceFailedListeners(TListenerKind kind, const std::vector<TFailedListener>& anew);

// No lock held: the one listener of a kind that belongs to no row (UDP, through channel).
// failingPort is the port that cannot be opened now, 0 when it opened or is not wanted.
// Noted and, when it fails anew, announced.
void NoteOwnListener(TListenerKind kind, int failingPort);

// The numbers of the rows with a listener failing now, ascending (for one grid copy).
std::vector<std::int64_t> RowsWithFailedListeners();

struct TListenerFailureCounts {
    std::array<std::uint64_t, ListenerKindCount> Failing{}; // now
    std::array<std::uint64_t, ListenerKindCount> Began{};   // failures begun since start
};
TListenerFailureCounts ListenerFailureCounts();

// Forgets everything (tests).
void ResetListenerFailures();

} // namespace vexa
