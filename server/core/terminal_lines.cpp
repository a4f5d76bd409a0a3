#include "server/core/terminal_lines.h"

#include <utility>

namespace vexa {

bool TTerminalLines::Add(std::string_view line) {
    // Built before the lock: the relay thread holds the mutex only for the move.
    std::string copy(line);
    std::scoped_lock guard(Lock);
    PendingBytes += copy.size();
    Pending.push_back(std::move(copy));
    // The newest line always stays, however long: it is what the operator waits for.
    while (Pending.size() > LineLimit || (PendingBytes > ByteLimit && Pending.size() > 1)) {
        PendingBytes -= Pending.front().size();
        Pending.pop_front();
        ++Dropped;
    }
    const bool first = !Scheduled;
    Scheduled = true;
    return first;
}

TTerminalLines::TBatch TTerminalLines::Take() {
    std::deque<std::string> taken;
    TBatch batch;
    {
        std::scoped_lock guard(Lock);
        taken.swap(Pending);
        batch.Dropped = std::exchange(Dropped, 0);
        PendingBytes = 0;
        Scheduled = false;
    }
    batch.Lines.reserve(taken.size());
    for (std::string& line : taken) {
        batch.Lines.push_back(std::move(line));
    }
    return batch;
}

void TTerminalLines::Clear() {
    std::deque<std::string> dropped;
    std::scoped_lock guard(Lock);
    dropped.swap(Pending);
    PendingBytes = 0;
    Dropped = 0;
}

std::size_t TTerminalLines::Waiting() const {
    std::scoped_lock guard(Lock);
    return Pending.size();
}

std::string DroppedLinesText(std::size_t dropped) {
    return "... " + std::to_string(dropped) + (dropped == 1 ? " line dropped" : " lines dropped");
}

} // namespace vexa
