#include "platform/stop_signal.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vexa {
namespace {

// Blocks the signals in this thread (and so in every thread started later) and gives the
// descriptor they arrive on instead; -1 when there is none.
int BlockedSignalsDescriptor(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : signals) {
        sigaddset(&set, number);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

} // namespace

TStopSignal::TStopSignal() : Fd(BlockedSignalsDescriptor({SIGTERM, SIGINT})) {}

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

TReloadSignal::TReloadSignal() : Fd(BlockedSignalsDescriptor({SIGHUP})) {}

TReloadSignal::~TReloadSignal() {
    if (Fd >= 0) {
        ::close(Fd);
    }
}

bool TReloadSignal::Take() {
    if (Fd < 0) {
        return false;
    }
    bool taken = false;
    signalfd_siginfo info{};
    // Several signals before one read are one reload: the file is read as it stands then.
    while (::read(Fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        taken = true;
    }
    return taken;
}

} // namespace vexa
