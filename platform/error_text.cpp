// The process-wide ErrorText behind one mutex.
#include "platform/error_text.h"

#include "platform/clock.h"

#include <atomic>
#include <mutex>

namespace vexa {
namespace {

std::mutex ErrorTextLock;
std::string ErrorText; // guarded by ErrorTextLock
std::atomic<std::uint64_t> ErrorLines{0};

} // namespace

std::uint64_t ErrorLineCount() {
    return ErrorLines.load(std::memory_order_relaxed);
}

void AppendErrorText(std::string_view line) {
    ErrorLines.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(ErrorTextLock);
    if (ErrorText.size() + line.size() <= ErrorTextLimit) {
        ErrorText.append(line);
    }
}

std::string TakeErrorText() {
    std::lock_guard lock(ErrorTextLock);
    std::string taken;
    taken.swap(ErrorText);
    return taken;
}

void AppendThreadError(std::string_view threadName, TTimeText timeText) noexcept {
    try {
        std::string line = "[";
        line += timeText(Now());
        line += "]: ";
        line += threadName;
        line += " Error\r\n";
        AppendErrorText(line);
    } catch (...) {
        // Out of memory while logging: the line is lost, the thread is not.
    }
}

} // namespace vexa
