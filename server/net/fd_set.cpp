// The poll set behind TFDMax. Membership changes only through FDZero and FDSetSetup; the
// count can never exceed the array, whatever callers append.
#include "server/net/fd_set.h"

#include <cerrno>

namespace vexa {

TFDMax::TFDMax() : Poll(std::make_unique<pollfd[]>(FDMaxCount)) {}

void FDZero(TFDMax& set) {
    set.FdCount = 0;
}

bool FDSetSetup(int fd, TFDMax& set) {
    if (fd <= 0 || set.FdCount >= FDMaxCount) {
        return false;
    }
    set.Poll[set.FdCount] = pollfd{fd, POLLIN, 0};
    ++set.FdCount;
    return true;
}

bool FDIsSet(int fd, const TFDMax& set) {
    for (std::uint32_t i = 0; i < set.FdCount; ++i) {
        if (set.Poll[i].fd == fd) {
            return true;
        }
    }
    return false;
}

int PollFDMax(TFDMax& set, int timeoutMs, std::vector<int>& ready) {
    ready.clear();
    const int n = ::poll(set.Poll.get(), set.FdCount, timeoutMs);
    if (n <= 0) {
        return n < 0 && errno == EINTR ? 0 : n;
    }
    for (std::uint32_t i = 0; i < set.FdCount && ready.size() < static_cast<std::size_t>(n); ++i) {
        if (set.Poll[i].revents != 0) {
            ready.push_back(set.Poll[i].fd);
        }
    }
    return static_cast<int>(ready.size());
}

} // namespace vexa
