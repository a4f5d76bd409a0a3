// The viewer's main window: the grid of the local server's gateways, two status bars of
// counters (all rows, online rows), the loading progress in the caption, the menus, the
// search bar and the settings dialog. The connection thread fills the rows; this window
// only copies them (under the exchange lock) on its refresh timer.
#pragma once

#include "grid/widgets/qt_translation.h"
#include "viewer/exchange/server_exchange.h"
#include "viewer/exchange/viewer_settings.h"
#include "viewer/window/viewer_texts.h"

#include <QMainWindow>
#include <QTimer>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QTableView;

namespace vexa {

class TGateModel;
class TSearchBar;

class TViewerWindow : public QMainWindow {
    Q_OBJECT

  public:
    static constexpr int PanelCount = 12; // panels of each status bar
    static constexpr int RefreshPeriodMs = 1000;

    // folder: the viewer program's folder (settings file, about library); accessKey: what
    // the list request carries.
    // The texts are those of the language the server's settings in folder name.
    TViewerWindow(std::uint16_t port, std::filesystem::path folder, std::string accessKey,
                  QWidget* parent = nullptr);
    // The same for the server the settings name (its address, port and key).
    TViewerWindow(const TViewerSettings& settings, std::filesystem::path folder,
                  QWidget* parent = nullptr);
    ~TViewerWindow() override;

    // Rebuilds the server entry and starts its thread (reload, new port).
    void FillFields();
    // Copies the rows and redraws the grid and the status bars.
    void FillGrid();
    // The caption from the loading progress.
    void RefreshCaption();
    // The settings dialog's OK: store, save, reload. False when the file could not be
    // written (the port is used all the same).
    bool ApplyPort(std::uint16_t port);

    std::uint16_t PortNumber() const { return Port; }
    const std::string& ServerAddress() const { return Address; }
    // The server entry FillFields made (null before it).
    const TServerExchange* ServerEntry() const {
        return Entries.empty() ? nullptr : Entries.front().get();
    }
    QTableView* Grid() const { return View; }
    TGateModel* Model() const { return GateModel; }
    TSearchBar* SearchBar() const { return Search; }
    QAction* SearchAction() const { return SearchToggle; }
    const std::array<QLabel*, PanelCount>& TotalPanels() const { return Totals; }
    const std::array<QLabel*, PanelCount>& OnlinePanels() const { return Online; }
    // The refresh timer's tick (tests call it instead of waiting for the timer).
    void RefreshTick();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void BuildMenus();
    void BuildStatusBars();
    void ReloadList();
    void OpenSettings();
    void ShowPanels();
    void SizeColumns();

    std::uint16_t Port;
    std::string Address;
    std::filesystem::path Folder;
    std::string AccessKey;
    std::vector<std::unique_ptr<TServerExchange>> Entries;
    TExchangeSnapshot Rows;
    QTableView* View = nullptr;
    TGateModel* GateModel = nullptr;
    TSearchBar* Search = nullptr;
    QAction* SearchToggle = nullptr;
    std::array<QLabel*, PanelCount> Totals{};
    std::array<QLabel*, PanelCount> Online{};
    QTimer RefreshTimer;
    bool SettingsOpen = false;
    TViewerTexts Texts;
    TQtTranslation QtTexts;
};

} // namespace vexa
