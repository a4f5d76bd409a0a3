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

TReloadSignal::TReloadSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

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
