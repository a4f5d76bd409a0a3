// The main loop: one poll over the wake-up eventfd and the watched descriptors, with the
// nearest timer as its timeout. A callback that throws is the caller's fault, not the loop's:
// it is caught so that one failed tick never ends the program's timers.
#include "server/core/main_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>

namespace vexa {

TMainLoop::TMainLoop() = default;

TMainLoop::~TMainLoop() = default;

int TMainLoop::AddTimer(int intervalMs, bool oneShot, TCallback callback) {
    TTimer timer;
    timer.IntervalMs = std::max(0, intervalMs);
    timer.OneShot = oneShot;
    timer.Callback = std::move(callback);
    Timers.push_back(std::move(timer));
    return static_cast<int>(Timers.size()) - 1;
}

void TMainLoop::SetEnabled(int timer, bool enabled) {
    if (timer < 0 || timer >= static_cast<int>(Timers.size())) {
        return;
    }
    TTimer& t = Timers[static_cast<std::size_t>(timer)];
    t.On = enabled;
    ++t.Generation;
    if (enabled) {
        t.Due = TClock::now() + std::chrono::milliseconds(t.IntervalMs);
    }
}

bool TMainLoop::Enabled(int timer) const {
    return timer >= 0 && timer < static_cast<int>(Timers.size()) &&
           Timers[static_cast<std::size_t>(timer)].On;
}

void TMainLoop::SetInterval(int timer, int intervalMs) {
    if (timer >= 0 && timer < static_cast<int>(Timers.size())) {
        Timers[static_cast<std::size_t>(timer)].IntervalMs = std::max(0, intervalMs);
    }
}

void TMainLoop::Post(TCallback callback) {
    {
        std::lock_guard<std::mutex> guard(PostLock);
        Posted.push_back(std::move(callback));
    }
    Wake();
}

void TMainLoop::WatchDescriptor(int fd, TCallback callback) {
    Watches.push_back(TWatch{fd, std::move(callback)});
}

void TMainLoop::Quit(int code) {
    {
        std::lock_guard<std::mutex> guard(PostLock);
        if (!QuitRequested) {
            QuitRequested = true;
            ExitCode = code;
        }
    }
    Wake();
}

bool TMainLoop::Quitting() const {
    std::lock_guard<std::mutex> guard(PostLock);
    return QuitRequested;
}

int TMainLoop::QuitCode() const {
    std::lock_guard<std::mutex> guard(PostLock);
    return ExitCode;
}

void TMainLoop::Wake() {
    WakeEvent.Signal();
}

void TMainLoop::DrainWake() {
    WakeEvent.Drain();
}

int TMainLoop::NextTimeoutMs() const {
    std::int64_t best = -1;
    const auto now = TClock::now();
    for (const TTimer& t : Timers) {
        if (!t.On) {
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.Due - now).count();
        const std::int64_t wait = std::max<std::int64_t>(0, left);
        if (best < 0 || wait < best) {
            best = wait;
        }
    }
    // Rounding down would wake a millisecond early and find nothing due; add one.
    return best < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(best + 1, 3600000));
}

void TMainLoop::RunDueTimers() {
    // Index loop: a callback may add timers (the vector may grow under us).
    for (std::size_t i = 0; i < Timers.size(); ++i) {
        if (Quitting()) {
            return;
        }
        if (!Timers[i].On || TClock::now() < Timers[i].Due) {
            continue;
        }
        Timers[i].On = false; // stopped while its handler runs
        const bool oneShot = Timers[i].OneShot;
        const unsigned generation = Timers[i].Generation;
        TCallback callback = Timers[i].Callback;
        try {
            callback();
        } catch (...) {
        }
        // The handler may have disabled or re-enabled it itself; a periodic timer that the
        // handler left alone starts again from now.
        if (!oneShot && Timers[i].Generation == generation) {
            Timers[i].On = true;
            Timers[i].Due = TClock::now() + std::chrono::milliseconds(Timers[i].IntervalMs);
        }
    }
}

void TMainLoop::RunPosted() {
    std::vector<TCallback> batch;
    {
        std::lock_guard<std::mutex> guard(PostLock);
        batch.swap(Posted);
    }
    for (TCallback& callback : batch) {
        if (Quitting()) {
            return;
        }
        try {
            callback();
        } catch (...) {
        }
    }
}

void TMainLoop::Dispatch() {
    DrainWake();
    RunPosted();
    RunDueTimers();
}

int TMainLoop::Run() {
    while (!Quitting()) {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{WakeEvent.Fd(), POLLIN, 0});
        for (const TWatch& w : Watches) {
            fds.push_back(pollfd{w.Fd, POLLIN, 0});
        }
        const int ready = ::poll(fds.data(), fds.size(), NextTimeoutMs());
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0) {
            for (std::size_t i = 1; i < fds.size() && !Quitting(); ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    try {
                        Watches[i - 1].Callback();
                    } catch (...) {
                    }
                }
            }
        }
        Dispatch();
    }
    std::lock_guard<std::mutex> guard(PostLock);
    return ExitCode;
}

} // namespace vexa
