/*
 * Shuts a listener for reading, waits until the server thread writes to ErrorText, and returns
 * those lines with each timestamp prefix cut off.
 */
#include "tests/support/broken_listener.h"

#include "platform/error_text.h"
#include "tests/support/loopback.h"

#include <sys/socket.h>

namespace vexa::test_support {

std::string BreakListenerAndCollectErrors(int listener, std::chrono::milliseconds deadline) {
    // Discards earlier text so only what follows the shutdown is collected.
    TakeErrorText();
    if (::shutdown(listener, SHUT_RD) != 0) {
        return {};
    }
    std::string errors;
    WaitUntil(
        [&] {
            errors += TakeErrorText();
            return !errors.empty();
        },
        deadline);
    std::string lines;
    for (std::size_t at = 0; at < errors.size();) {
        const std::size_t end = errors.find('\n', at);
        const std::string line = errors.substr(at, end == std::string::npos ? end : end + 1 - at);
        const std::size_t text = line.find("]: ");
        // Keeps the part after the first "]: "; a line without one is kept whole.
        lines += text == std::string::npos ? line : line.substr(text + 3);
        at = end == std::string::npos ? errors.size() : end + 1;
    }
    return lines;
}

} // namespace vexa::test_support
