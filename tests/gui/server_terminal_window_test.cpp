// The terminal window over real gateway slots (socket pairs whose far ends the test reads):
// the grid's "Терминал" opens it for the first selected line and only while the settings
// offer it, "Командный режим" and Enter send what the gateway's type and the input say,
// ASCII/HEX and "Только данные" reach the relay's choices, lines from other threads arrive
// in batches with what had to be dropped said so, and a freed slot closes the window from
// any thread unless the operator has moved it meanwhile.
#include "grid/cells/server_grid_cells.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/operator_view.h"
#include "server/net/taps.h"
#include "server/relay/connection_output.h"
#include "server/tables/tables.h"
#include "server/ui/gateway_grid.h"
#include "server/ui/main_window.h"
#include "server/ui/service_control.h"
#include "server/ui/splash_window.h"
#include "server/ui/terminal_window.h"
#include "server/ui/warning_window.h"
#include "server/ui/window_view.h"
#include "tests/support/served_slot.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

std::filesystem::path Language(const char* name) {
    return std::filesystem::path(VEXA_SOURCE_DIR) / "resources/Language" / name;
}

class TQuietControl final : public TServiceControl {
  public:
    void StartServices() override {}
    void StopServices() override {}
    void Exit() override {}
    void Restart() override {}
    bool ServicesRunning() const override { return false; }
    void SetServicesChanged(std::function<void()>) override {}
    std::vector<TLanguageSet> Languages() const override { return {}; }
    bool SwitchLanguage(const std::string&) override { return false; }
    TRunResult CheckForUpdate(int, int, int, int) override { return {}; }
    void RedrawSoon() override {}
};

// The windows wired as the windowed runner wires them, the view installed, and gateway
// slots whose connections the test reads.
struct TRig {
    TRig()
        : Window(Control, Setup()), Splash(Language("Russian.lng")),
          Warning(Home.path().toStdString(), &Window), Terminal(Language("Russian.lng")),
          View(Window, Splash, Warning) {
        ResetTables();
        ResetOutputs();
        InstallOutputHooks();
        TerminalHex.store(false);
        TerminalRaw.store(false);
        Window.SetTerminalWindow(&Terminal);
        View.SetTerminalWindow(&Terminal);
        SetView(&View);
    }
    ~TRig() {
        SetView(nullptr);
        Terminal.Session().Close();
        for (const int fd : Peers) {
            ::close(fd);
        }
        {
            TTablesGuard guard;
            for (int slot = 0; slot < 8; ++slot) {
                InitInSocket(slot);
            }
        }
        FlushSocketCloser();
        ResetOutputs();
        SetTablesSender(nullptr);
        TerminalHex.store(false);
        TerminalRaw.store(false);
    }
    TWindowSetup Setup() const {
        TWindowSetup setup;
        setup.Home = Home.path().toStdString();
        setup.LanguageFile = Language("Russian.lng");
        setup.LngName = "Русский";
        return setup;
    }

    // A connected gateway in slot; returns the gateway's end.
    int AddGateway(int slot, std::int64_t idd, int ver) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
            return -1;
        }
        Peers.push_back(fds[1]);
        test_support::ServeGatewaySlot(slot, idd, ver, fds[0]);
        return fds[1];
    }
    static bool Flag(int slot) {
        TTablesGuard guard;
        return SocketsIn[static_cast<std::size_t>(slot)].Terminal;
    }
    // What the gateway has been sent (sockets pairs deliver at once).
    static std::string Received(int peer) {
        {
            TTablesGuard guard;
            FlushOutputsForTest();
        }
        std::string got;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The grid's lines, numbers in this order.
    void ShowRows(const std::vector<std::int64_t>& numbers) {
        TGridBatch batch;
        batch.Count = static_cast<int>(numbers.size());
        batch.Whole = true;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            TGridLine line;
            line.Index = static_cast<int>(i) + 1;
            line.Row.IDD = numbers[i];
            line.Row.Row = static_cast<std::uint16_t>(i + 1);
            batch.Lines.push_back(line);
        }
        Window.GatewayGrid()->ApplyBatch(std::move(batch));
    }
    void SelectLines(const std::vector<int>& lines) {
        QTableView* table = Window.Grid();
        table->clearSelection();
        for (const int line : lines) {
            table->selectionModel()->select(table->model()->index(line, GridGate),
                                            QItemSelectionModel::Select |
                                                QItemSelectionModel::Rows);
        }
    }
    QStringList ListLines() const {
        QStringList lines;
        for (QTextBlock block = Terminal.List()->document()->begin(); block.isValid();
             block = block.next()) {
            lines.push_back(block.text());
        }
        // An empty document still has one empty block.
        if (lines.size() == 1 && lines.front().isEmpty()) {
            lines.clear();
        }
        return lines;
    }
    void PressEnter() { QTest::keyClick(Terminal.Input(), Qt::Key_Return); }

    QTemporaryDir Home;
    TQuietControl Control;
    TServerWindow Window;
    TSplashWindow Splash;
    TWarningWindow Warning;
    TTerminalWindow Terminal;
    TWindowView View;
    std::vector<int> Peers;
};

} // namespace

class TTerminalWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void GridItemOpensTheTerminalForTheFirstSelectedLine() {
        TRig rig;
        rig.AddGateway(1, 0x1000000B, 12);
        rig.AddGateway(2, 0x1000000C, 4);
        rig.ShowRows({0x1000000A, 0x1000000B, 0x1000000C});
        QAction* item = rig.Window.GatewayGrid()->TerminalAction();
        QCOMPARE(item->text(), QStringLiteral("Терминал"));
        QCOMPARE(item->shortcut(), QKeySequence(QStringLiteral("Ctrl+T")));
        QVERIFY(!item->isVisible());
        QVERIFY(rig.Window.GatewayGrid()->ContextMenu()->actions().contains(item));
        rig.View.ShowTerminalMenu(true);
        QTRY_VERIFY_WITH_TIMEOUT(item->isVisible(), 5000);

        // Lines 2 and 3 selected: the first of them (0x1000000B).
        rig.SelectLines({2, 1});
        item->trigger();
        QVERIFY(rig.Terminal.isVisible());
        QCOMPARE(rig.Terminal.windowTitle(), QStringLiteral("1000000B"));
        QVERIFY(rig.Flag(1));

        // A gateway that is not connected: nothing changes.
        rig.Terminal.AddLine("kept");
        rig.SelectLines({0});
        item->trigger();
        QCOMPARE(rig.Terminal.windowTitle(), QStringLiteral("1000000B"));
        QVERIFY(rig.Flag(1));
        QTRY_COMPARE_WITH_TIMEOUT(rig.ListLines(), QStringList{QStringLiteral("kept")}, 5000);

        // Another gateway: the old one's flag goes, the list and the input are emptied.
        rig.Terminal.Input()->setPlainText(QStringLiteral("typed"));
        rig.SelectLines({2});
        item->trigger();
        QCOMPARE(rig.Terminal.windowTitle(), QStringLiteral("1000000C"));
        QVERIFY(!rig.Flag(1));
        QVERIFY(rig.Flag(2));
        QVERIFY(rig.ListLines().isEmpty());
        QVERIFY(rig.Terminal.Input()->toPlainText().isEmpty());

        // Closing the window clears the flag.
        rig.Terminal.close();
        QVERIFY(!rig.Flag(2));

