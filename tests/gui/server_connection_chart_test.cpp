// The connection chart window over a temporary installation folder, offscreen: the bars of
// a gateway's day, the no-data title that hides the chart, the calendar's marks, a past
// month opened from its archive, the slider and the wheel within their bounds, and panning.
#include "platform/clock.h"
#include "platform/datetime.h"
#include "server/logs/connection_chart.h"
#include "server/tables/table_file.h"
#include "server/ui/connection_chart_window.h"
#include "tests/unit/logs/zip_maker.h"

#include <QBarSeries>
#include <QBarSet>
#include <QCategoryAxis>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCharFormat>
#include <QWheelEvent>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace vexa {
namespace {

namespace fs = std::filesystem;

// A minute file with the gateway of entry 1 connected in the given minutes.
std::string MinuteFile(std::int64_t idd, std::initializer_list<int> minutes) {
    // The buffer is MinuteFileSize zero bytes, so every minute not listed below reads as not
    // connected; the identifier goes into bytes 192 to 199 low byte first.
    std::string bytes(MinuteFileSize, '\0');
    for (int i = 0; i < 8; ++i) {
        bytes[192 + static_cast<std::size_t>(i)] =
            static_cast<char>(static_cast<std::uint64_t>(idd) >> (8 * i) & 0xFF);
    }
    // Minute m lands in byte 200 + (m / 64) * 8 + (m % 64) / 8 at bit m % 8, so each run of 64
    // minutes fills eight bytes; for minute 600 that is 200 + 72 + 3 = byte 275, bit 0.
    for (const int m : minutes) {
        const std::size_t at =
            192 + 8 + static_cast<std::size_t>(m / 64) * 8 + static_cast<std::size_t>(m % 64) / 8;
        bytes[at] = static_cast<char>(bytes[at] | (1 << (m % 8)));
    }
    return bytes;
}

// Creates the parent folders first so a path under Log/ or Temp/ can be written on the first call;
// the binary stream keeps the zero bytes and the exact length.
void Put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the window reads the file.
    std::ofstream(file, std::ios::binary) << bytes;
}

// Sends one wheel notch to the widget (forward: away from the operator).
void Wheel(QWidget* widget, bool forward) {
    // The notch is aimed at the widget's centre, so it lands inside the widget whatever its size.
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    // An angle delta of 120 is one standard wheel notch in Qt; the pixel delta is left empty, so
    // only the angle counts.
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, forward ? 120 : -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(widget, &event);
}

