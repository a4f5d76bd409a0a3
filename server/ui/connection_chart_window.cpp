// The connection chart window. Every number it shows (titles, bars, the visible minutes,
// the zoom label, the marks) comes from the core; the window turns them into widgets and
// turns the operator's clicks, drags and wheel steps into core calls.
#include "server/ui/connection_chart_window.h"

#include "platform/clock.h"

#include <QBarSeries>
#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QSlider>
#include <QTextCharFormat>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QWheelEvent>
#include <algorithm>
#include <utility>

namespace vexa {
namespace {

// Shows one gateway's day as a bar per minute, beside a calendar for picking days and months and a
// slider for zoom. The core owns every number: OpenFor lets it choose the gateway, and a
// non-spontaneous show resets to today, refreshes the day marks and builds the chart. Calendar
// signals reach ShowDay and ShowMonth only while Programmatic is false, so the window's own page
// and selection changes start no second month opening or build. Wheel steps, slider moves and
// drags all go through ZoomState, and each change ends in ApplyZoom, which rebuilds the time axis
// labels for the current plot width.
constexpr int LeftColumnWidth = 150;
constexpr int CalendarHeight = 160;
// The colour of every bar set that Build creates.
const QColor SeriesColour(0, 128, 255);

// The size is passed explicitly, so the text's full length is converted without relying on a
// terminating zero.
QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// No check is made here; fields out of range give an invalid QDate.
QDate ToQDate(const TDayDate& date) {
    return QDate(date.Year, date.Month, date.Day);
}

TDayDate FromQDate(const QDate& date) {
    return {date.year(), date.month(), date.day()};
}

} // namespace

// The base draws the cell first, so the red frame lies on top of any date format set by
// RefreshMarks.
void TChartCalendar::paintCell(QPainter* painter, const QRect& rect, QDate date) const {
    QCalendarWidget::paintCell(painter, rect, date);
    if (date == Today) {
        painter->save();
        painter->setPen(QPen(Qt::red, 1));
        painter->setBrush(Qt::NoBrush);
        // Shrunk by one pixel on the right and bottom so the one-pixel pen stays inside this cell
        // instead of drawing into the next.
        painter->drawRect(rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }
}

// Tracking on both the view and its viewport makes moves arrive with no button held, so
// MouseMovedTo reports the pointer all the time; the rubber band is off so a left drag pans
// instead of selecting.
TChartPlot::TChartPlot(QChart* chart, QWidget* parent) : QChartView(chart, parent) {
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setRubberBand(QChartView::NoRubberBand);
}

// Only the left button starts a pan, and its press is accepted here; other buttons keep the base
// behaviour.
void TChartPlot::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        Panning = true;
        LastX = qRound(event->position().x());
        setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    QChartView::mousePressEvent(event);
}

// The position is sent relative to the plot area's left edge: a pointer at x 130 with the plot
// area starting at 50 sends 80. LastX is updated on every dragged move, so the Dragged steps add
// up to the whole drag.
void TChartPlot::mouseMoveEvent(QMouseEvent* event) {
    const int x = qRound(event->position().x());
    emit MouseMovedTo(x - qRound(chart()->plotArea().left()));
    if (Panning && (event->buttons() & Qt::LeftButton)) {
        const int moved = x - LastX;
        LastX = x;
        if (moved != 0) {
            emit Dragged(moved);
        }
    }
    QChartView::mouseMoveEvent(event);
}

// A release ends the pan only if a left press here began it.
void TChartPlot::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && Panning) {
        Panning = false;
        unsetCursor();
        event->accept();
        return;
    }
    QChartView::mouseReleaseEvent(event);
}

