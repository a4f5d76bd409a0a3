// The bounded poll behind tests/support/wait_until.h.
#include "tests/support/wait_until.h"

#include <thread>

namespace vexa::test_support {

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

} // namespace vexa::test_support
