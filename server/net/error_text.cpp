// The process-wide ErrorText behind one mutex.
#include "server/net/error_text.h"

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

} // namespace vexa
