// Drives the server's main loop from the Qt event loop: a socket notifier on the loop's
// wake-up descriptor and one single-shot timer re-armed for the next due timer after every
// round. Nothing polls by period: with no timer due and nothing posted, nothing runs.
#pragma once

#include "server/core/main_loop.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

namespace vexa {

class TLoopBridge final : public QObject {
    Q_OBJECT

  public:
    // onQuit runs once, on the GUI thread, when the loop has been asked to quit (its code).
    TLoopBridge(TMainLoop& loop, std::function<void(int)> onQuit, QObject* parent = nullptr);
    ~TLoopBridge() override;

    // Another descriptor to serve on the loop's terms (a stop signal): the callback runs on
    // the GUI thread when fd is readable, then the loop gets its round.
    void WatchDescriptor(int fd, std::function<void()> callback);
    // One round now: due timers and posted callbacks, then the timer is armed again. For
    // work done on the loop outside a round (a timer enabled before the bridge existed).
    void Serve();

    // For tests: rounds served so far, and whether the timer is armed.
    int Rounds() const { return RoundCount; }
    bool TimerArmed() const { return Timer.isActive(); }

  private:
    void Rearm();

    TMainLoop& Loop;
    std::function<void(int)> OnQuit;
    QSocketNotifier WakeNotifier;
    QTimer Timer;
    std::vector<std::unique_ptr<QSocketNotifier>> Watches;
    int RoundCount = 0;
    bool QuitSeen = false;
};

} // namespace vexa
