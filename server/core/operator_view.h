// What the core tells the operator: status panels, the message panel, progress, terminal
// lines and message boxes. The windows and the headless runner both implement it; the core
// never knows which one it talks to. Calls may come from any thread.
#pragma once

#include "server/core/grid_rows.h"

#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// Status bar panels of the main window, by index.
enum TStatusPanel : int {
    PanelState = 0,    // started / stopped
    PanelGatePort = 1, // "TCP: 10000 UDP: 10005"
    PanelClientPort = 2,
    PanelMulti = 3,
    PanelTermPort = 4, // also the slot counts "gateways:clients"
    PanelTotal = 5,
    PanelOnline = 6,
    PanelClients = 7,
    PanelMessage = 8,
};

// A window's frame on the screen: left and top edges, width and height, in pixels.
struct TWindowPlace {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    bool operator==(const TWindowPlace&) const = default;
};

class TOperatorView {
  public:
    virtual ~TOperatorView() = default;
    virtual void ShowStatus(int panel, std::string_view text) = 0;
    // Puts text on the panel only while it still shows `shown` once the texts sent before
    // have arrived (a language switch retells a text without hiding a newer one). A view
    // that keeps no panels has nothing to replace.
    virtual void ReplaceStatus(int panel, std::string_view shown, std::string_view text) {
        (void)panel;
        (void)shown;
        (void)text;
    }
    virtual void ShowProgress(int percent, std::string_view text) = 0;
    virtual void ShowMessageBox(std::string_view text, std::string_view image) = 0;
    virtual void AddTerminalLine(std::string_view line) = 0;
    virtual void CloseTerminal() = 0;
    // Which optional parts of the main window the settings switch on.
    virtual void ShowOptionalColumns(bool trafficColumns, bool fixedPortColumn) = 0;
    virtual void ShowTerminalMenu(bool visible) = 0;
    // Whether the view shows a gateway grid: only then does the display tick copy the rows
    // it changed (a server without windows would copy them for nobody).
    virtual bool WantsGridRows() const { return false; }
    // The rows a display tick changed, copied out of the tables; called without TablesLock.
    virtual void ShowGridRows(TGridBatch&& batch) { (void)batch; }
    // Where the main window's frame stands, for a program placed over it (the updater);
    // nothing without a window, or when asked from a thread that may not read it.
    virtual std::optional<TWindowPlace> MainWindowPlace() const { return std::nullopt; }
};

// Swallows everything: for tests and for code that runs before a view exists.
class TNullView : public TOperatorView {
  public:
    void ShowStatus(int, std::string_view) override {}
    void ShowProgress(int, std::string_view) override {}
    void ShowMessageBox(std::string_view, std::string_view) override {}
    void AddTerminalLine(std::string_view) override {}
    void CloseTerminal() override {}
    void ShowOptionalColumns(bool, bool) override {}
    void ShowTerminalMenu(bool) override {}
};

// The view the core reports to; never null (a TNullView until one is installed).
TOperatorView& View();
// Installs a view; nullptr puts the null view back. The caller keeps it alive meanwhile.
void SetView(TOperatorView* view);

} // namespace vexa
