#include "platform/stop_signal.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vexa {

TStopSignal::TStopSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

TStopSignal::~TStopSignal() {
    if (Fd >= 0) {
        ::close(Fd);
    }
}

bool TStopSignal::Wait(int timeoutMs) {
    if (Stopped || Fd < 0) {
        return Stopped;
    }
    pollfd p{Fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
        signalfd_siginfo info{};
        while (::read(Fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            Stopped = true;
        }
    }
    return Stopped;
}

} // namespace vexa
