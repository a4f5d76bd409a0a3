// The process-wide ErrorText behind one mutex.
#include "platform/error_text.h"

#include "platform/clock.h"

#include <mutex>

namespace vexa {
namespace {

std::mutex ErrorTextLock;
std::string ErrorText; // guarded by ErrorTextLock

} // namespace

void AppendErrorText(std::string_view line) {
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
