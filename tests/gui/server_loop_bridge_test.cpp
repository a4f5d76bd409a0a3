// The bridge between the Qt event loop and the server's main loop: a callback posted from
// another thread and a loop timer are served by the Qt loop, nothing runs while nothing is
// due (no periodic poll), and a quit of the loop reaches the Qt side once with its code.
#include "server/core/main_loop.h"
#include "server/ui/loop_bridge.h"

#include <QTest>
#include <atomic>
#include <thread>
#include <unistd.h>

namespace vexa {

class TLoopBridgeTest : public QObject {
    Q_OBJECT

  private slots:
    void ServesPostsAndTimersWithoutPolling() {
        TMainLoop loop;
        int quits = 0;
        TLoopBridge bridge(loop, [&](int) { ++quits; });
        // Idle: no timer armed and no round served, however long the Qt loop runs.
        QVERIFY(!bridge.TimerArmed());
        QTest::qWait(300);
        QCOMPARE(bridge.Rounds(), 0);

        std::atomic<bool> posted{false};
        std::thread other([&] { loop.Post([&] { posted = true; }); });
        other.join();
        QTRY_VERIFY_WITH_TIMEOUT(posted.load(), 5000);

        int ticks = 0;
        const int timer = loop.AddTimer(50, true, [&] { ++ticks; });
        loop.SetEnabled(timer, true);
        bridge.Serve(); // the timer was enabled outside a round
        QVERIFY(bridge.TimerArmed());
        QTRY_COMPARE_WITH_TIMEOUT(ticks, 1, 5000);
        // The one-shot timer is spent: the bridge is idle again.
        QVERIFY(!bridge.TimerArmed());
        const int rounds = bridge.Rounds();
        QTest::qWait(300);
        QCOMPARE(bridge.Rounds(), rounds);
        QCOMPARE(quits, 0);
    }

    void PeriodicTimerKeepsItsPaceAndQuitEndsServing() {
        TMainLoop loop;
        int quitCode = -1;
        int quits = 0;
        TLoopBridge bridge(loop, [&](int code) {
            quitCode = code;
            ++quits;
        });
        int ticks = 0;
        const int timer = loop.AddTimer(20, false, [&] {
            if (++ticks == 3) {
                loop.Quit(5);
            }
        });
        loop.SetEnabled(timer, true);
        bridge.Serve();
        QTRY_COMPARE_WITH_TIMEOUT(quits, 1, 5000);
        QCOMPARE(quitCode, 5);
        QCOMPARE(ticks, 3);
        // After the quit nothing is served any more, posts included.
        bool late = false;
        loop.Post([&] { late = true; });
        QTest::qWait(200);
        QVERIFY(!late);
        QCOMPARE(quits, 1);
        QVERIFY(!bridge.TimerArmed());
    }

    void WatchedDescriptorRunsItsCallbackThenTheLoop() {
        TMainLoop loop;
        TLoopBridge bridge(loop, [](int) {});
        int pipeFds[2];
        QVERIFY(::pipe(pipeFds) == 0);
        int seen = 0;
        bool posted = false;
        bridge.WatchDescriptor(pipeFds[0], [&] {
            char byte = 0;
            QVERIFY(::read(pipeFds[0], &byte, 1) == 1);
            ++seen;
            loop.Post([&] { posted = true; });
        });
        QVERIFY(::write(pipeFds[1], "x", 1) == 1);
        QTRY_COMPARE_WITH_TIMEOUT(seen, 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(posted, 5000);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
};

} // namespace vexa

QTEST_MAIN(vexa::TLoopBridgeTest)
#include "server_loop_bridge_test.moc"
