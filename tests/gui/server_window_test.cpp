// The server's main window against a fake of the server's life: Start and Stop follow the
// services in both menus whoever changed them, panel texts sent from other threads arrive
// on the GUI thread with the latest text winning, the window's place and its grid's column
// widths are written and restored (a damaged file gives the defaults), closing hides the
// window while a tray holds the icon and asks instead where none does, and the start-up
// progress ends in the main window.
#include "grid/cells/server_grid_cells.h"
#include "grid/widgets/search_bar.h"
#include "modules/frame/import_rows.h"
#include "modules/frame/spreadsheet.h"
#include "server/core/operator_view.h"
#include "server/ui/connection_chart_window.h"
#include "server/ui/connection_dialog.h"
#include "server/ui/gateway_grid.h"
#include "server/ui/main_window.h"
#include "server/ui/service_control.h"
#include "server/ui/splash_window.h"
#include "server/ui/terminal_window.h"
#include "server/ui/warning_window.h"
#include "server/ui/window_state.h"
#include "server/ui/window_view.h"
#include "tests/support/cyrillic_walk.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vexa {
namespace {

class TFakeControl final : public TServiceControl {
  public:
    void StartServices() override {
        ++Starts;
        SetRunning(StartSucceeds);
    }
    void StopServices() override {
        ++Stops;
        SetRunning(false);
    }
    void Exit() override { ++Exits; }
    void Restart() override { ++Restarts; }
    bool ServicesRunning() const override { return Running; }
    void SetServicesChanged(std::function<void()> changed) override {
        Changed = std::move(changed);
    }
    std::vector<TLanguageSet> Languages() const override { return LanguageSets; }
    bool SwitchLanguage(const std::string& fileName) override {
        Switches.push_back(fileName);
        return std::any_of(LanguageSets.begin(), LanguageSets.end(),
                           [&](const TLanguageSet& l) { return l.FileName == fileName; });
    }
    TRunResult CheckForUpdate(int left, int top, int width, int height) override {
        UpdatePlaces.push_back({left, top, width, height});
        return UpdateResult;
    }
    void RedrawSoon() override { ++Redraws; }
    // What the life does by itself (autostart, the retry, a reload that stops everything).
    void SetRunning(bool running) {
        Running = running;
        if (Changed) {
            Changed();
        }
    }

    bool StartSucceeds = true;
    bool Running = false;
    int Starts = 0;
    int Stops = 0;
    int Redraws = 0;
    int Exits = 0;
    int Restarts = 0;
    std::function<void()> Changed;
    std::vector<TLanguageSet> LanguageSets;
    std::vector<std::string> Switches;
    std::vector<std::array<int, 4>> UpdatePlaces;
    TRunResult UpdateResult;
};

std::filesystem::path LanguageFile() {
    return std::filesystem::path(VEXA_SOURCE_DIR) / "resources/Language/Russian.lng";
}

std::filesystem::path EnglishFile() {
    return std::filesystem::path(VEXA_SOURCE_DIR) / "resources/Language/English.lng";
}

// The first-run size as the window takes it on the test's screen: the default, within the
// screen with room for a frame and a title bar.
QSize FirstRunSize() {
    const QRect area = QGuiApplication::primaryScreen()->availableVirtualGeometry();
    return {std::min(TWindowState::DefaultWidth, area.width() - TServerWindow::FrameRoom),
            std::min(TWindowState::DefaultHeight, area.height() - TServerWindow::TitleRoom)};
}

TWindowSetup Setup(const QTemporaryDir& home, bool tray) {
    TWindowSetup setup;
    setup.Home = home.path().toStdString();
    setup.LanguageFile = LanguageFile();
    setup.LngName = "Русский";
    setup.UseTray = tray;
    return setup;
}

// A whole grid of count lines, gateways 0000ABC1, 0000ABC2, ...
TGridBatch GatewayLines(int count) {
    TGridBatch batch;
    batch.Count = count;
    batch.Whole = true;
    for (int i = 1; i <= count; ++i) {
        TGridLine& line = batch.Lines.emplace_back();
        line.Index = i;
        line.Row.Row = static_cast<std::uint32_t>(i);
        line.Row.IDD = 0xABC0 + i;
    }
    return batch;
}

// The windows and the view over them, as the windowed runner wires them.
struct TViewRig {
    explicit TViewRig(bool tray)
        : Window(Control, Setup(Home, tray)), Splash(LanguageFile()),
          Warning(Home.path().toStdString(), &Window), View(Window, Splash, Warning) {}

    QTemporaryDir Home;
    TFakeControl Control;
    TServerWindow Window;
    TSplashWindow Splash;
    TWarningWindow Warning;
    TWindowView View;
};

// Rows 1 and 2 of gateways base+1 and base+2, described "Пс"; with notes, also an
// identification and a note each.
void ShowTwoRows(TServerWindow& window, std::int64_t base, bool withNotes = false) {
    TGridBatch batch;
    batch.Count = 2;
    batch.Whole = true;
    for (int i = 1; i <= 2; ++i) {
        TGridLine& line = batch.Lines.emplace_back();
        line.Index = i;
        line.Row.Row = static_cast<std::uint32_t>(i);
        line.Row.IDD = base + i;
        line.Row.Info1.Assign("\xCF\xF1"); // "Пс" in code page 1251
        if (withNotes) {
            line.Row.IMEI.Assign("86000000000000" + std::to_string(i));
            line.Row.Info2.Assign("note " + std::to_string(i));
        }
    }
    window.GatewayGrid()->ApplyBatch(std::move(batch));
}

} // namespace

class TServerWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void StartAndStopFollowTheServices() {
        QTemporaryDir home;
        TFakeControl control;
        TServerWindow window(control, Setup(home, true));
        const auto expect = [&](bool running, const char* when) {
            QVERIFY2(window.StartAction()->isEnabled() == !running, when);
            QVERIFY2(window.TrayStartAction()->isEnabled() == !running, when);
            QVERIFY2(window.StopAction()->isEnabled() == running, when);
            QVERIFY2(window.TrayStopAction()->isEnabled() == running, when);
        };
        expect(false, "at start");
        window.StartAction()->trigger();
        QCOMPARE(control.Starts, 1);
        expect(true, "after Start");
        window.TrayStopAction()->trigger();
        QCOMPARE(control.Stops, 1);
        expect(false, "after the tray's Stop");
        // A start that fails leaves Start available for another try.
        control.StartSucceeds = false;
        window.TrayStartAction()->trigger();
        QCOMPARE(control.Starts, 2);
        expect(false, "after a failed start");
        // The life starts and stops them by itself too (autostart, retry, reload).
        control.SetRunning(true);
        expect(true, "after an automatic start");
        control.SetRunning(false);
        expect(false, "after an automatic stop");
        // Restart is in the file menu too: a desktop without a tray has no other way to it.
        QVERIFY(window.FileMenu()->actions().contains(window.RestartAction()));
        QCOMPARE(window.RestartAction()->text(), QStringLiteral("Рестарт"));
        window.RestartAction()->trigger();
        QCOMPARE(control.Restarts, 1);
        QCOMPARE(control.Exits, 0);
        window.ExitAction()->trigger();
        QCOMPARE(control.Exits, 1);
    }

    void StartIsDisabledAtOnceAgainstADoubleClick() {
        QTemporaryDir home;
        TFakeControl control;
        TServerWindow window(control, Setup(home, false));
        // A start that has not reported yet (it is queued to the server's loop).
        control.StartSucceeds = false;
        control.Changed = nullptr;
        window.StartAction()->trigger();
        QVERIFY(!window.StartAction()->isEnabled());
        QVERIFY(!window.TrayStartAction()->isEnabled());
    }

    void PanelsHaveTheirWidthsAndInitialTexts() {
        QTemporaryDir home;
        TFakeControl control;
        TServerWindow window(control, Setup(home, false));
        const int widths[] = {170, 120, 50, 50, 50, 150, 135, 175};
        for (int i = 0; i < PanelMessage; ++i) {
            QVERIFY(window.Panel(i)->sizeHint().width() >= widths[i]);
        }
        QCOMPARE(window.Panel(PanelMessage)->minimumWidth(), TServerWindow::MessagePanelMinimum);
        QCOMPARE(window.Panel(PanelState)->text(), QStringLiteral("Статус сервера: Остановлен"));
        QCOMPARE(window.Panel(PanelTotal)->text(), QStringLiteral("Шлюзов всего: 0"));
        QCOMPARE(window.Panel(PanelOnline)->text(), QStringLiteral("Шлюзов на связи: "));
        QCOMPARE(window.Panel(PanelClients)->text(), QStringLiteral("Клиентов подключено: "));
        QCOMPARE(window.Panel(PanelMessage)->text(),
                 QStringLiteral("Входящая: 0 байт/с. Исходящая: 0 байт/с."));
        QCOMPARE(window.windowTitle(), QStringLiteral("КОРВЕЛ - Vexa Server"));

        // A text wider in this font than its stated width widens its panel, whole, where the
        // window has room.
        window.resize(1240, 600);
        window.show();
        QLabel* online = window.Panel(PanelOnline);
        const QString wide = QStringLiteral("Шлюзов на связи: 39999 из 40000");
        online->setText(wide);
        QTRY_VERIFY(online->width() >= online->fontMetrics().horizontalAdvance(wide));
        for (int i = 0; i < PanelMessage; ++i) {
            QVERIFY2(window.Panel(i)->width() >= widths[i], qPrintable(QString::number(i)));
        }

        // Too narrow for all of them: the panels give way and none is drawn over another or
        // beyond the bar.
        window.resize(900, 600);
        QTRY_COMPARE(window.width(), 900);
        QTRY_VERIFY(window.Panel(PanelMessage)->geometry().right() <= window.statusBar()->width());
        for (int i = 0; i + 1 < TServerWindow::PanelCount; ++i) {
            QVERIFY2(window.Panel(i)->geometry().right() < window.Panel(i + 1)->geometry().left(),
                     qPrintable(QString::number(i)));
        }
    }

    // At the first-run size, in either language, the server's state and the counters show
    // their whole texts while the server runs; in a narrower window the ports give way first.
    void PanelsGiveWayInOrderOfImportance() {
        for (const auto& [file, name] :
             {std::pair{LanguageFile(), "Русский"}, std::pair{EnglishFile(), "English"}}) {
            QTemporaryDir home;
            TFakeControl control;
            TWindowSetup setup = Setup(home, false);
            setup.LanguageFile = file;
            setup.LngName = name;
            TServerWindow window(control, setup);
            window.resize(TWindowState::DefaultWidth, TWindowState::DefaultHeight);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            const auto message = [&](int code) {
                return QString::fromStdString(GetMessage(file, code));
            };
            window.SetPanelText(PanelState, message(23));
            window.SetPanelText(PanelGatePort, QStringLiteral("TCP: 10000 UDP: 10005"));
            window.SetPanelText(PanelClientPort, QStringLiteral("15000"));
            window.SetPanelText(PanelMulti, QStringLiteral("Multi"));
            window.SetPanelText(PanelTermPort, QStringLiteral("40:12"));
            window.SetPanelText(PanelTotal, message(14) + QStringLiteral("300"));
            window.SetPanelText(PanelOnline, message(13) + QStringLiteral("40"));
            window.SetPanelText(PanelClients, message(12) + QStringLiteral("12"));
            window.SetPanelText(PanelMessage, message(40) + QStringLiteral(" 12.50 ") +
                                                  message(41) + message(42) +
                                                  QStringLiteral(" 3.20 ") + message(41));
            const auto whole = [&](int panel) {
                QLabel* label = window.Panel(panel);
                return label->contentsRect().width() >=
                       label->fontMetrics().horizontalAdvance(label->text());
            };
            for (int panel : {PanelState, PanelOnline, PanelTotal, PanelClients}) {
                QTRY_VERIFY2(whole(panel), qPrintable(QStringLiteral("%1 %2: %3")
                                                          .arg(name)
                                                          .arg(panel)
                                                          .arg(window.Panel(panel)->text())));
            }
            window.resize(800, 600);
            QTRY_COMPARE(window.width(), 800);
            QTRY_VERIFY(whole(PanelState) && whole(PanelOnline));
            QVERIFY(!whole(PanelMulti));
            QVERIFY(window.Panel(PanelMessage)->geometry().right() <= window.statusBar()->width());
        }
    }

    // Columns at their first-run widths show their whole captions, in either language, and
    // keep them after a switch.
    void CaptionsFitTheirColumnsInBothLanguages() {
        QTemporaryDir home;
        TFakeControl control;
        control.LanguageSets = {{LanguageFile().string(), "Русский"},
                                {EnglishFile().string(), "English"}};
        TServerWindow window(control, Setup(home, false));
        for (const auto& language : control.LanguageSets) {
            window.ChooseLanguage(language);
            const QHeaderView* header = window.Grid()->horizontalHeader();
            for (int column = GridGate; column < GridColumnCount; ++column) {
                if (header->isSectionHidden(column)) {
                    continue;
                }
                const QString caption =
                    window.Grid()->model()->headerData(column, Qt::Horizontal).toString();
                QVERIFY2(header->sectionSize(column) >=
                             header->fontMetrics().horizontalAdvance(caption) + 8,
                         qPrintable(QString::fromStdString(language.LngName) + ": " + caption));
            }
        }
    }

    // A window of the first-run size on a screen no larger keeps its status bar on it.
    void TheFirstRunWindowFitsTheScreen() {
        QTemporaryDir home;
        TFakeControl control;
        TServerWindow window(control, Setup(home, false));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect area = QGuiApplication::primaryScreen()->availableVirtualGeometry();
        QVERIFY2(area.height() < TWindowState::DefaultHeight + 40,
                 "the test screen is larger than the case it is about");
        QVERIFY2(area.contains(window.frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                                .arg(window.frameGeometry().left())
                                .arg(window.frameGeometry().top())
                                .arg(window.frameGeometry().width())
                                .arg(window.frameGeometry().height())
                                .arg(area.width())
                                .arg(area.height())));
        QVERIFY(window.statusBar()->isVisible());
    }

    void PanelTextsFromOtherThreadsArriveOnTheGuiThreadLatestWins() {
        TViewRig rig(false);
        TWindowView& view = rig.View;
        TServerWindow& window = rig.Window;

        constexpr int Writers = 3;
        constexpr int Texts = 3000;
        std::vector<std::thread> threads;
        for (int w = 0; w < Writers; ++w) {
            threads.emplace_back([&view, w] {
                for (int i = 0; i < Texts; ++i) {
                    view.ShowStatus(PanelMessage, "flood " + std::to_string(i));
                    view.ShowStatus(PanelClients - w,
                                    "w" + std::to_string(w) + " " + std::to_string(i));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Nothing touched the widgets while the GUI thread was busy joining.
        QCOMPARE(view.BatchesApplied(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(view.BatchesApplied(), 1, 5000);
        QTest::qWait(50);
        // One batch for the whole flood, applied on the GUI thread, each panel once.
        QCOMPARE(view.BatchesApplied(), 1);
        QCOMPARE(view.LastApplyThread(), QThread::currentThread());
        QCOMPARE(view.PanelTextsApplied(), 1 + Writers);
        QCOMPARE(window.Panel(PanelMessage)->text(), QStringLiteral("flood 2999"));
        for (int w = 0; w < Writers; ++w) {
            QCOMPARE(window.Panel(PanelClients - w)->text(), QStringLiteral("w%1 2999").arg(w));
        }
    }

    void ProgressEndsInTheMainWindowAndWarningsDoNotBlock() {
        TViewRig rig(true);
        TWindowView& view = rig.View;
        TServerWindow& window = rig.Window;
        TSplashWindow& splash = rig.Splash;
        TWarningWindow& warning = rig.Warning;
        std::thread([&] { view.ShowProgress(10, "Запуск сервера..."); }).join();
        QTRY_VERIFY_WITH_TIMEOUT(splash.isVisible(), 5000);
        QCOMPARE(splash.Percent(), 10);
        QVERIFY(!window.isVisible());
        std::thread([&] { view.ShowProgress(100, ""); }).join();
        QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 5000);
        QVERIFY(!splash.isVisible());

        // The about window shows no progress; its Exit brings the progress elements back.
        splash.ShowAbout();
        QVERIFY(splash.isVisible());
        QVERIFY(splash.ProgressBar()->isHidden());
        QTest::mouseClick(splash.CloseButton(), Qt::LeftButton);
        QVERIFY(!splash.isVisible());
        QVERIFY(!splash.ProgressBar()->isHidden());

        std::thread([&] { view.ShowMessageBox("Порт занят", "missing.png"); }).join();
        QTRY_VERIFY_WITH_TIMEOUT(warning.isVisible(), 5000);
        QVERIFY(!warning.isModal());
        QCOMPARE(warning.Text(), QStringLiteral("Порт занят"));
        QVERIFY(!warning.HasPicture());
        // The events of the GUI thread go on while it is open.
        std::thread([&] { view.ShowStatus(PanelMessage, "after the box"); }).join();
        QTRY_COMPARE_WITH_TIMEOUT(window.Panel(PanelMessage)->text(),
                                  QStringLiteral("after the box"), 5000);
    }

    void WindowStateIsWrittenAndRestored() {
        QTemporaryDir home;
        TFakeControl control;
        {
            TServerWindow window(control, Setup(home, false));
            // Missing file: the default size, within the screen (the test screen is smaller).
            QCOMPARE(window.size(), FirstRunSize());
            window.show();
            window.resize(700, 500);
            window.move(40, 60);
            QTRY_COMPARE_WITH_TIMEOUT(window.size(), QSize(700, 500), 5000);
            QVERIFY(window.SaveWindowState());
        }
        {
            TServerWindow window(control, Setup(home, false));
            QCOMPARE(window.size(), QSize(700, 500));
            QCOMPARE(window.pos(), QPoint(40, 60));
            window.showMaximized();
            QTRY_VERIFY_WITH_TIMEOUT(window.isMaximized(), 5000);
            QVERIFY(window.SaveWindowState());
            const TWindowState saved = ReadWindowState(home.filePath("settings.ini").toStdString());
            QVERIFY(saved.Maximised());
            // The normal size is kept for when the window is un-maximised.
            QCOMPARE(saved.Width, 700);
        }
        {
            TServerWindow window(control, Setup(home, false));
            QVERIFY(window.windowState() & Qt::WindowMaximized);
        }
        // A place far off the screen (another monitor layout) still shows the title bar.
        std::ofstream(home.filePath("settings.ini").toStdString(), std::ios::trunc)
            << "[Main]\nWidth=600\nHeight=400\nLeft=-9000\nTop=-5000\n";
        {
            TServerWindow window(control, Setup(home, false));
            const QRect area = QGuiApplication::primaryScreen()->availableVirtualGeometry();
            QVERIFY2(area.intersects(QRect(window.pos(), QSize(600, 30))),
                     qPrintable(QStringLiteral("%1,%2").arg(window.x()).arg(window.y())));
            QVERIFY(window.y() >= area.top());
        }
        std::ofstream(home.filePath("settings.ini").toStdString(), std::ios::trunc)
            << "[Main]\nState=9\nWidth=-1\nHeight=zz\n";
        TServerWindow damaged(control, Setup(home, false));
        QCOMPARE(damaged.size(), FirstRunSize());
        QVERIFY(!(damaged.windowState() & Qt::WindowMaximized));
    }

    // The operator's column widths come back at the next run; the defaults otherwise, and
    // a damaged width gives its column's default without disturbing the others.
    void ColumnWidthsAreWrittenAndRestored() {
        QTemporaryDir home;
        TFakeControl control;
        int gateWidth = 0;
        {
            TServerWindow window(control, Setup(home, false));
            QTableView* grid = window.Grid();
            // The stated width, or the caption's where that is wider in this font.
            gateWidth = grid->columnWidth(GridGate);
            QVERIFY(gateWidth >= 65);
            QCOMPARE(grid->columnWidth(GridIdentification), 160);
            QCOMPARE(grid->columnWidth(GridRow), 60);
            // A date and time is never cut (the cell keeps a few pixels of margin), whatever the
            // font.
            const int date = grid->fontMetrics().horizontalAdvance("00.00.0000 00:00:00");
            QVERIFY(grid->columnWidth(GridConnect) >= date + 8);
            QVERIFY(grid->columnWidth(GridDisconnect) >= date + 8);
            QVERIFY(grid->isColumnHidden(GridIndex));
            QVERIFY(grid->isColumnHidden(GridDirection));
            QVERIFY(grid->isColumnHidden(GridSpare));
            grid->setColumnWidth(GridIdentification, 233);
            grid->setColumnWidth(GridNote, 321);
            // A column hidden by the settings keeps the width it was given.
            window.GatewayGrid()->ShowOptionalColumns(true, true);
            grid->setColumnWidth(GridPort, 111);
            window.GatewayGrid()->ShowOptionalColumns(true, false);
            QVERIFY(window.SaveWindowState());
        }
        {
            TServerWindow window(control, Setup(home, false));
            QTableView* grid = window.Grid();
            QCOMPARE(grid->columnWidth(GridIdentification), 233);
            QCOMPARE(grid->columnWidth(GridNote), 321);
            QCOMPARE(grid->columnWidth(GridGate), gateWidth);
            window.GatewayGrid()->ShowOptionalColumns(true, true);
            QCOMPARE(grid->columnWidth(GridPort), 111);
        }
        std::ofstream(home.filePath("settings.ini").toStdString(), std::ios::trunc)
            << "[Main]\nColWidth9=x\nColWidth20=5\nColWidth21=150\nColWidth7=999999\n";
        TServerWindow damaged(control, Setup(home, false));
        QCOMPARE(damaged.Grid()->columnWidth(GridIdentification), 160);
        QCOMPARE(damaged.Grid()->columnWidth(GridDescription), 100);
        // A width out of range gives the column's default, which a fresh window has.
        const QTemporaryDir freshHome;
        TServerWindow fresh(control, Setup(freshHome, false));
        QCOMPARE(damaged.Grid()->columnWidth(GridConnect), fresh.Grid()->columnWidth(GridConnect));
        QCOMPARE(damaged.Grid()->columnWidth(GridNote), 150);
    }

    // The headers come from the language file; one the file lacks is empty, and so is the
    // search panel's result text without its format.
    void GridHeadersAndSearchTextsComeFromTheLanguageFile() {
        QTemporaryDir home;
        TFakeControl control;
        {
            TServerWindow window(control, Setup(home, false));
            const QAbstractItemModel* model = window.Grid()->model();
            QCOMPARE(model->headerData(GridNetwork, Qt::Horizontal).toString(),
                     QStringLiteral("Сеть"));
            QCOMPARE(model->headerData(GridNote, Qt::Horizontal).toString(),
                     QStringLiteral("Примечание"));
        }
        const std::string file = home.filePath("Test.lng").toStdString();
        std::ofstream(file) << "[Main]\nLng=Test\n[Interface]\nS4=Kind\nAGS1=Down\n";
        TWindowSetup setup = Setup(home, false);
        setup.LanguageFile = file;
        setup.LngName = "Test";
        TServerWindow window(control, setup);
        const QAbstractItemModel* model = window.Grid()->model();
        QCOMPARE(model->headerData(GridType, Qt::Horizontal).toString(), QStringLiteral("Kind"));
        QCOMPARE(model->headerData(GridNetwork, Qt::Horizontal).toString(), QString());
    }

    void ClosingHidesWithATrayAndAsksWithoutOne() {
        QTemporaryDir home;
        TFakeControl control;
        {
            TServerWindow window(control, Setup(home, true));
            QVERIFY(window.Tray() != nullptr);
            QVERIFY(window.Tray()->contextMenu() != nullptr);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QVERIFY(!window.close());
            QVERIFY(!window.isVisible());
            QCOMPARE(control.Exits, 0);
            QVERIFY(window.ExitQuestion() == nullptr);
            window.ShowFromTray();
            QVERIFY(window.isVisible());
        }
        {
            TServerWindow window(control, Setup(home, false));
            QVERIFY(window.Tray() == nullptr);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QVERIFY(!window.close());
            // Without a tray the window stays, and the question is asked without a nested
            // loop (close() has returned while it is open).
            QVERIFY(window.isVisible());
            QVERIFY(window.ExitQuestion() != nullptr);
            QTRY_VERIFY_WITH_TIMEOUT(window.ExitQuestion()->isVisible(), 5000);
            window.ExitQuestion()->done(QMessageBox::No);
            QCOMPARE(control.Exits, 0);
            QVERIFY(window.isVisible());
            QVERIFY(!window.close());
            window.ExitQuestion()->done(QMessageBox::Yes);
            QCOMPARE(control.Exits, 1);
        }
    }

    void LanguageMenuSwitchesEveryCaptionAtOnce() {
        QTemporaryDir home;
        TFakeControl control;
        const std::string english = EnglishFile().string();
        control.LanguageSets = {{english, "English"}, {LanguageFile().string(), "Русский"}};
        TServerWindow window(control, Setup(home, false));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!window.close()); // the exit question exists and follows the switch too
        QTRY_VERIFY_WITH_TIMEOUT(window.ExitQuestion()->isVisible(), 5000);
        window.ExitQuestion()->done(QMessageBox::No);
        // Qt's own texts (the question's buttons) follow the language too.
        const auto yes = [&] { return window.ExitQuestion()->button(QMessageBox::Yes)->text(); };
        QVERIFY2(test_support::HasCyrillic(yes()), qPrintable(yes()));

        const auto captions = [&] {
            QStringList texts{
                window.windowTitle(),
                window.FileMenu()->title(),
                window.StartAction()->text(),
                window.ExitAction()->text(),
                window.ExportAction(TExportFormat::Spreadsheet)->text(),
                window.LanguageMenu()->title(),
                window.UpdateAction()->text(),
                window.ExitQuestion()->text(),
                window.Grid()->model()->headerData(GridGate, Qt::Horizontal).toString()};
            for (QAction* item : window.TrayMenu()->actions()) {
                if (!item->isSeparator()) {
                    texts << item->text();
                }
            }
            return texts;
        };
        QCOMPARE(captions(),
                 (QStringList{"КОРВЕЛ - Vexa Server", "Файл", "Старт", "Выход", "XLS", "Язык",
                              "Обновление", "Завершить работу сервера?", "Шлюз №", "Показать",
                              "Старт", "Стоп", "Рестарт", "Выход"}));
        // The menu lists the files there are, the one in use checked.
        const QList<QAction*> languages = window.LanguageMenu()->actions();
        QCOMPARE(languages.size(), 2);
        QCOMPARE(languages[0]->text(), QStringLiteral("English"));
        QVERIFY(!languages[0]->isChecked());
        QVERIFY(languages[1]->isChecked());

        languages[0]->trigger();
        QCOMPARE(control.Switches, (std::vector<std::string>{english}));
        QCOMPARE(window.LanguageName(), std::string("English"));
        QCOMPARE(captions(), (QStringList{"Korvel - Vexa Server", "File", "Start", "Exit", "XLS",
                                          "Language", "Update", "Exit the server?", "Gateway No.",
                                          "Show", "Start", "Stop", "Restart", "Exit"}));
        QVERIFY(window.LanguageMenu()->actions()[0]->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(!test_support::HasCyrillic(yes()), 5000);

        // A file the core refuses (gone meanwhile) changes nothing.
        window.ChooseLanguage({home.filePath("Gone.lng").toStdString(), "Gone"});
        QCOMPARE(window.LanguageName(), std::string("English"));
        QCOMPARE(window.FileMenu()->title(), QStringLiteral("File"));
    }

    // The grid's chart item opens the chart for the gateway on the selected line; the
    // language switch reaches the chart window's captions and the menu item.
    void TheChartOpensForTheSelectedGateway() {
        QTemporaryDir home;
        TFakeControl control;
        const std::string english = EnglishFile().string();
        control.LanguageSets = {{english, "English"}};
        TServerWindow window(control, Setup(home, false));
        window.GatewayGrid()->ApplyBatch(GatewayLines(2));
        TConnectionChartWindow* chart = window.ConnectionChart();
        QVERIFY(chart != nullptr);
        QCOMPARE(chart->windowTitle(), QStringLiteral("График выхода на связь"));

        // No line selected: nothing opens.
        window.GatewayGrid()->ChartAction()->trigger();
        QVERIFY(!chart->isVisible());
        window.Grid()->setCurrentIndex(window.Grid()->model()->index(1, GridGate));
        window.GatewayGrid()->ChartAction()->trigger();
        QVERIFY(chart->isVisible());
        QCOMPARE(chart->Chart().Gateway(), 0xABC2);
        QVERIFY(chart->TitleLabel()->text().contains(QStringLiteral("0000ABC2")));

        window.ChooseLanguage({english, "English"});
        QCOMPARE(chart->windowTitle(), QStringLiteral("Connection chart"));
        QCOMPARE(chart->CloseButton()->text(), QStringLiteral("Close"));
        QCOMPARE(window.GatewayGrid()->ChartAction()->text(), QStringLiteral("Connection chart"));
        chart->close();
    }

    // Switched to English, no window shows a Cyrillic letter: the main window with its
    // menus, tray menu, grid and search panel, the chart window on a day without data, the
    // connection dialog with a refusal's hint, the warning, the about window and the
    // terminal window. Only the language list keeps each language's own name.
    void EnglishModeShowsNoCyrillicText() {
        TViewRig rig(true);
        TServerWindow& window = rig.Window;
        const std::string english = EnglishFile().string();
        rig.Control.LanguageSets = {{english, "English"}, {LanguageFile().string(), "Русский"}};
        window.SetWarningWindow(&rig.Warning);
        TTerminalWindow terminal(LanguageFile());
        window.SetTerminalWindow(&terminal);
        window.SetAboutWindow(&rig.Splash);
        window.GatewayGrid()->ApplyBatch(GatewayLines(1));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.Grid()->setCurrentIndex(window.Grid()->model()->index(0, GridGate));
        window.GatewayGrid()->ChartAction()->trigger();
        window.ConnectionDialog()->OpenNew();
        window.GatewayGrid()->SearchToggle()->setChecked(true);
        window.GatewayGrid()->Search()->TextField()->setText(QStringLiteral("ABC"));
        QVERIFY(window.GatewayGrid()->Search()->Find(true));

        window.ChooseLanguage({english, "English"});
        // Shown after the switch: the refusal's hint, the warning and the about window.
        window.ConnectionDialog()->ServerPortField()->clear();
        QTest::mouseClick(window.ConnectionDialog()->OkButton(), Qt::LeftButton);
        QVERIFY(!window.ConnectionDialog()->LastHint().isEmpty());
        rig.Warning.ShowWarning(QString::fromStdString(GetMessage(EnglishFile(), 45)),
                                QStringLiteral("warn.png"));
        rig.Splash.ShowAbout();

        test_support::TCyrillicWalk walk({QStringLiteral("Русский")});
        walk.Walk(window);
        walk.Walk(rig.Splash);
        walk.Walk(terminal);
        QVERIFY2(walk.Found().isEmpty(), qPrintable(walk.Found().join(QLatin1Char('\n'))));
        // The walk sees what Russian leaves: before the switch it finds the same windows'
        // texts.
        test_support::TCyrillicWalk before;
        TServerWindow russian(rig.Control, Setup(rig.Home, false));
        before.Walk(russian);
        QVERIFY(before.Found().size() > 20);
        window.ConnectionDialog()->reject();
        window.ConnectionChart()->close();
        rig.Splash.hide();
        rig.Warning.hide();
    }

    // A switch retells the rates the message panel still shows (a newer message stays) and
    // the search panel's count, at once.
    void ALanguageSwitchRetellsTheRatesAndTheSearchCount() {
        TViewRig rig(false);
        TServerWindow& window = rig.Window;
        rig.View.ShowStatus(PanelMessage, "Входящая: 1.00 байт/с.");
        rig.View.ReplaceStatus(PanelMessage, "Входящая: 1.00 байт/с.", "Incoming: 1.00 bytes/s.");
        QTRY_COMPARE_WITH_TIMEOUT(window.Panel(PanelMessage)->text(),
                                  QStringLiteral("Incoming: 1.00 bytes/s."), 5000);
        rig.View.ShowStatus(PanelMessage, "MQTT: Connected");
        rig.View.ReplaceStatus(PanelMessage, "Incoming: 1.00 bytes/s.", "Входящая: 1.00 байт/с.");
        QTest::qWait(50);
        QCOMPARE(window.Panel(PanelMessage)->text(), QStringLiteral("MQTT: Connected"));

        // The window's own first rate text before anything was measured.
        TViewRig fresh(false);
        const QString russianRates = fresh.Window.Panel(PanelMessage)->text();
        fresh.Window.ApplyLanguage(EnglishFile(), "English");
        QVERIFY(fresh.Window.Panel(PanelMessage)->text() != russianRates);
        QVERIFY(!test_support::HasCyrillic(fresh.Window.Panel(PanelMessage)->text()));

        window.GatewayGrid()->ApplyBatch(GatewayLines(2));
        TSearchBar* search = window.GatewayGrid()->Search();
        search->TextField()->setText(QStringLiteral("ABC"));
        QVERIFY(search->Find(true));
        QCOMPARE(search->ResultLabel()->text(), QStringLiteral("(1 из 2)"));
        window.ApplyLanguage(EnglishFile(), "English");
        QCOMPARE(search->ResultLabel()->text(), QStringLiteral("(1 of 2)"));
    }

    // Raised over a modal dialog (the settings dialog's port check), the warning takes the
    // clicks: its own OK closes it, and the dialog is usable again afterwards.
    void TheWarningOverAModalDialogClosesWithItsOwnOk() {
        TViewRig rig(false);
        rig.Window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rig.Window));
        QDialog modal(&rig.Window);
        modal.setModal(true);
        auto* field = new QCheckBox(QStringLiteral("box"), &modal);
        modal.open();
        QVERIFY(QTest::qWaitForWindowExposed(&modal));
        rig.View.ShowMessageBox("Порт занят", "warn.png");
        QTRY_VERIFY_WITH_TIMEOUT(rig.Warning.isVisible(), 5000);
        QVERIFY(QTest::qWaitForWindowExposed(&rig.Warning));
        // Through the window system, which drops input to a window a modal one blocks.
        const auto click = [](QWidget* target) {
            QWidget* top = target->window();
            QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {},
                              target->mapTo(top, target->rect().center()));
        };
        click(rig.Warning.OkButton());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.Warning.isVisible(), 5000);
        click(field);
        QTRY_VERIFY_WITH_TIMEOUT(field->isChecked(), 5000);
        modal.reject();

        // Without a modal dialog the warning blocks nothing.
        rig.View.ShowMessageBox("Порт занят", "");
        QTRY_VERIFY_WITH_TIMEOUT(rig.Warning.isVisible(), 5000);
        QVERIFY(!rig.Warning.isModal());
        rig.Warning.hide();
    }

    // The picture of the port warning is shipped and found in the installation's Images.
    void ThePortWarningShowsItsPicture() {
        QTemporaryDir home;
        const auto images = std::filesystem::path(home.path().toStdString()) / "Images";
        std::filesystem::create_directories(images);
        std::filesystem::copy_file(std::filesystem::path(VEXA_SOURCE_DIR) /
                                       "resources/Images/warn.png",
                                   images / "warn.png");
        TWarningWindow warning(home.path().toStdString());
        warning.ShowWarning(QStringLiteral("taken"), QStringLiteral("warn.png"));
        QVERIFY(warning.HasPicture());
        warning.hide();
    }

    void ExportWritesTheShownGridToTheChosenFile() {
        QTemporaryDir home;
        TFakeControl control;
        TServerWindow window(control, Setup(home, false));
        ShowTwoRows(window, 0xABC0);

        // The menu item asks for the name in the dialog with the command's texts.
        window.ExportAction(TExportFormat::Csv)->trigger();
        QFileDialog* dialog = window.ExportDialog();
        QVERIFY(dialog != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 5000);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Сохранить таблицу шлюзов"));
        QVERIFY(dialog->nameFilters().join(' ').contains("*.csv"));
        emit dialog->fileSelected(home.filePath("report"));
        dialog->reject();

        std::ifstream in(home.filePath("report.csv").toStdString(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const std::string header = text.substr(0, text.find("\r\n"));
        // The shown columns only: not the hidden index, direction and spare columns, nor the
        // channel ports while they are off (18 of 22).
        QCOMPARE(std::count(header.begin(), header.end(), ';'), 17);
        QVERIFY(header.starts_with("Row;Шлюз №;Связь;"));
        QVERIFY(text.find("\r\n1;0000ABC1;2;") != std::string::npos);
        QVERIFY(text.find("\r\n2;0000ABC2;2;") != std::string::npos);
        QVERIFY(text.find(";Пс;") != std::string::npos);

        // The spreadsheet command keeps its extension rule and writes a workbook (a zip).
        QVERIFY(window.ExportGridTo(TExportFormat::Spreadsheet, home.filePath("book")).Written());
        std::ifstream book(home.filePath("book.xlsx").toStdString(), std::ios::binary);
        char magic[2] = {};
        book.read(magic, 2);
        QCOMPARE(std::string(magic, 2), std::string("PK"));

        // A name that cannot be written is said, and nothing is left.
        const QString bad = home.filePath("missing/report");
        QCOMPARE(window.ExportGridTo(TExportFormat::Html, bad).Outcome,
                 TExportResult::TOutcome::Failed);
        QVERIFY(window.ExportError() != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(window.ExportError()->isVisible(), 5000);
        QVERIFY(window.Panel(PanelMessage)->text().startsWith(QStringLiteral("Ошибка экспорта: ")));
        window.ExportError()->done(QMessageBox::Ok);
    }

    // "Описание соединений" → "Сохранение" writes the five columns the notes import reads,
    // whichever columns the grid shows, under the extension of what it writes.
    void DescriptionsSaveIsWhatTheNotesImportReadsBack() {
        QTemporaryDir home;
        TFakeControl control;
        TServerWindow window(control, Setup(home, false));
        ShowTwoRows(window, 0x1000000A, true);

        QVERIFY(window.ExportGridTo(TExportFormat::Descriptions, home.filePath("descriptions"))
                    .Written());
        SetWorkbookReaderProgram(VEXA_WORKBOOK_READER);
        const TOpenResult opened = OpenWorkbook(home.filePath("descriptions.xlsx").toStdString());
        QVERIFY2(opened.Workbook && !opened.Workbook->Sheets.empty(), opened.Error.c_str());
        const TSheet& sheet = opened.Workbook->Sheets.front();
        QCOMPARE(sheet.Rows.front().size(), std::size_t{5});
        const std::vector<TNotesLine> expected = {
            {"1", "1000000B", "860000000000001", "Пс", "note 1"},
            {"2", "1000000C", "860000000000002", "Пс", "note 2"},
        };
        QVERIFY(ReadNotesLines(sheet, "#") == expected);
    }

    // The core's hourly check asks the view where the window is: the frame the menu's check
    // passes, on the GUI thread; another thread gets nothing rather than a racy read.
    void TheViewTellsTheWindowsPlaceOnTheGuiThreadOnly() {
        TViewRig rig(false);
        rig.Window.setGeometry(120, 80, 900, 600);
        rig.Window.show();
        const QRect frame = rig.Window.frameGeometry();
        const auto place = rig.View.MainWindowPlace();
        QVERIFY(place.has_value());
        QCOMPARE(*place, (TWindowPlace{frame.left(), frame.top(), frame.width(), frame.height()}));
        std::optional<TWindowPlace> elsewhere = TWindowPlace{};
        std::thread([&] { elsewhere = rig.View.MainWindowPlace(); }).join();
        QVERIFY(!elsewhere.has_value());
    }

    void UpdateItemPlacesTheUpdaterOrSaysWhyNot() {
        QTemporaryDir home;
        TFakeControl control;
        TServerWindow window(control, Setup(home, false));
        control.UpdateResult = {ENOENT, 0};
        window.UpdateAction()->trigger();
        QCOMPARE(control.UpdatePlaces.size(), std::size_t{1});
        const QRect place = window.frameGeometry();
        QCOMPARE(control.UpdatePlaces[0],
                 (std::array<int, 4>{place.left(), place.top(), place.width(), place.height()}));
        const QString panel = window.Panel(PanelMessage)->text();
        QVERIFY2(panel.startsWith(QStringLiteral("Программа обновления не установлена")),
                 qPrintable(panel));
        QVERIFY(panel.endsWith(QStringLiteral("/Korvelupdate")));

        window.SetPanelText(PanelMessage, QString());
        control.UpdateResult = {0, 4242};
        window.UpdateAction()->trigger();
        QCOMPARE(control.UpdatePlaces.size(), std::size_t{2});
        QCOMPARE(window.Panel(PanelMessage)->text(), QString());
    }
};

} // namespace vexa

QTEST_MAIN(vexa::TServerWindowTest)
#include "server_window_test.moc"