        // Switched off by the settings: the item is neither shown nor triggered by its keys.
        rig.View.ShowTerminalMenu(false);
        QTRY_VERIFY_WITH_TIMEOUT(!item->isVisible(), 5000);
    }

    void CommandModeEnterAndTheDisplayChoices() {
        TRig rig;
        const int peer = rig.AddGateway(3, 0x10000012, 12);
        QVERIFY(rig.Terminal.OpenGateway(0x10000012));
        QCOMPARE(rig.Terminal.CommandModeButton()->text(), QStringLiteral("Командный режим"));

        QTest::mouseClick(rig.Terminal.CommandModeButton(), Qt::LeftButton);
        QCOMPARE(rig.Received(peer), std::string("+++"));
        QCOMPARE(rig.ListLines().size(), 1);
        QVERIFY(rig.ListLines().back().startsWith(QStringLiteral("<- ")));
        QVERIFY(rig.ListLines().back().endsWith(QStringLiteral(": +++")));

        // Enter sends the last line with a CR and starts a new line in the input.
        QTest::keyClicks(rig.Terminal.Input(), QStringLiteral("ATZ"));
        rig.PressEnter();
        QTest::keyClicks(rig.Terminal.Input(), QStringLiteral("ATI"));
        rig.PressEnter();
        QCOMPARE(rig.Received(peer), std::string("ATZ\rATI\r"));
        QCOMPARE(rig.Terminal.Input()->toPlainText(), QStringLiteral("ATZ\nATI\n"));
        QVERIFY(rig.ListLines().back().endsWith(QStringLiteral(": ATI")));

        // "Очистить все" empties both; Enter on the empty input sends nothing.
        QTest::mouseClick(rig.Terminal.ClearButton(), Qt::LeftButton);
        QVERIFY(rig.ListLines().isEmpty());
        QVERIFY(rig.Terminal.Input()->toPlainText().isEmpty());
        rig.PressEnter();
        QCOMPARE(rig.Received(peer), std::string());
        QVERIFY(rig.ListLines().isEmpty());

        // ASCII/HEX decide how the relay's lines are rendered; "Только данные" is the
        // relay's data-only choice.
        QVERIFY(rig.Terminal.AsciiChoice()->isChecked());
        const std::uint8_t block[] = {'O', 'K'};
        SendTerm(block, DirectionFromGateway, sizeof block);
        QTest::mouseClick(rig.Terminal.HexChoice(), Qt::LeftButton);
        QVERIFY(TerminalHex.load());
        SendTerm(block, DirectionFromGateway, sizeof block);
        QTRY_COMPARE_WITH_TIMEOUT(rig.ListLines().size(), 2, 5000);
        QVERIFY(rig.ListLines()[0].startsWith(QStringLiteral("G->Vexa ")));
        QVERIFY(rig.ListLines()[0].endsWith(QStringLiteral(": OK")));
        QVERIFY(rig.ListLines()[1].endsWith(QStringLiteral(": 4F 4B ")));
        QTest::mouseClick(rig.Terminal.AsciiChoice(), Qt::LeftButton);
        QVERIFY(!TerminalHex.load());
        rig.Terminal.DataOnlyBox()->click();
        QVERIFY(TerminalRaw.load());
        rig.Terminal.DataOnlyBox()->click();
        QVERIFY(!TerminalRaw.load());

        // A gateway of type 31 has no command mode: nothing is sent or listed.
        const int other = rig.AddGateway(4, 0x35643809, 31);
        QVERIFY(rig.Terminal.OpenGateway(0x35643809));
        QTest::mouseClick(rig.Terminal.CommandModeButton(), Qt::LeftButton);
        QCOMPARE(rig.Received(other), std::string());
        QVERIFY(rig.ListLines().isEmpty());

        // The language switch re-captions the controls.
        rig.Terminal.ApplyLanguage(Language("English.lng"));
        QCOMPARE(rig.Terminal.CommandModeButton()->text(), QStringLiteral("Command mode"));
        QCOMPARE(rig.Terminal.DataOnlyBox()->text(), QStringLiteral("Data only"));
    }

    void LinesFromOtherThreadsArriveInBatchesAndDropsAreShown() {
        TRig rig;
        rig.AddGateway(1, 0x20000001, 12);
        QVERIFY(rig.Terminal.OpenGateway(0x20000001));
        const int before = rig.Terminal.BatchesTaken();

        std::thread relay([&rig] {
            for (int i = 0; i < 500; ++i) {
                rig.View.AddTerminalLine("line " + std::to_string(i));
            }
        });
        relay.join();
        // Nothing touched the list while the GUI thread was joining; one batch brings all.
        QVERIFY(rig.ListLines().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(rig.ListLines().size(), 500, 5000);
        QCOMPARE(rig.Terminal.BatchesTaken(), before + 1);
        QCOMPARE(rig.ListLines().front(), QStringLiteral("line 0"));
        QCOMPARE(rig.ListLines().back(), QStringLiteral("line 499"));

        // More than the queue holds while the window is busy: the oldest go, and the list
        // says how many.
        const int flood = static_cast<int>(TTerminalLines::LineLimit) + 70;
        std::thread burst([&rig, flood] {
            for (int i = 0; i < flood; ++i) {
                rig.View.AddTerminalLine("burst " + std::to_string(i));
            }
        });
        burst.join();
        QTRY_VERIFY_WITH_TIMEOUT(rig.ListLines().contains(QStringLiteral("... 70 lines dropped")),
                                 5000);
        const QStringList lines = rig.ListLines();
        QCOMPARE(lines.back(), QStringLiteral("burst %1").arg(flood - 1));
        QCOMPARE(lines.size(), static_cast<int>(TTerminalLines::LineLimit) + 1);
    }

    void AFreedSlotClosesTheWindowUnlessItWasMovedMeanwhile() {
        TRig rig;
        rig.AddGateway(1, 0x30000001, 12);
        rig.AddGateway(2, 0x30000002, 12);
        QVERIFY(rig.Terminal.OpenGateway(0x30000001));

        // Freed by another thread, with TablesLock held as the relay frees it.
        std::thread([] {
            TTablesGuard guard;
            InitInSocket(1);
        }).join();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.Terminal.isVisible(), 5000);

        // Freed while the operator moves the window to another gateway: the close that was
        // posted for the old one leaves the new one open.
        rig.AddGateway(1, 0x30000001, 12);
        QVERIFY(rig.Terminal.OpenGateway(0x30000001));
        std::thread([] {
            TTablesGuard guard;
            InitInSocket(1);
        }).join();
        QVERIFY(rig.Terminal.OpenGateway(0x30000002));
        // The close posted for the old session is handled now.
        QCoreApplication::sendPostedEvents();
        QVERIFY(rig.Terminal.isVisible());
        QCOMPARE(rig.Terminal.windowTitle(), QStringLiteral("30000002"));
        QVERIFY(rig.Flag(2));
    }
};

} // namespace vexa

QTEST_MAIN(vexa::TTerminalWindowTest)
#include "server_terminal_window_test.moc"
