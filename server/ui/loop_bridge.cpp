/*
 * Runs TMainLoop rounds from the Qt event loop: the wake notifier, the single-shot timer and each
 * watched descriptor all call Serve, which dispatches one round and then lets Rearm read the
 * loop's state again. Once the loop reports quitting, every source is disabled and the quit
 * callback runs, and after that Serve does nothing.
 */
#include "server/ui/loop_bridge.h"

namespace vexa {

TLoopBridge::TLoopBridge(TMainLoop& loop, std::function<void(int)> onQuit, QObject* parent)
    : QObject(parent), Loop(loop), OnQuit(std::move(onQuit)),
      WakeNotifier(loop.Descriptor(), QSocketNotifier::Read) {
    Timer.setSingleShot(true);
    // A coarse timer may fire a little early and find nothing due; the loop's own deadlines
    // are in milliseconds.
    Timer.setTimerType(Qt::PreciseTimer);
    connect(&Timer, &QTimer::timeout, this, &TLoopBridge::Serve);
    // Dispatch drains the descriptor, so the notifier is level-triggered safely.
    connect(&WakeNotifier, &QSocketNotifier::activated, this, &TLoopBridge::Serve);
    Rearm();
}

TLoopBridge::~TLoopBridge() = default;

void TLoopBridge::WatchDescriptor(int fd, std::function<void()> callback) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this,
            [this, callback = std::move(callback)] {
                if (!QuitSeen) {
                    callback();
                }
                Serve();
            });
    Watches.push_back(std::move(notifier));
}

void TLoopBridge::Serve() {
    // Keeps rounds from running after the quit, for example from an explicit Serve call.
    if (QuitSeen) {
        return;
    }
    ++RoundCount;
    Loop.Dispatch();
    Rearm();
}

void TLoopBridge::Rearm() {
    if (Loop.Quitting()) {
        QuitSeen = true;
        Timer.stop();
        WakeNotifier.setEnabled(false);
        for (auto& watch : Watches) {
            watch->setEnabled(false);
        }
        if (OnQuit) {
            OnQuit(Loop.QuitCode());
        }
        return;
    }
    const int wait = Loop.NextTimeoutMs();
    // A negative wait means no timer is due, so only the wake descriptor or a watch can start the
    // next round.
    if (wait < 0) {
        Timer.stop();
    } else {
        Timer.start(wait);
    }
}

} // namespace vexa
