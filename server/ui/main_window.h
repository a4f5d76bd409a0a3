// The server's main window: the caption, the menus whose commands exist, the status bar of
// nine panels, the tray icon and its menu, and the window's place between runs. It asks
// the server's life for everything through TServiceControl and owns no behaviour of it.
// Closing hides the window while a tray icon can bring it back; without one, closing asks
// whether to exit, so the window never becomes unreachable.
#pragma once

#include "server/core/language.h"
#include "server/export/table_export.h"
#include "server/ui/window_state.h"

#include <QMainWindow>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QActionGroup;
class QFileDialog;
class QLabel;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QTableView;

namespace vexa {

class TConnectionDialog;
class TConnectionChartWindow;
class TGatewayGrid;
class TServiceControl;
class TSplashWindow;
class TTerminalWindow;
class TWarningWindow;
class TQtTranslation;

struct TWindowSetup {
    std::filesystem::path Home;         // installation folder ("settings.ini", "Images")
    std::filesystem::path LanguageFile; // texts of the menus and the initial panels
    std::string LngName;                // the language's name (the caption)
    bool UseTray = false;               // a system tray is there to hold the icon
};

class TServerWindow final : public QMainWindow {
    Q_OBJECT

  public:
    static constexpr int PanelCount = 9;
    static constexpr std::array<int, PanelCount> PanelWidths = {170, 120, 50,  50, 50,
                                                                150, 135, 175, 280};
    // The message panel (the last) takes what the others leave, down to this: its texts are
    // long and lose their end first; the counters beside it give way only in a window too
    // narrow for all of them.
    static constexpr int MessagePanelMinimum = 120;
    // What a restored size leaves of the screen for the window's frame and title bar, so
    // that the first-run size on a screen of that size keeps the status bar on it.
    static constexpr int FrameRoom = 16;
    static constexpr int TitleRoom = 40;
    // The order in which the panels keep their whole text when the bar is too narrow for
    // all of them: the server's state and the counters first, the message panel's minimum,
    // then the ports; the last ones give way first, cut at their own edges, down to nothing.
    static constexpr std::array<int, PanelCount> PanelImportance = {0, 6, 5, 7, 8, 1, 2, 4, 3};

    // Installs its hook in the control; whoever owns the control clears the hook before the
    // window goes (the control may already be gone when the window is destroyed).
    TServerWindow(TServiceControl& control, TWindowSetup setup, QWidget* parent = nullptr);
    ~TServerWindow() override;

    void SetPanelText(int panel, const QString& text);
    QLabel* Panel(int panel) const { return Panels.at(static_cast<std::size_t>(panel)); }

    // Start enabled while stopped, Stop while running, in both menus.
    void RefreshServiceActions();
    // Shows the window in the normal (or restored maximised) state and in front.
    void ShowFromTray();
    // Geometry from "settings.ini" (done by the constructor), and the current one written
    // back (at exit).
    void RestoreWindowState();
    TWindowState CurrentWindowState() const;
    bool SaveWindowState() const;

    // Switches every caption of the window (menus, tray menu, grid headers, search panel,
    // the caption and the panels' fixed texts) to the language file. A file that cannot be
    // read leaves everything as it is.
    void ApplyLanguage(const std::filesystem::path& file, const std::string& lngName);
    // The language menu's choice: the core switches (and stores the choice), then the
    // window follows.
    void ChooseLanguage(const TLanguageSet& language);

    // The export commands: the save dialog (not modal in the event-loop sense: the server's
    // loop goes on), then ExportGridTo with the chosen name.
    void AskExportFile(TExportFormat format);
    // Writes the grid to the chosen name (the format's extension added as its rule says),
    // with a progress dialog and the wait cursor; a failure is shown in the message panel
    // and a message box.
    TExportResult ExportGridTo(TExportFormat format, const QString& chosen);
    // "Update" of the help menu.
    void CheckForUpdate();

