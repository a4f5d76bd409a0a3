// The one bounded poll of the tests: ask a condition until it holds or a deadline passes;
// and what is left of a deadline, for waits made of several steps.
// Tests wait with it for something to have happened instead of sleeping a fixed time that
// is too long on a quiet machine and too short on a loaded one.
#pragma once

#include <chrono>
#include <functional>

namespace vexa::test_support {

using namespace std::chrono_literals;

// Asks `condition` every `step` until it holds (true) or `deadline` has passed (false).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds step = 10ms);

// What is left until `end`, rounded up to whole milliseconds and never negative: the
// deadline to hand to one step of a longer wait.
std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point end);

} // namespace vexa::test_support
