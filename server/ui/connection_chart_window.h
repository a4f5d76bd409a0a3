// The connection chart window: one gateway's minutes of one day as 1440 bars, a calendar
// that marks the days with minute files, and the zoom of the time axis. It draws what
// TConnectionChart and TChartZoom compute and decides nothing itself; it lives as long as
// the main window and is shown and hidden as needed.
#pragma once

#include "server/logs/connection_chart.h"

#include <QCalendarWidget>
#include <QChartView>
#include <QDate>
#include <QLocale>
#include <QString>
#include <QWidget>
#include <filesystem>

class QBarSeries;
class QCategoryAxis;
class QLabel;
class QMessageBox;
class QPushButton;
class QSlider;
class QValueAxis;

namespace vexa {

// Texts that the language file replaces (keys "F6", "L63", "L66", "B63", and our own for
// the rest), and the locale of the calendar's day and month names.
struct TChartTexts {
    QString Caption = QStringLiteral("График выхода на связь");
    QString Zoom = QStringLiteral("Масштаб");
    QString Opening = QStringLiteral("Архив открывается...");
    QString Close = QStringLiteral("Закрыть");
    QString Presence = QStringLiteral("Наличие связи");
    QString Time = QStringLiteral("Время");
    QString HasData = QStringLiteral("Есть данные");
    QString Unavailable = QStringLiteral("Архив с данными недоступен");
    // "%1" the gateway's number, "%2" the date.
    QString Title = QString::fromUtf8(ChartTitleFormat.data(), ChartTitleFormat.size());
    QString NoData = QString::fromUtf8(NoDataTitleFormat.data(), NoDataTitleFormat.size());
    QLocale Locale = QLocale(QLocale::Russian, QLocale::Russia);
};

// The month calendar with today framed.
class TChartCalendar final : public QCalendarWidget {
    Q_OBJECT

  public:
    using QCalendarWidget::QCalendarWidget;
    void SetToday(const QDate& today) { Today = today; }

  protected:
    void paintCell(QPainter* painter, const QRect& rect, QDate date) const override;

  private:
    QDate Today;
};

// The chart: remembers the mouse for the wheel and pans with the left button.
class TChartPlot final : public QChartView {
    Q_OBJECT

  public:
    explicit TChartPlot(QChart* chart, QWidget* parent = nullptr);

  signals:
    // x is relative to the plot area's left edge.
    void MouseMovedTo(int x);
    // The left button dragged the plot by pixels (positive: to the right).
    void Dragged(int pixels);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    bool Panning = false;
    int LastX = 0;
};

class TConnectionChartWindow final : public QWidget {
    Q_OBJECT

  public:
    // home: the installation folder ("Log", "Temp", "Archive"). parent: the main window,
    // on which the window is centred.
    explicit TConnectionChartWindow(std::filesystem::path home, QWidget* parent = nullptr);

    // The grid's command: closes the window if shown, takes gridText (the gateway number
    // column of the selected line) as the chosen gateway and shows the window. False, and
    // the window stays closed, when the text is not a number.
    bool OpenFor(const QString& gridText);
    void SetTexts(const TChartTexts& texts);

    // The calendar's day or month, as the operator picks them.
    void ShowDay(const QDate& date);
    void ShowMonth(int year, int month);
    // One wheel step over the window (forward zooms in).
    void WheelStep(bool forward);

    const TConnectionChart& Chart() const { return Core; }
    const TChartZoom& Zoom() const { return ZoomState; }
    TChartCalendar* Calendar() const { return CalendarView; }
    QSlider* ZoomSlider() const { return Slider; }
    QLabel* TitleLabel() const { return Title; }
    QLabel* ZoomLabel() const { return ZoomText; }
    QLabel* OpeningLabel() const { return Opening; }
    TChartPlot* Plot() const { return PlotView; }
    QBarSeries* Series() const { return Bars; }
    // The time axis: its range is the zoom window, its labels the times within it.
    QCategoryAxis* TimeAxis() const { return Time; }
    QPushButton* CloseButton() const { return Close; }
    QMessageBox* UnavailableMessage() const { return Unavailable; }

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Build(const QDate& date);
    void RefreshMarks();
    void OpenMonthIfNew(int year, int month);
    void SliderChanged(int position);
    // The time axis to the zoom window, with labels that fit the plot's width.
    void ApplyZoom();
    void CentreOnParent();
    QDate Today() const;

    TConnectionChart Core;
    TChartZoom ZoomState;
    // The calendar page whose folder is open, so that a click on a day of the next month
    // (which turns the page too) opens that month once, before its day is read.
    int OpenYear = 0;
    int OpenMonth = 0;
    // Set while the window itself moves the calendar: no operator's pick.
    bool Programmatic = false;
    int WheelRest = 0;
    // The plot width the time labels were chosen for.
    int LabelledWidth = -1;
    QString HasDataText = TChartTexts{}.HasData;

    QLabel* Title = nullptr;
    TChartCalendar* CalendarView = nullptr;
    QLabel* ZoomCaption = nullptr;
    QSlider* Slider = nullptr;
    QLabel* ZoomText = nullptr;
    QLabel* Opening = nullptr;
    QChart* ChartItem = nullptr;
    QBarSeries* Bars = nullptr;
    QCategoryAxis* Time = nullptr;
    QValueAxis* Presence = nullptr;
    TChartPlot* PlotView = nullptr;
    QPushButton* Close = nullptr;
    QMessageBox* Unavailable = nullptr;
};

} // namespace vexa
