// The gateway-port connections in the order they were accepted, oldest first, so that when
// descriptors run low the oldest silent pending ones can be closed without a scan of the
// slots. Only a connection that is still pending, unidentified, accepted on the gateway port
// and has sent nothing is ever closed here: never an identified gateway, a client, a viewer
// or a fixed-port slot.
#pragma once

#include "platform/datetime.h"

#include <cstddef>
#include <deque>

namespace vexa {

class TPendingOrder {
  public:
    // All of these run with TablesLock held, on the gateway accept thread.

    // The slot was just filled with an accepted connection (fd) at connectTime.
    void Note(int slot, int fd, TDateTime connectTime);
    // Closes up to count of the oldest connections that are still pending with nothing
    // received and nothing waiting to be read (a reset: they are owed nothing), and frees
    // their slots. Returns how many it closed. Entries it passes over are dropped: a
    // connection that has sent bytes stays out of the order for good.
    int CloseOldestSilent(int count);
    // Entries held, live or not (tests).
    std::size_t Size() const { return Entries.size(); }

  private:
    struct TEntry {
        int Slot;
        int Fd;
        // Tells the connection from a later one that got the same slot and number.
        TDateTime ConnectTime;
    };
    // The slot still holds this connection, pending and silent as far as the table knows.
    static bool StillSilent(const TEntry& entry);
    void DropStale();

    std::deque<TEntry> Entries;
};

} // namespace vexa
