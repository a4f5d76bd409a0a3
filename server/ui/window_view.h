// The operator view of the windowed server. Calls come from any thread; they only fill a
// coalescing queue, and the first call of a batch posts one queued call to the GUI thread,
// which applies the latest text of each panel, the latest progress and the message boxes.
// No widget is ever touched from another thread, and a flood of texts costs one event.
#pragma once

#include "server/core/operator_view.h"
#include "server/ui/status_queue.h"

#include <QObject>
#include <QThread>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vexa {

class TServerWindow;
class TSplashWindow;
class TTerminalWindow;
class TWarningWindow;

class TWindowView final : public QObject, public TOperatorView {
    Q_OBJECT

  public:
    // The widgets belong to the GUI thread (this object's thread) and outlive the view.
    TWindowView(TServerWindow& window, TSplashWindow& splash, TWarningWindow& warning,
                QObject* parent = nullptr);

    void ShowStatus(int panel, std::string_view text) override;
    // Queued behind the texts sent before it, so it compares with what they left.
    void ReplaceStatus(int panel, std::string_view shown, std::string_view text) override;
    void ShowProgress(int percent, std::string_view text) override;
    void ShowMessageBox(std::string_view text, std::string_view image) override;
    // Straight into the terminal window's bounded queue (no wait for this thread); the
    // close is only posted, since the tables call it with TablesLock held.
    void AddTerminalLine(std::string_view line) override;
    void CloseTerminal() override;
    void ShowOptionalColumns(bool trafficColumns, bool fixedPortColumn) override;
    void ShowTerminalMenu(bool visible) override;
    bool WantsGridRows() const override { return true; }
    // Set on the GUI thread before the server's threads start; the window outlives them.
    void SetTerminalWindow(TTerminalWindow* terminal) { Terminal.store(terminal); }
    // On the GUI thread the batch goes to the grid at once; from another thread it waits
    // in order for the next queued call.
    void ShowGridRows(TGridBatch&& batch) override;
    // The main window's frame, read on the GUI thread only (the loop's thread in the
    // windowed server); other threads get nothing rather than a racy read of a widget.
    std::optional<TWindowPlace> MainWindowPlace() const override;

    // For tests: batches applied, panel texts applied, and the thread of the last batch.
    int BatchesApplied() const { return Batches; }
    int PanelTextsApplied() const { return PanelTexts; }
    QThread* LastApplyThread() const { return ApplyThread; }

  private:
    void Schedule();
    void Apply();
    void ApplyGridBatches();

    TServerWindow& Window;
    TSplashWindow& Splash;
    TWarningWindow& Warning;
    TStatusQueue Queue;
    std::mutex GridLock; // guards GridBatches and Columns
    std::vector<TGridBatch> GridBatches;
    std::optional<std::pair<bool, bool>> Columns;
    bool StartupShown = false;
    int Batches = 0;
    int PanelTexts = 0;
    QThread* ApplyThread = nullptr;
    std::atomic<TTerminalWindow*> Terminal{nullptr};
};

} // namespace vexa
