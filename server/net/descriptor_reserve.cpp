/*
 * Reckons the reserve and the excess count that the gateway accept thread acts on.
 */
#include "server/net/descriptor_reserve.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <sys/resource.h>

namespace vexa {

// E.g. a limit of 1024 gives 1024/16 = 64. A limit of 40 gives at least min(32, 20) = 20, so small
// limits keep half. A limit of 0 or below is taken as 1.
TDescriptorReserve::TDescriptorReserve(int limit, TCounter counter)
    : OpenLimit(std::max(limit, 1)),
      Kept(std::clamp(OpenLimit / 16, std::min(MinReserve, OpenLimit / 2), MaxReserve)),
      Counter(std::move(counter)) {}

int TDescriptorReserve::CurrentLimit() {
    rlimit limit{};
    // A failed query, or an unlimited or oversized limit, is taken as INT_MAX.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
        return INT_MAX;
    }
    return static_cast<int>(limit.rlim_cur);
}

int TDescriptorReserve::CountOpenDescriptors() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(folder);
    return std::max(count - 1, 0); // the listing's own descriptor
}

void TDescriptorReserve::Recount(TClock::time_point now) {
    const int counted = Counter ? Counter() : -1;
    // No counter, or a failed count, is taken as being at the limit.
    Estimate = counted < 0 ? OpenLimit : counted;
    NextRecount = now + RecountPeriod;
}

int TDescriptorReserve::Excess() const {
    return std::max(Estimate - Threshold(), 0);
}

int TDescriptorReserve::ExcessAfterAccept(int fd, TClock::time_point now) {
    if (!IsLow) {
        // Fast path: lowest-free numbering makes fd itself a lower bound on the open count.
        if (fd < Threshold()) {
            return 0;
        }
        IsLow = true;
        Recount(now);
        return Excess();
    }
    if (now >= NextRecount) {
        Recount(now);
        // Hysteresis: with L 1024 and R 64, low starts at 960 open and ends below 896.
        if (Estimate < OpenLimit - 2 * Kept) {
            IsLow = false;
            return 0;
        }
        return Excess();
    }
    // Between counts, each accept is assumed to add one descriptor.
    ++Estimate;
    return Excess();
}

int TDescriptorReserve::ExcessAtLimit(TClock::time_point now) {
    IsLow = true;
    Recount(now);
    // ENFILE (the system's table) can come with the process below its own threshold: one
    // close still lets the waiting connection in.
    return std::max(Excess(), 1);
}

void TDescriptorReserve::Closed(int count) {
    Estimate = std::max(Estimate - count, 0);
}

} // namespace vexa
