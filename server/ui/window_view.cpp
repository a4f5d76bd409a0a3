/*
 * Carries updates from worker threads to the GUI windows. Status panels, progress and message
 * boxes go through a TStatusQueue, and Apply drains it on this object's thread, posted once per
 * batch by Schedule. Grid row batches and the column choice wait under GridLock and are drained by
 * ApplyGridBatches. Terminal lines go straight to the terminal window held in Terminal. Other
 * calls post a lambda to this object's thread, the only place that touches the windows.
 */
#include "server/ui/window_view.h"

#include "server/ui/gateway_grid.h"
#include "server/ui/main_window.h"
#include "server/ui/splash_window.h"
#include "server/ui/terminal_window.h"
#include "server/ui/warning_window.h"

#include <QLabel>
#include <QMetaObject>

namespace vexa {

namespace {

// The explicit length means the string_view need not end in a null.
QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// Only references are kept, so the three windows must outlive this object and its posted calls.
TWindowView::TWindowView(TServerWindow& window, TSplashWindow& splash, TWarningWindow& warning,
                         QObject* parent)
    : QObject(parent), Window(window), Splash(splash), Warning(warning) {}

void TWindowView::Schedule() {
    // Posted to this object's (the GUI) thread; pending calls die with the object.
    QMetaObject::invokeMethod(this, &TWindowView::Apply, Qt::QueuedConnection);
}

// Only the call that starts a batch posts Apply: fifty texts for one panel before it runs cost one
// Apply, which shows the fiftieth.
void TWindowView::ShowStatus(int panel, std::string_view text) {
    if (Queue.SetPanel(panel, text)) {
        Schedule();
    }
}

void TWindowView::ReplaceStatus(int panel, std::string_view shown, std::string_view text) {
    // This bypasses the queue, so it is ordered with Schedule's posts and not merged into a batch.
    QMetaObject::invokeMethod(
        this,
        [this, panel, shown = FromUtf8(shown), text = FromUtf8(text)] {
            // Any batch of texts sent before this call was posted before it and is on show.
            if (panel >= 0 && panel < TServerWindow::PanelCount &&
                Window.Panel(panel)->text() == shown) {
                // It replaces only while the panel still shows the expected text, so a newer text
                // is never overwritten.
                Window.SetPanelText(panel, text);
            }
        },
        Qt::QueuedConnection);
}

void TWindowView::ShowProgress(int percent, std::string_view text) {
    if (Queue.SetProgress(percent, text)) {
        Schedule();
    }
}

void TWindowView::ShowMessageBox(std::string_view text, std::string_view image) {
    if (Queue.AddMessageBox(text, image)) {
        Schedule();
    }
}

// Only the latest choice is kept; a drain that finds none leaves the columns alone.
void TWindowView::ShowOptionalColumns(bool trafficColumns, bool fixedPortColumn) {
    {
        std::lock_guard lock(GridLock);
        Columns = std::make_pair(trafficColumns, fixedPortColumn);
    }
    QMetaObject::invokeMethod(this, &TWindowView::ApplyGridBatches, Qt::QueuedConnection);
}

void TWindowView::AddTerminalLine(std::string_view line) {
    // With no terminal window attached, the line is dropped.
    if (TTerminalWindow* terminal = Terminal.load()) {
        terminal->AddLine(line);
    }
}

void TWindowView::CloseTerminal() {
    if (TTerminalWindow* terminal = Terminal.load()) {
        terminal->SessionEnded();
    }
}

void TWindowView::ShowTerminalMenu(bool visible) {
    // Queued like the columns: the settings may be read on another thread.
    QMetaObject::invokeMethod(
        this, [this, visible] { Window.GatewayGrid()->ShowTerminalItem(visible); },
        Qt::QueuedConnection);
}

void TWindowView::ShowGridRows(TGridBatch&& batch) {
    // This is true only for the batch that finds the list empty, so a burst posts one drain.
    bool first = false;
    {
        std::lock_guard lock(GridLock);
        first = GridBatches.empty();
        GridBatches.push_back(std::move(batch));
    }
    // On the GUI thread, this batch and any queued before it apply at once, in order.
    if (QThread::currentThread() == thread()) {
        ApplyGridBatches();
    } else if (first) {
        QMetaObject::invokeMethod(this, &TWindowView::ApplyGridBatches, Qt::QueuedConnection);
    }
}

// The window's geometry is read only on its own thread; any other caller gets nothing.
std::optional<TWindowPlace> TWindowView::MainWindowPlace() const {
    if (QThread::currentThread() != thread()) {
        return std::nullopt;
    }
    const QRect frame = Window.frameGeometry();
    return TWindowPlace{frame.left(), frame.top(), frame.width(), frame.height()};
}

void TWindowView::ApplyGridBatches() {
    std::vector<TGridBatch> batches;
    std::optional<std::pair<bool, bool>> columns;
    {
        std::lock_guard lock(GridLock);
        // The lists are swapped out under the lock and applied after it, so producers never wait
        // on grid work.
        batches.swap(GridBatches);
        columns.swap(Columns);
    }
    TGatewayGrid& grid = *Window.GatewayGrid();
    for (TGridBatch& batch : batches) {
        grid.ApplyBatch(std::move(batch));
    }
    if (columns) {
        grid.ShowOptionalColumns(columns->first, columns->second);
    }
}

void TWindowView::Apply() {
    TStatusQueue::TBatch batch = Queue.Take();
    ++Batches;
    ApplyThread = QThread::currentThread();
    for (int i = 0; i < TStatusQueue::PanelCount; ++i) {
        if (const auto& text = batch.Panels[static_cast<std::size_t>(i)]) {
            Window.SetPanelText(i, FromUtf8(*text));
            ++PanelTexts;
        }
    }
    if (batch.Progress) {
        Splash.SetProgress(batch.Progress->Percent, FromUtf8(batch.Progress->Text));
        // The end of the start-up shows the main window, once.
        if (batch.Progress->Percent >= 100 && !StartupShown) {
            StartupShown = true;
            Window.ShowFromTray();
        }
    }
    // One warning window: the last box of the batch is what stays on the screen.
    if (!batch.MessageBoxes.empty()) {
        // Earlier boxes of the same batch are replaced by this one before the window can show
        // them.
        const auto& last = batch.MessageBoxes.back();
        Warning.ShowWarning(FromUtf8(last.Text), FromUtf8(last.Image));
    }
}

} // namespace vexa