// Every widget must exist before SetTexts runs, and the wheel filters installed at the end reach
// only the children created by then.
TConnectionChartWindow::TConnectionChartWindow(std::filesystem::path home, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      Core(std::move(home)) {
    resize(1100, 426);
    setMinimumSize(580, 280);

    Title = new QLabel(QStringLiteral("..."), this);
    Title->setAlignment(Qt::AlignCenter);
    QFont titleFont = Title->font();
    titleFont.setBold(true);
    Title->setFont(titleFont);

    auto* left = new QWidget(this);
    CalendarView = new TChartCalendar(left);
    // The default texts serve until SetTexts is given others.
    CalendarView->setLocale(TChartTexts{}.Locale);
    CalendarView->setFirstDayOfWeek(Qt::Monday);
    CalendarView->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    CalendarView->setHorizontalHeaderFormat(QCalendarWidget::ShortDayNames);
    CalendarView->setGridVisible(false);
    // The locale's short names are "пн", "вт", ...; the calendar shows "Пн", "Вт", ...
    QTextCharFormat header = CalendarView->headerTextFormat();
    header.setFontCapitalization(QFont::Capitalize);
    CalendarView->setHeaderTextFormat(header);
    QFont small = CalendarView->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    CalendarView->setFont(small);
    // The column's width and the calendar's height suit a narrow font; a wider one must not
    // cut the last day of the week off.
    left->setFixedWidth(std::max(LeftColumnWidth, CalendarView->minimumSizeHint().width()));
    CalendarView->setFixedHeight(
        std::max(CalendarHeight, CalendarView->minimumSizeHint().height()));

    ZoomCaption = new QLabel(left);
    Slider = new QSlider(Qt::Horizontal, left);
    Slider->setRange(0, ZoomMaxPosition);
    Slider->setTickPosition(QSlider::NoTicks);
    // This placeholder stays until the first wheel step or slider move sets the zoom label.
    ZoomText = new QLabel(QStringLiteral("100 %"), left);
    Opening = new QLabel(left);
    // Shown only while OpenMonthIfNew waits for the core.
    Opening->hide();
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addWidget(CalendarView);
    leftLayout->addWidget(ZoomCaption);
    leftLayout->addWidget(Slider);
    leftLayout->addWidget(ZoomText);
    leftLayout->addWidget(Opening);
    leftLayout->addStretch(1);

    ChartItem = new QChart();
    ChartItem->legend()->hide();
    ChartItem->setAnimationOptions(QChart::NoAnimation);
    ChartItem->setMargins(QMargins(4, 4, 8, 4));
    Bars = new QBarSeries();
    // A width of 1.0 makes neighbouring minute bars touch, leaving no gaps.
    Bars->setBarWidth(1.0);
    Bars->setLabelsVisible(false);
    ChartItem->addSeries(Bars);
    Presence = new QValueAxis();
    // With this range a bar of value 1 fills two thirds of the height.
    Presence->setRange(0, 1.5);
    // Drawn in no colour rather than hidden: hidden labels leave the axis no room, and
    // its title then shrinks to an ellipsis.
    Presence->setLabelsColor(Qt::transparent);
    Presence->setTitleText(TChartTexts{}.Presence);
    Time = new QCategoryAxis();
    // Each label sits at its own value rather than centred between two.
    Time->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    Time->setTitleText(TChartTexts{}.Time);
    ChartItem->addAxis(Time, Qt::AlignBottom);
    ChartItem->addAxis(Presence, Qt::AlignLeft);
    Bars->attachAxis(Time);
    Bars->attachAxis(Presence);
    PlotView = new TChartPlot(ChartItem, this);
    PlotView->setRenderHint(QPainter::Antialiasing, false);

    Close = new QPushButton(this);
    Unavailable =
        new QMessageBox(QMessageBox::Warning, QString(), QString(), QMessageBox::Ok, this);
    // Non-modal, so the chart stays usable while the warning is shown.
    Unavailable->setWindowModality(Qt::NonModal);

    auto* middle = new QHBoxLayout();
    middle->addWidget(left);
    middle->addWidget(PlotView, 1);
    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    bottom->addWidget(Close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Title);
    layout->addLayout(middle, 1);
    layout->addLayout(bottom);
    SetTexts(TChartTexts{});

    connect(Close, &QPushButton::clicked, this, &QWidget::close);
    connect(CalendarView, &QCalendarWidget::selectionChanged, this, [this] {
        if (!Programmatic) {
            ShowDay(CalendarView->selectedDate());
        }
    });
    connect(CalendarView, &QCalendarWidget::currentPageChanged, this, [this](int year, int month) {
        if (!Programmatic) {
            ShowMonth(year, month);
        }
    });
    connect(Slider, &QSlider::valueChanged, this, &TConnectionChartWindow::SliderChanged);
    connect(PlotView, &TChartPlot::MouseMovedTo, this, [this](int x) { ZoomState.MouseMoved(x); });
    connect(PlotView, &TChartPlot::Dragged, this, [this](int pixels) {
        const double width = ChartItem->plotArea().width();
        if (width > 0) {
            const TAxisWindow& visible = ZoomState.Window();
            // Pixels become axis units: with 240 units visible over 960 pixels, a 60-pixel drag to
            // the right passes -15 to Pan.
            ZoomState.Pan(-pixels * (visible.Max - visible.Min) / width);
            ApplyZoom();
        }
    });
    // New labels may change the plot area once more; only a new width asks for new labels.
    connect(ChartItem, &QChart::plotAreaChanged, this, [this](const QRectF& area) {
        // LabelledWidth is the rounded width ApplyZoom last labelled for; a change of height alone
        // is ignored.
        if (qRound(area.width()) != LabelledWidth) {
            ApplyZoom();
        }
    });
    // The bar's index is passed to MinuteLabel as the minute of the day; leaving a bar (status
    // false) does nothing here.
    connect(Bars, &QBarSeries::hovered, this, [](bool status, int index, QBarSet*) {
        if (status) {
            QToolTip::showText(QCursor::pos(), FromUtf8(MinuteLabel(index)));
        }
    });

    // The wheel zooms wherever it turns over the window, the calendar and slider included.
    for (QWidget* child : findChildren<QWidget*>()) {
        child->installEventFilter(this);
    }
    installEventFilter(this);
    // Sets an initial axis before the window is first shown.
    ApplyZoom();
}

// Called from the constructor too, while the window is hidden, so nothing is rebuilt then.
void TConnectionChartWindow::SetTexts(const TChartTexts& texts) {
    setWindowTitle(texts.Caption);
    ZoomCaption->setText(texts.Zoom);
    Opening->setText(texts.Opening);
    Close->setText(texts.Close);
    Unavailable->setWindowTitle(texts.Caption);
    Unavailable->setText(texts.Unavailable);
    Presence->setTitleText(texts.Presence);
    Time->setTitleText(texts.Time);
    CalendarView->setLocale(texts.Locale);
    // The narrow column holds two letters a day ("Пн"); longer short names ("Mon") would be
    // cut to an ellipsis, so such a language shows one letter.
    CalendarView->setHorizontalHeaderFormat(texts.Locale.dayName(1, QLocale::ShortFormat).size() > 2
                                                ? QCalendarWidget::SingleLetterDayNames
                                                : QCalendarWidget::ShortDayNames);
    HasDataText = texts.HasData;
    // toStdString yields UTF-8, the encoding FromUtf8 reads back in the titles the core returns.
    Core.SetTitleFormats(texts.Title.toStdString(), texts.NoData.toStdString());
    // What is on show now takes the new words at once, not at the next pick.
    if (isVisible()) {
        RefreshMarks();
        Build(CalendarView->selectedDate());
    }
}

bool TConnectionChartWindow::OpenFor(const QString& gridText) {
    // Closing first makes the show below a fresh, non-spontaneous one, so the window starts again
    // at today.
    if (isVisible()) {
        close();
    }
    // When the core rejects the grid text the window stays closed and the caller gets false.
    if (!Core.ChooseGateway(gridText.toStdString())) {
        return false;
    }
    CentreOnParent();
    show();
    raise();
    activateWindow();
    return true;
}

void TConnectionChartWindow::CentreOnParent() {
    const QWidget* owner = parentWidget();
    // Without a visible parent the window is left where the system places it.
    if (owner == nullptr || !owner->isVisible()) {
        return;
    }
    const QRect place = owner->frameGeometry();
    move(place.center() - QPoint(width() / 2, height() / 2));
}

QDate TConnectionChartWindow::Today() const {
    return ToQDate(DayDateOf(Now()));
}

void TConnectionChartWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) {
        return; // restored from the task bar, not opened
    }
    // Programmatic stays true while the page and selection are set, so their signals start no
    // month opening or build; OpenYear and OpenMonth are recorded without Core.OpenMonth, so the
    // first pick within this month does not reopen it.
    Core.Show();
    const QDate today = Today();
    CalendarView->SetToday(today);
    Programmatic = true;
    CalendarView->setCurrentPage(today.year(), today.month());
    OpenYear = today.year();
    OpenMonth = today.month();
    RefreshMarks();
    CalendarView->setSelectedDate(today);
    Programmatic = false;
    Build(today);
}

void TConnectionChartWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    ApplyZoom();
}

bool TConnectionChartWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel) {
        // Whole notches only: a touchpad's small deltas add up to steps.
        WheelRest += static_cast<QWheelEvent*>(event)->angleDelta().y();
        while (WheelRest >= 120) {
            WheelRest -= 120;
            WheelStep(true);
        }
        while (WheelRest <= -120) {
            WheelRest += 120;
            WheelStep(false);
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TConnectionChartWindow::ShowDay(const QDate& date) {
    if (!date.isValid()) {
        return;
    }
    // The month is opened before building, so a day picked from another month is built with that
    // month open.
    OpenMonthIfNew(date.year(), date.month());
    Build(date);
}

void TConnectionChartWindow::ShowMonth(int year, int month) {
    OpenMonthIfNew(year, month);
    RefreshMarks();
}

void TConnectionChartWindow::OpenMonthIfNew(int year, int month) {
    if (year == OpenYear && month == OpenMonth) {
        return;
    }
    OpenYear = year;
    OpenMonth = month;
    // repaint draws the label at once; Core.OpenMonth runs on this thread, so a queued update
    // would only be drawn after it returns.
    Opening->show();
    Opening->repaint();
    const TMonthOpening opened = Core.OpenMonth(year, month, FromQDate(Today()));
    if (opened.ArchiveMonthOpen) {
        RefreshMarks();
    }
    if (opened.Unavailable) {
        Unavailable->show();
    }
    Opening->hide();
}

void TConnectionChartWindow::RefreshMarks() {
    QTextCharFormat mark;
    mark.setBackground(Qt::blue);
    mark.setForeground(Qt::white);
    mark.setToolTip(HasDataText);
    for (const TDayDate& date : Core.Marks()) {
        CalendarView->setDateTextFormat(ToQDate(date), mark);
    }
}

void TConnectionChartWindow::Build(const QDate& date) {
    const TChartBuild build = Core.Build(FromQDate(date));
    Title->setText(FromUtf8(build.Title));
    // One new set in place of the old: 1440 single updates would redraw 1440 times.
    Bars->clear();
    if (build.Outcome == TDayOutcome::Found) {
        QList<qreal> values;
        values.reserve(ChartMinutes);
        for (const std::uint8_t bar : build.Bars) {
            values.append(bar);
        }
        auto* set = new QBarSet(QString());
        set->append(values);
        set->setColor(SeriesColour);
        // Bars narrower than a pixel vanish behind their outline.
        set->setPen(Qt::NoPen);
        Bars->append(set);
    }
    // Keep leaves the plot as the last build left it.
    switch (build.Visibility) {
    case TChartBuild::TVisibility::Show:
        PlotView->show();
        break;
    case TChartBuild::TVisibility::Hide:
        PlotView->hide();
        break;
    case TChartBuild::TVisibility::Keep:
        break;
    }
}

void TConnectionChartWindow::WheelStep(bool forward) {
    const auto position = ZoomState.Wheel(forward, qRound(ChartItem->plotArea().width()));
    // Nothing is redrawn when the core reports no new position.
    if (!position) {
        return;
    }
    // The slider's echo of this move is swallowed by the core (it zooms once, not twice).
    Slider->setValue(*position);
    ApplyZoom();
    ZoomText->setText(FromUtf8(ZoomState.Label()));
}

void TConnectionChartWindow::SliderChanged(int position) {
    // False for the slider's echo of a wheel step, which has already been applied.
    if (ZoomState.SliderMoved(position)) {
        ApplyZoom();
        ZoomText->setText(FromUtf8(ZoomState.Label()));
    }
}

void TConnectionChartWindow::ApplyZoom() {
    const TAxisWindow& visible = ZoomState.Window();
    const auto [min, max] = BarAxisRange(visible);
    const QFontMetrics metrics(Time->labelsFont());
    // Room for one label: the width of "00:00" in the axis font plus 16 pixels.
    const int labelWidth = metrics.horizontalAdvance(QStringLiteral("00:00")) + 16;
    const int plotWidth = qRound(ChartItem->plotArea().width());
    // Stored before the labels change, so the plotAreaChanged the new labels may cause with the
    // same width does not call this again.
    LabelledWidth = plotWidth;
    for (const QString& label : Time->categoriesLabels()) {
        Time->remove(label);
    }
    // The first category starts one unit below the range's minimum.
    Time->setStartValue(min - 1);
    for (const TAxisLabel& label :
         AxisLabels(visible, plotWidth > 0 ? plotWidth : width(), labelWidth)) {
        Time->append(FromUtf8(label.Text), label.At);
    }
    Time->setRange(min, max);
}

} // namespace vexa
