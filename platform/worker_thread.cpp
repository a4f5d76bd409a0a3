// The frame's loop. Nothing thrown by a step leaves the thread; the pauses are bounded waits
// that Terminate() cuts short.
#include "platform/worker_thread.h"

#include "platform/thread_progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vexa {
namespace {

// On Linux a nice value set through a thread id applies to that thread alone. Failing leaves
// the thread at the process's priority, which is only slower for the others.
void LowerThisThreadPriority(int steps) {
    if (steps <= 0) {
        return;
    }
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && current < 19) {
        (void)::setpriority(PRIO_PROCESS, tid, std::min(current + steps, 19));
    }
}

#ifdef VEXA_TEST_HOOKS
// Tests of the service watchdog (builds with the tests only): the thread named by
// VEXA_TEST_STALL_THREAD ("Name:ms") stops making passes that many milliseconds after it
// started, as a thread caught in an endless pass would. The time it stalls at, if any.
std::optional<std::chrono::steady_clock::time_point> StallTimeFor(const std::string& name) {
    const char* asked = std::getenv("VEXA_TEST_STALL_THREAD");
    const char* colon = asked ? std::strchr(asked, ':') : nullptr;
    if (!colon || std::string(asked, colon) != name) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(std::strtol(colon + 1, nullptr, 10));
}
#endif

} // namespace

TWorkerThread::TWorkerThread(std::string name, TThreadOptions options)
    : ThreadName(std::move(name)), Options(options),
      MetricsName(options.MetricsName ? options.MetricsName : ThreadName) {}

TWorkerThread::~TWorkerThread() {
    Stop();
}

void TWorkerThread::Start() {
    std::lock_guard lock(StartMutex);
    if (Thread.joinable() || Terminated()) {
        return;
    }
    Thread = std::thread([this] { Loop(); });
}

void TWorkerThread::Terminate() {
    StopSource.request_stop();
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
    WakeEvent.Signal();
}

void TWorkerThread::ConsumeWake() {
    WakeEvent.Drain();
}

bool TWorkerThread::WaitForWake(int timeoutMs) {
    return WaitForWakeUntil(std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(std::max(timeoutMs, 0)));
}

bool TWorkerThread::WaitForWakeUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        // Rounded up, so that a wait never comes back just before its deadline to wait again
        // for nothing; a long one is cut into hours.
        const long long left = ceil<milliseconds>(deadline - steady_clock::now()).count();
        pollfd wake{WakeEvent.Fd(), POLLIN, 0};
        const int ready = ::poll(&wake, 1, static_cast<int>(std::clamp(left, 0LL, 3600000LL)));
        if (ready > 0) {
            ConsumeWake();
            return true;
        }
        if ((ready < 0 && errno != EINTR) || steady_clock::now() >= deadline) {
            return false;
        }
    }
}

void TWorkerThread::PauseFor(int ms) {
    std::unique_lock lock(PauseMutex);
    PauseCv.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                     [this] { return Terminated(); });
}

void TWorkerThread::NoteError() const {
    if (Options.ErrorLine) {
        AppendThreadError(ThreadName, Options.ErrorTime);
    }
}

bool TWorkerThread::RunGuarded(void (TWorkerThread::*step)()) {
    try {
        (this->*step)();
        return true;
    } catch (...) {
        NoteError();
        return false;
    }
}

void TWorkerThread::RecoverFromFailure() {
    if (!RunGuarded(&TWorkerThread::AfterFailedPass)) {
        // The recovery failed too: its line is written; the plain pause keeps the loop from
        // failing again at once.
        PauseFor(FailurePauseMs);
    }
}

void TWorkerThread::HoldWhileFlagged() {
    if (!Options.HoldWhile) {
        return;
    }
    if (!Options.HoldWhile->load(std::memory_order_acquire)) {
        return;
    }
    // Held on purpose (a backup): not a thread that stopped making progress.
    MarkIdle(true);
    while (Options.HoldWhile->load(std::memory_order_acquire) && !Terminated()) {
        PauseFor(HoldStepMs);
    }
    MarkIdle(false);
}

void TWorkerThread::Loop() {
    ::pthread_setname_np(::pthread_self(), ThreadName.substr(0, 15).c_str());
    LowerThisThreadPriority(Options.NiceSteps);
#ifdef VEXA_TEST_HOOKS
    const auto stallAt = StallTimeFor(MetricsName);
#endif
    if (RunGuarded(&TWorkerThread::Begin)) {
        // Watched from the first pass to the last: Finish() may wait on others (joins, a
        // last flush), which is not a pass.
        const std::uint64_t progressKey =
            Options.Watched ? SignInProgress({&MetricsName, &PassCount, &IdleNow, &PassTimes}) : 0;
        while (!Terminated()) {
            PassCount.fetch_add(1, std::memory_order_acq_rel);
            if (Options.Watched) {
                PassTimes.Begin(TPassTimes::Now());
            }
#ifdef VEXA_TEST_HOOKS
            // Inside a pass, busy, going nowhere; the end of the thread still ends it, so
            // that the test's server exits cleanly.
            if (stallAt && std::chrono::steady_clock::now() >= *stallAt) {
                while (!Terminated()) {
                    PauseFor(HoldStepMs);
                }
                continue;
            }
#endif
            const bool passed = RunGuarded(&TWorkerThread::Pass);
            // A failed pass is timed to its failure, not through the pause after it.
            if (Options.Watched) {
                PassTimes.End(TPassTimes::Now());
            }
            if (!passed) {
                RecoverFromFailure();
            }
            HoldWhileFlagged();
        }
        if (Options.Watched) {
            SignOutProgress(progressKey);
        }
    }
    if (!RunGuarded(&TWorkerThread::Finish)) {
        RecoverFromFailure();
    }
}

} // namespace vexa
