// The worker frame's loop. Nothing thrown by a pass leaves the thread; the pauses are
// bounded waits that Terminate() cuts short.
#include "server/net/worker_thread.h"

#include "platform/clock.h"
#include "server/net/error_text.h"
#include "server/tables/shared_flags.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace vexa {

TWorkerThread::TWorkerThread(std::string name) : ThreadName(std::move(name)) {
    WakeEventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (WakeEventFd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

TWorkerThread::~TWorkerThread() {
    Terminate();
    WaitFor();
    ::close(WakeEventFd);
}

void TWorkerThread::Start() {
    std::lock_guard lock(StartMutex);
    if (Thread.joinable() || Terminated()) {
        return;
    }
    Thread = std::thread([this] { Loop(); });
}

void TWorkerThread::Terminate() {
    TerminateFlag.store(true, std::memory_order_release);
    {
        // Taking the lock orders the flag with a PauseFor that is about to wait.
        std::lock_guard lock(PauseMutex);
    }
    PauseCv.notify_all();
    Wake();
}

void TWorkerThread::WaitFor() {
    std::lock_guard lock(StartMutex);
    if (Thread.joinable() && Thread.get_id() != std::this_thread::get_id()) {
        Thread.join();
    }
}

void TWorkerThread::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(WakeEventFd, &one, sizeof one);
}

void TWorkerThread::ConsumeWake() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(WakeEventFd, &count, sizeof count);
}

bool TWorkerThread::WaitForWake(int timeoutMs) {
    pollfd wake{WakeEventFd, POLLIN, 0};
    const int ready = ::poll(&wake, 1, std::clamp(timeoutMs, 0, 1000));
    if (ready > 0) {
        ConsumeWake();
        return true;
    }
    return false;
}

void TWorkerThread::PauseFor(int ms) {
    std::unique_lock lock(PauseMutex);
    PauseCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Terminated(); });
}

void TWorkerThread::RunOnePass() {
    bool failed = false;
    try {
        Pass();
    } catch (...) {
        failed = true;
    }
    if (!failed) {
        return;
    }
    try {
        AppendErrorText("[" + FormatDateTime(Now()) + "]: " + ThreadName + " Error\r\n");
    } catch (...) {
        // Out of memory while logging: the line is lost, the thread is not.
    }
    // A pass that fails before it waits would otherwise fail again at once, for ever.
    PauseFor(FailurePauseMs);
}

void TWorkerThread::Loop() {
    ::pthread_setname_np(::pthread_self(), ThreadName.substr(0, 15).c_str());
    while (!Terminated()) {
        RunOnePass();
        while (BackupPause.load(std::memory_order_acquire) && !Terminated()) {
            PauseFor(BackupPauseStepMs);
        }
    }
}

} // namespace vexa
