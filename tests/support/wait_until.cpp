// The bounded poll behind tests/support/wait_until.h.
#include "tests/support/wait_until.h"

#include <thread>

namespace vexa::test_support {

// The condition is asked before the clock, so it runs at least once even with a zero deadline, and
// its last check can come up to one step after end.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds step) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
}

std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point end) {
    // Rounding up turns 0.3 ms left into 1 ms rather than 0, so 0 comes back only once end has
    // passed.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

} // namespace vexa::test_support
