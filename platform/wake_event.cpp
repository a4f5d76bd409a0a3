// The eventfd behind TWakeEvent.
#include "platform/wake_event.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace vexa {

TWakeEvent::TWakeEvent() : EventFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (EventFd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

TWakeEvent::~TWakeEvent() {
    ::close(EventFd);
}

void TWakeEvent::Signal() const {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is readable all the same; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = ::write(EventFd, &one, sizeof one);
}

void TWakeEvent::Drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(EventFd, &count, sizeof count);
}

} // namespace vexa