    // The about window of the Help menu.
    void SetAboutWindow(TSplashWindow* about) { About = about; }
    // The warning window; its caption follows the language switches.
    void SetWarningWindow(TWarningWindow* warning);
    // The terminal window the grid's "Терминал" opens; it follows the language switches.
    void SetTerminalWindow(TTerminalWindow* terminal);

    QAction* StartAction() const { return Start; }
    QAction* StopAction() const { return Stop; }
    QAction* ExitAction() const { return ExitItem; }
    QAction* RestartAction() const { return RestartItem; }
    QAction* TrayStartAction() const { return TrayStart; }
    QAction* TrayStopAction() const { return TrayStop; }
    QSystemTrayIcon* Tray() const { return TrayIcon; }
    QMessageBox* ExitQuestion() const { return Question; }
    QFileDialog* ExportDialog() const { return SaveDialog; }
    QMessageBox* ExportError() const { return ExportFailure; }
    QMenu* FileMenu() const { return MenuFile; }
    QMenu* LanguageMenu() const { return MenuLanguage; }
    QMenu* TrayMenu() const { return MenuTray; }
    QAction* ExportAction(TExportFormat format) const;
    QAction* UpdateAction() const { return UpdateItem; }
    QAction* ConfigurationImportAction() const { return ConfigurationImport; }
    QAction* NotesImportAction() const { return NotesImport; }
    QAction* SettingsAction() const { return SettingsItem; }
    const std::string& LanguageName() const { return Setup.LngName; }
    QTableView* Grid() const;
    TGatewayGrid* GatewayGrid() const { return GridPanel; }
    TConnectionDialog* ConnectionDialog() const { return Connection; }
    TConnectionChartWindow* ConnectionChart() const { return ChartWindow; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void BuildMenus();
    void BuildLanguageMenu();
    void BuildStatusBar();
    void BuildTray();
    void SetInitialPanels();
    void BuildGrid();
    void BuildChartWindow();
    void ApplyTexts();
    void ApplyGridTexts();
    void AskToExit();
    void ShowExportFailure(const QString& text);
    // Gives each status panel its width for the bar's width and the panels' texts.
    void ArrangePanels();
    QString Text(const char* key, const char* fallback) const;
    QString Message(int code) const;
    // The panels' first texts, before the core has counted or measured anything.
    std::array<std::optional<QString>, PanelCount> InitialPanelTexts() const;

    TServiceControl& Control;
    TWindowSetup Setup;
    std::optional<TInterfaceTexts> Texts;
    std::array<QLabel*, PanelCount> Panels{};
    TGatewayGrid* GridPanel = nullptr;
    TConnectionDialog* Connection = nullptr;
    TConnectionChartWindow* ChartWindow = nullptr;
    // Every captioned item with its language key and built-in text, applied at a switch.
    struct TCaption {
        QAction* Item;
        const char* Key;
        const char* Fallback;
    };
    std::vector<TCaption> Captions;
    QMenu* MenuFile = nullptr;
    QMenu* MenuLanguage = nullptr;
    QActionGroup* LanguageGroup = nullptr;
    QMenu* MenuTray = nullptr;
    std::array<QAction*, 4> ExportItems{};
    QAction* UpdateItem = nullptr;
    QAction* ConfigurationImport = nullptr;
    QAction* NotesImport = nullptr;
    QAction* SettingsItem = nullptr;
    QFileDialog* SaveDialog = nullptr;
    QMessageBox* ExportFailure = nullptr;
    QAction* Start = nullptr;
    QAction* Stop = nullptr;
    QAction* ExitItem = nullptr;
    QAction* RestartItem = nullptr;
    QAction* TrayStart = nullptr;
    QAction* TrayStop = nullptr;
    QSystemTrayIcon* TrayIcon = nullptr;
    QMessageBox* Question = nullptr;
    TSplashWindow* About = nullptr;
    TTerminalWindow* Terminal = nullptr;
    TWarningWindow* Warning = nullptr;
    // Qt's own texts in the language of the window's.
    std::unique_ptr<TQtTranslation> QtTexts;
};

} // namespace vexa