// Only x is chosen by the caller; y is the widget's vertical middle, so a move or press at the
// plot's left edge stays inside the plot.
void Mouse(QWidget* widget, QEvent::Type type, int x, Qt::MouseButton button,
           Qt::MouseButtons buttons) {
    const QPointF at(x, widget->height() / 2.0);
    QMouseEvent event(type, at, widget->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

} // namespace

// Each test gets the same start from init: a clock fixed at noon on 15.03.2021 and two day files
// of gateway 0x10000002, one for that day and one for the day before.
class TConnectionChartTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        QVERIFY(Home.isValid());
        // "Today" is fixed here, so the titles, the calendar's selected day and the shown month
        // all come out as 15.03.2021 and March.
        Clock.Set(EncodeDateTime({2021, 3, 15, 12, 0, 0, 0}));
        SetClock(&Clock);
        // Minutes 600 to 602 are 10:00 to 10:02 of the fixed day.
        Put(Path() / "Log/log__15-03-2021_00-00.tlg", MinuteFile(0x10000002, {600, 601, 602}));
        // The first and last minutes of the day check that both ends of the 1440 bars are read.
        Put(Path() / "Log/log__14-03-2021_00-00.tlg", MinuteFile(0x10000002, {0, 1439}));
    }

    void cleanup() {
        SetClock(nullptr);
        // Home itself lasts as long as the test object, so the folders each test may fill are
        // removed here, leaving the next test only what init writes.
        fs::remove_all(Path() / "Log");
        fs::remove_all(Path() / "Temp");
        fs::remove_all(Path() / "Archive");
    }

    // Before OpenFor the title is only "...", the zoom is at 100 % and the opening label is
    // hidden.
    void OpensWithTheDaysBars() {
        TConnectionChartWindow window(Path());
        QCOMPARE(window.windowTitle(), QStringLiteral("График выхода на связь"));
        QCOMPARE(window.TitleLabel()->text(), QStringLiteral("..."));
        QCOMPARE(window.ZoomLabel()->text(), QStringLiteral("100 %"));
        QVERIFY(window.OpeningLabel()->isHidden());
        QVERIFY(window.OpenFor(QStringLiteral("10000002")));
        // Waits until the window is shown, so the isVisible checks below test the window and not a
        // hidden parent.
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(
            window.TitleLabel()->text(),
            QStringLiteral("Поминутный график выхода шлюза № 10000002 на связь за 15.03.2021"));
        QVERIFY(window.Plot()->isVisible());
        QCOMPARE(window.Series()->count(), 1);
        QBarSet* set = window.Series()->barSets().at(0);
        QCOMPARE(set->count(), 1440);
        for (int m = 0; m < 1440; ++m) {
            // Only minutes 600, 601 and 602 from the day file are 1; every other bar must be 0.
            const qreal expected = m >= 600 && m <= 602 ? 1 : 0;
            // A failing minute is reported by its number instead of through 1440 separate
            // comparisons.
            if (set->at(m) != expected) {
                QFAIL(qPrintable(QStringLiteral("minute %1 is %2").arg(m).arg(set->at(m))));
            }
        }
        QCOMPARE(set->pen().style(), Qt::NoPen);
        QCOMPARE(set->color(), QColor(0, 128, 255));
        // With bars one unit wide and the axis from -0.5 to 1439.5, bar m covers m - 0.5 to m +
        // 0.5, so the 1440 bars fill the day with no gaps.
        QCOMPARE(window.Series()->barWidth(), 1.0);
        QCOMPARE(window.TimeAxis()->min(), -0.5);
        QCOMPARE(window.TimeAxis()->max(), 1439.5);
        // Minute 600 is 10 * 60, so the hour labels must include "10:00".
        QVERIFY(window.TimeAxis()->categoriesLabels().contains(QStringLiteral("10:00")));

        // The calendar: today's month, today selected, the days with files marked.
        QCOMPARE(window.Calendar()->selectedDate(), QDate(2021, 3, 15));
        QCOMPARE(window.Calendar()->monthShown(), 3);
        // Both days with a file carry the mark: blue background, white text and the tooltip.
        for (const QDate day : {QDate(2021, 3, 14), QDate(2021, 3, 15)}) {
            const QTextCharFormat mark = window.Calendar()->dateTextFormat(day);
            QCOMPARE(mark.background().color(), QColor(Qt::blue));
            QCOMPARE(mark.foreground().color(), QColor(Qt::white));
            QCOMPARE(mark.toolTip(), QStringLiteral("Есть данные"));
        }
        QVERIFY(window.Calendar()->dateTextFormat(QDate(2021, 3, 13)).toolTip().isEmpty());

        // Another day picked in the calendar.
        window.Calendar()->setSelectedDate(QDate(2021, 3, 14));
        // Picking the 14th reloads the bars from the other file: its minutes 0 and 1439 are set,
        // and 600, set only on the 15th, is cleared.
        QCOMPARE(window.Series()->barSets().at(0)->at(0), 1.0);
        QCOMPARE(window.Series()->barSets().at(0)->at(1439), 1.0);
        QCOMPARE(window.Series()->barSets().at(0)->at(600), 0.0);

        // A day without a file: an empty chart under the day's title.
        window.Calendar()->setSelectedDate(QDate(2021, 3, 10));
        // No file for the 10th gives a series with no set, yet the plot stays visible, unlike an
        // unknown gateway, which hides it.
        QCOMPARE(window.Series()->count(), 0);
        QVERIFY(window.Plot()->isVisible());
        QCOMPARE(
            window.TitleLabel()->text(),
            QStringLiteral("Поминутный график выхода шлюза № 10000002 на связь за 10.03.2021"));

        window.CloseButton()->click();
        QVERIFY(!window.isVisible());
    }

    // 0x1000000F is absent from the day file, so the title reports no data and the plot is hidden.
    void AGatewayWithoutEntryHidesTheChart() {
        TConnectionChartWindow window(Path());
        QVERIFY(window.OpenFor(QStringLiteral("1000000F")));
        QCOMPARE(window.TitleLabel()->text(),
                 QStringLiteral("Нет данных по шлюзу № 1000000F за 15.03.2021"));
        QVERIFY(window.Plot()->isHidden());
        QCOMPARE(window.Series()->count(), 0);

        // Opened again for a gateway with data, the chart comes back.
        QVERIFY(window.OpenFor(QStringLiteral("10000002")));
        QVERIFY(window.Plot()->isVisible());
        QCOMPARE(window.Series()->count(), 1);

        // Not a number: the window closes and stays closed.
        QVERIFY(!window.OpenFor(QStringLiteral("")));
        QVERIFY(!window.isVisible());
        QVERIFY(!window.OpenFor(QStringLiteral("zz")));
        QVERIFY(!window.isVisible());
        // A failed open leaves the chart on the last gateway that opened.
        QCOMPARE(window.Chart().Gateway(), 0x10000002);
    }

    void PastMonthsComeFromTheirArchives() {
        fs::create_directories(Path() / "Archive");
        // The archive is named for 01.03.2021 but holds February's day files, stored under
        // backslash paths.
        test::MakeZip(Path() / "Archive/VexaLogs__01-03-2021_00-00.zip",
                      {{"Log\\log__10-02-2021_00-00.tlg", MinuteFile(0x10000002, {700})},
                       {"Log\\log__11-02-2021_00-00.tlg", "short"}});
        TConnectionChartWindow window(Path());
        QVERIFY(window.OpenFor(QStringLiteral("10000002")));

        // Turning the calendar to February takes the month from its archive; it is extracted into
        // Temp/Log.
        window.Calendar()->setCurrentPage(2021, 2);
        // Once the month is open, the opening label is hidden again and no unavailable message is
        // up.
        QVERIFY(window.Chart().ArchiveMonthOpen());
        QVERIFY(window.OpeningLabel()->isHidden());
        QVERIFY(!window.UnavailableMessage()->isVisible());
        QVERIFY(fs::exists(Path() / "Temp/Log/log__10-02-2021_00-00.tlg"));
        QCOMPARE(window.Calendar()->dateTextFormat(QDate(2021, 2, 10)).toolTip(),
                 QStringLiteral("Есть данные"));
        window.Calendar()->setSelectedDate(QDate(2021, 2, 10));
        QCOMPARE(window.Series()->count(), 1);
        QCOMPARE(window.Series()->barSets().at(0)->at(700), 1.0);
        // A file that is not a minute file: an empty chart, no crash.
        window.Calendar()->setSelectedDate(QDate(2021, 2, 11));
        QCOMPARE(window.Series()->count(), 0);

        // A month without an archive.
        window.Calendar()->setCurrentPage(2021, 4);
        // QTRY keeps the event loop running for up to 5 seconds, so a message that appears only
        // after later events is still caught.
        QTRY_VERIFY_WITH_TIMEOUT(window.UnavailableMessage()->isVisible(), 5000);
        QCOMPARE(window.UnavailableMessage()->text(), QStringLiteral("Архив с данными недоступен"));
        window.UnavailableMessage()->accept();

        // Back to the current month: the extracted month is gone, the live folder shows.
        window.Calendar()->setCurrentPage(2021, 3);
        QVERIFY(!window.Chart().ArchiveMonthOpen());
        QVERIFY(!fs::exists(Path() / "Temp/Log"));
        window.Calendar()->setSelectedDate(QDate(2021, 3, 15));
        QCOMPARE(window.Series()->barSets().at(0)->at(601), 1.0);
    }

    void TheWheelAndTheSliderZoomWithinBounds() {
        TConnectionChartWindow window(Path());
        QVERIFY(window.OpenFor(QStringLiteral("10000002")));
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Mouse and wheel events go to the viewport, the widget that draws the chart.
        QWidget* plot = window.Plot()->viewport();
        const int left = qRound(window.Plot()->chart()->plotArea().left());
        // Makes sure the plot area has a real width once exposed, so the positions left and left +
        // 300 used below are meaningful.
        QVERIFY(window.Plot()->chart()->plotArea().width() > 100);

        // Backward at 100 %: nothing moves.
        Wheel(window.ZoomSlider(), false);
        QCOMPARE(window.ZoomSlider()->value(), 0);
        QCOMPARE(window.ZoomLabel()->text(), QStringLiteral("100 %"));
        QCOMPARE(window.TimeAxis()->min(), -0.5);

        // Forward with the mouse at the plot's left edge: the left bound stays.
        Mouse(plot, QEvent::MouseMove, left, Qt::NoButton, Qt::NoButton);
        Wheel(plot, true);
        // One notch moves the slider by 5; the window is 1440 - 2 * 5 = 1430 minutes wide, from 0
        // to 1430, shown as -0.5 to 1429.5.
        QCOMPARE(window.ZoomSlider()->value(), 5);
        QCOMPARE(window.Zoom().Window(), (TAxisWindow{0, 1430}));
        QCOMPARE(window.TimeAxis()->min(), -0.5);
        QCOMPARE(window.TimeAxis()->max(), 1429.5);
        QCOMPARE(window.ZoomLabel()->text(), QStringLiteral("100%"));
        QVERIFY(window.Zoom().SliderHandling());

        // The wheel over the calendar zooms too, up to 715 and no further.
        for (int i = 0; i < 200; ++i) {
            Wheel(window.Calendar(), true);
        }
        QCOMPARE(window.ZoomSlider()->value(), 715);
        QCOMPARE(window.ZoomLabel()->text(), QStringLiteral("14400%"));
        QCOMPARE(window.TimeAxis()->max() - window.TimeAxis()->min(), 10.0);
        // A wheel over the calendar zooms the chart and does not turn the calendar's month.
        QCOMPARE(window.Calendar()->monthShown(), 3);

        // A drag of the slider after the wheel applies its own step.
        window.ZoomSlider()->setValue(360);
        // Value 360 leaves 1440 - 720 = 720 minutes, half the day, hence "200%".
        QCOMPARE(window.Zoom().Window().Max - window.Zoom().Window().Min, 720.0);
        QCOMPARE(window.ZoomLabel()->text(), QStringLiteral("200%"));

        // Panning with the left button: dragging to the left shows later minutes.
        const double before = window.TimeAxis()->min();
        // A press, a move 200 pixels to the left and a release with the left button held make one
        // drag.
        Mouse(plot, QEvent::MouseButtonPress, left + 300, Qt::LeftButton, Qt::LeftButton);
        Mouse(plot, QEvent::MouseMove, left + 100, Qt::NoButton, Qt::LeftButton);
        Mouse(plot, QEvent::MouseButtonRelease, left + 100, Qt::LeftButton, Qt::NoButton);
        QVERIFY(window.TimeAxis()->min() > before);
        // Panning shifts the window but keeps its width of 720 minutes.
        QCOMPARE(window.TimeAxis()->max() - window.TimeAxis()->min(), 720.0);

        // Back out fully: the whole day.
        for (int i = 0; i < 200; ++i) {
            Wheel(plot, false);
        }
        QCOMPARE(window.ZoomSlider()->value(), 0);
        QCOMPARE(window.TimeAxis()->min(), -0.5);
        QCOMPARE(window.TimeAxis()->max(), 1439.5);
    }

    void TextsFollowTheLanguage() {
        TConnectionChartWindow window(Path());
        // The four texts go to the window title, the zoom label, the opening label and the close
        // button, in that order, as the checks below show.
        window.SetTexts({QStringLiteral("Connection chart"), QStringLiteral("Zoom"),
                         QStringLiteral("Opening archive..."), QStringLiteral("Close")});
        QCOMPARE(window.windowTitle(), QStringLiteral("Connection chart"));
        QCOMPARE(window.CloseButton()->text(), QStringLiteral("Close"));
        QCOMPARE(window.OpeningLabel()->text(), QStringLiteral("Opening archive..."));
    }

  private:
    // Converts the temporary folder's path to a filesystem path for the fixture and the window.
    fs::path Path() const { return Home.path().toStdString(); }

    // One temporary folder serves every test of the object and is removed with it.
    QTemporaryDir Home;
    TFixedClock Clock;
};

} // namespace vexa

// QTEST_MAIN builds the application object that the widgets in these tests need.
QTEST_MAIN(vexa::TConnectionChartTest)
#include "server_connection_chart_test.moc"
