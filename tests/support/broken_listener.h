// Breaks a listener under a running server thread, the way the system can break one: shut
// for reading, a listening socket stays readable while every accept on it fails with
// EINVAL. A thread that follows the accept rule says so once in ErrorText.
#pragma once

#include <chrono>
#include <string>

namespace vexa::test_support {

// Empties ErrorText, breaks the listener and collects ErrorText until a line has come or
// the deadline has passed. Returns the lines collected without their "[date time]: "
// ("AcceptMultiStream Error\r\n"); "" when the shutdown failed or no line came in time.
std::string BreakListenerAndCollectErrors(int listener, std::chrono::milliseconds deadline);

} // namespace vexa::test_support
