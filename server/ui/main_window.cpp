#include "server/ui/main_window.h"

#include "grid/widgets/qt_translation.h"
#include "grid/widgets/search_bar.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/plugins/companions.h"
#include "server/plugins/import_modules.h"
#include "server/ui/connection_chart_window.h"
#include "server/ui/connection_dialog.h"
#include "server/ui/gateway_grid.h"
#include "server/ui/gateway_grid_model.h"
#include "server/ui/service_control.h"
#include "server/ui/splash_window.h"
#include "server/ui/terminal_window.h"
#include "server/ui/warning_window.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressDialog>
#include <QResizeEvent>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableView>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace vexa {

static_assert(TWindowState::ColumnCount == GridColumnCount);

namespace {

constexpr int BalloonMs = 3000;
// Qt's catalogues in an installation, beside the program.
constexpr const char* QtTranslationsFolder = "translations";

// The save dialog's title and filter messages of each export command, in TExportFormat's
// order; 0 is the descriptions' fixed filter.
constexpr std::array<std::pair<int, int>, 4> ExportMessages = {
    {{35, 34}, {35, 47}, {44, 43}, {54, 0}}};

bool Russian(const std::string& lngName) {
    return lngName == RussianLanguageName;
}

// A status-bar panel: its stated width, or its text's where the text is wider in this font
// than in the one the widths were chosen with, while the window has room; in a window too
// narrow for all panels it gives way, its text cut at its own edge, instead of being drawn
// over its neighbour.
class TPanelLabel final : public QLabel {
  public:
    TPanelLabel(int stated, QWidget* parent) : QLabel(parent), Stated(stated) {}

    QSize sizeHint() const override {
        QSize size = QLabel::sizeHint();
        size.setWidth(std::max(size.width(), Stated));
        return size;
    }
    QSize minimumSizeHint() const override {
        QSize size = QLabel::minimumSizeHint();
        size.setWidth(std::min(size.width(), ShrinkTo));
        return size;
    }

  private:
    static constexpr int ShrinkTo = 24;
    int Stated;
};

} // namespace

TServerWindow::TServerWindow(TServiceControl& control, TWindowSetup setup, QWidget* parent)
    : QMainWindow(parent), Control(control), Setup(std::move(setup)),
      Texts(ReadInterfaceTexts(Setup.LanguageFile)),
      QtTexts(std::make_unique<TQtTranslation>(Setup.Home / QtTranslationsFolder)) {
    QtTexts->Apply(LanguageLocale(Text("Locale", "").toStdString(), Setup.LngName));
    setWindowTitle(QString::fromStdString(WindowCaption(Setup.LngName)));
    setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
    BuildGrid();
    BuildChartWindow();
    BuildMenus();
    BuildStatusBar();
    SetInitialPanels();
    if (Setup.UseTray) {
        BuildTray();
    }
    RestoreWindowState();
    Control.SetServicesChanged([this] { RefreshServiceActions(); });
    RefreshServiceActions();
}

TServerWindow::~TServerWindow() = default;

QString TServerWindow::Text(const char* key, const char* fallback) const {
    if (Texts) {
        const std::string text = InterfaceText(*Texts, key);
        if (!text.empty()) {
            return QString::fromStdString(text);
        }
    }
    return QString::fromUtf8(fallback);
}

void TServerWindow::BuildGrid() {
    GridPanel = new TGatewayGrid(Setup.Home / "Images", TGridTexts{}, TSearchTexts{}, this);
    ApplyGridTexts();
    GridPanel->ShowOptionalColumns(true, false);
    connect(GridPanel, &TGatewayGrid::SortRefused, this,
            [this](const QString& text) { SetPanelText(PanelMessage, text); });
    setCentralWidget(GridPanel);
    Connection = new TConnectionDialog(this);
    Connection->SetTexts(Texts);
    ConnectConnectionCommands(*GridPanel, *Connection, [this] { Control.RedrawSoon(); });
}

void TServerWindow::ApplyGridTexts() {
    TGridTexts texts;
    texts.Russian = Russian(Setup.LngName);
    const auto headers = ReadColumnHeaders(Setup.LanguageFile);
    for (int column = 0; column < GridColumnCount; ++column) {
        // A language file decides every header, an empty one included; without one the
        // built-in headers stay.
        texts.Headers[static_cast<std::size_t>(column)] =
            headers ? QString::fromStdString((*headers)[static_cast<std::size_t>(column)])
                    : QString::fromUtf8(GridColumnTitle(column).data(),
                                        static_cast<qsizetype>(GridColumnTitle(column).size()));
    }
    TSearchTexts search;
    search.Next = Text("AGS1", "Ниже");
    search.Previous = Text("AGS2", "Выше");
    search.Highlight = Text("AGS3", "Выделить");
    search.NextHint = Text("AGS5", "");
    search.PreviousHint = Text("AGS6", "");
    search.HighlightHint = Text("AGS7", "");
    search.MatchCase = Text("AGS8", "Регистр");
    const std::string format = Texts ? InterfaceText(*Texts, "AGS9") : std::string("(%d of %d)");
    search.Result = [format](int match, int count) {
        return QString::fromStdString(FormatMatchCount(format, match, count));
    };
    GridPanel->SetTexts(texts, search);
    GridPanel->SetMenuTexts(
        [this](const char* key, const char* fallback) { return Text(key, fallback); });
    if (Connection) {
        Connection->SetTexts(Texts);
    }
}

void TServerWindow::BuildChartWindow() {
    ChartWindow = new TConnectionChartWindow(Setup.Home, this);
    Captions.push_back({GridPanel->ChartAction(), "LC", "График выхода на связь"});
    connect(GridPanel->ChartAction(), &QAction::triggered, this, [this] {
        const QModelIndex current = GridPanel->View()->currentIndex();
        if (current.isValid()) {
            ChartWindow->OpenFor(
                GridPanel->Model()->index(current.row(), GridGate).data().toString());
        }
    });
}

QTableView* TServerWindow::Grid() const {
    return GridPanel->View();
}

QString TServerWindow::Message(int code) const {
    return QString::fromStdString(GetMessage(Setup.LanguageFile, code));
}

void TServerWindow::BuildMenus() {
    const auto caption = [this](QAction* item, const char* key, const char* fallback) {
        Captions.push_back({item, key, fallback});
        return item;
    };
    MenuFile = menuBar()->addMenu(QString());
    caption(MenuFile->menuAction(), "N1", "Файл");
    Start = caption(MenuFile->addAction(QString()), "Start", "Старт");
    Stop = caption(MenuFile->addAction(QString()), "Stop", "Стоп");
    QMenu* save = MenuFile->addMenu(QString());
    caption(save->menuAction(), "N13", "Сохранить таблицу шлюзов");
    const auto exportItem = [&](QMenu* menu, TExportFormat format, const char* key,
                                const char* fallback) {
        QAction* item = caption(menu->addAction(QString()), key, fallback);
        ExportItems[static_cast<std::size_t>(format)] = item;
        connect(item, &QAction::triggered, this, [this, format] { AskExportFile(format); });
    };
    exportItem(save, TExportFormat::Html, "H1", "HTML");
    exportItem(save, TExportFormat::Spreadsheet, "X1", "XLS");
    exportItem(save, TExportFormat::Csv, "C1", "CSV");
    MenuFile->addSeparator();
    // A desktop without a tray has no tray menu to restart from.
    RestartItem = caption(MenuFile->addAction(QString()), "TrayRestart", "Рестарт");
    connect(RestartItem, &QAction::triggered, this, [this] { Control.Restart(); });
    ExitItem = caption(MenuFile->addAction(QString()), "N7", "Выход");
    connect(Start, &QAction::triggered, this, [this] {
        // Disabled at once: a second click must not queue a second start.
        Start->setEnabled(false);
        TrayStart->setEnabled(false);
        Control.StartServices();
    });
    connect(Stop, &QAction::triggered, this, [this] {
        Stop->setEnabled(false);
        TrayStop->setEnabled(false);
        Control.StopServices();
    });
    connect(ExitItem, &QAction::triggered, this, [this] { Control.Exit(); });

    // The imports are modules loaded for their window and unloaded after it; the rows they
    // changed show at once.
    QMenu* components = menuBar()->addMenu(QString());
    caption(components->menuAction(), "N12", "Компоненты");
    ConfigurationImport =
        caption(components->addAction(QString()), "N19", "Загрузка файла конфигурации");
    connect(ConfigurationImport, &QAction::triggered, this, [this] {
        ShowConfigurationImport(Setup.LngName);
        Control.RedrawSoon();
    });
    QMenu* descriptions = components->addMenu(QString());
    caption(descriptions->menuAction(), "N24", "Описание соединений");
    NotesImport = caption(descriptions->addAction(QString()), "N25", "Загрузка");
    connect(NotesImport, &QAction::triggered, this, [this] {
        ShowNotesImport(Setup.LngName);
        Control.RedrawSoon();
    });
    exportItem(descriptions, TExportFormat::Descriptions, "N26", "Сохранение");

    // The settings dialog is the windowed runner's: it connects to the item.
    QMenu* settings = menuBar()->addMenu(QString());
    caption(settings->menuAction(), "N8", "Настройки");
    SettingsItem = caption(settings->addAction(QString()), "Cfg", "Конфигурация");
    caption(GridPanel->TerminalAction(), "MT", "Терминал");

    QMenu* view = menuBar()->addMenu(QString());
    caption(view->menuAction(), "N16", "Вид");
    caption(GridPanel->SearchToggle(), "N17", "Панель поиска вкл/выкл");
    view->addAction(GridPanel->SearchToggle());
    MenuLanguage = view->addMenu(QString());
    caption(MenuLanguage->menuAction(), "LangMenu", "Язык");
    // The list is made by start-up, which runs after the window is built.
    connect(MenuLanguage, &QMenu::aboutToShow, this, &TServerWindow::BuildLanguageMenu);
    BuildLanguageMenu();

    QMenu* help = menuBar()->addMenu(QString());
    caption(help->menuAction(), "N10", "Помощь");
    UpdateItem = caption(help->addAction(QString()), "N15", "Обновление");
    connect(UpdateItem, &QAction::triggered, this, &TServerWindow::CheckForUpdate);
    QAction* about = caption(help->addAction(QString()), "N11", "О программе");
    connect(about, &QAction::triggered, this, [this] {
        if (About) {
            About->ShowAbout();
        }
    });

    // The tray's menu exists without a tray too, so that enabling and captions are one rule.
    MenuTray = new QMenu(this);
    QAction* show = caption(MenuTray->addAction(QString()), "TrayShow", "Показать");
    connect(show, &QAction::triggered, this, &TServerWindow::ShowFromTray);
    MenuTray->addSeparator();
    TrayStart = caption(MenuTray->addAction(QString()), "N2", "Старт");
    TrayStop = caption(MenuTray->addAction(QString()), "N5", "Стоп");
    connect(TrayStart, &QAction::triggered, Start, &QAction::trigger);
    connect(TrayStop, &QAction::triggered, Stop, &QAction::trigger);
    QAction* restart = caption(MenuTray->addAction(QString()), "TrayRestart", "Рестарт");
    connect(restart, &QAction::triggered, this, [this] { Control.Restart(); });
    MenuTray->addSeparator();
    QAction* exit = caption(MenuTray->addAction(QString()), "N9", "Выход");
    connect(exit, &QAction::triggered, this, [this] { Control.Exit(); });
    ApplyTexts();
}

void TServerWindow::BuildLanguageMenu() {
    // clear() deletes the items, which takes them out of the group too.
    MenuLanguage->clear();
    if (!LanguageGroup) {
        LanguageGroup = new QActionGroup(MenuLanguage);
    }
    for (const TLanguageSet& language : Control.Languages()) {
        QAction* item = MenuLanguage->addAction(QString::fromStdString(language.LngName));
        item->setCheckable(true);
        item->setChecked(std::filesystem::path(language.FileName) == Setup.LanguageFile);
        LanguageGroup->addAction(item);
        connect(item, &QAction::triggered, this, [this, language] { ChooseLanguage(language); });
    }
}

void TServerWindow::ApplyTexts() {
    for (const TCaption& c : Captions) {
        c.Item->setText(Text(c.Key, c.Fallback));
    }
    if (ChartWindow) {
        const TChartTexts builtIn;
        const auto text = [this](const char* key, const QString& fallback) {
            const QString found = Text(key, "");
            return found.isEmpty() ? fallback : found;
        };
        TChartTexts chart;
        chart.Caption = text("F6", builtIn.Caption);
        chart.Zoom = text("L63", builtIn.Zoom);
        chart.Opening = text("L66", builtIn.Opening);
        chart.Close = text("B63", builtIn.Close);
        chart.Presence = text("ChartPresence", builtIn.Presence);
        chart.Time = text("ChartTime", builtIn.Time);
        chart.HasData = text("ChartMark", builtIn.HasData);
        chart.Unavailable = text("ChartNoArchive", builtIn.Unavailable);
        chart.Title = text("ChartTitle", builtIn.Title);
        chart.NoData = text("ChartNoData", builtIn.NoData);
        chart.Locale = LanguageLocale(Text("Locale", "").toStdString(), Setup.LngName);
        ChartWindow->SetTexts(chart);
    }
}

void TServerWindow::ChooseLanguage(const TLanguageSet& language) {
    if (Control.SwitchLanguage(language.FileName)) {
        ApplyLanguage(language.FileName, language.LngName);
    } else {
        BuildLanguageMenu();
    }
}

void TServerWindow::ApplyLanguage(const std::filesystem::path& file, const std::string& lngName) {
    auto texts = ReadInterfaceTexts(file);
    if (!texts) {
        return;
    }
    const auto initial = InitialPanelTexts();
    Setup.LanguageFile = file;
    Setup.LngName = lngName;
    Texts = std::move(texts);
    QtTexts->Apply(LanguageLocale(Text("Locale", "").toStdString(), Setup.LngName));
    setWindowTitle(QString::fromStdString(WindowCaption(Setup.LngName)));
    // Panels that still show the window's own first texts (nothing has been measured or
    // counted yet) take them in the new words; the core retells what it wrote itself.
    const auto now = InitialPanelTexts();
    for (std::size_t i = 0; i < initial.size(); ++i) {
        if (initial[i] && Panel(static_cast<int>(i))->text() == *initial[i]) {
            SetPanelText(static_cast<int>(i), *now[i]);
        }
    }
    ApplyTexts();
    ApplyGridTexts();
    BuildLanguageMenu();
    if (About) {
        About->SetLanguageFile(file);
    }
    if (Terminal) {
        Terminal->ApplyLanguage(file);
    }
    if (Warning) {
        Warning->SetCaption(Text("WarnCaption", "Внимание!"));
    }
    if (Question) {
        Question->setWindowTitle(windowTitle());
        Question->setText(Message(53));
    }
}

void TServerWindow::SetWarningWindow(TWarningWindow* warning) {
    Warning = warning;
    Warning->SetCaption(Text("WarnCaption", "Внимание!"));
}

void TServerWindow::SetTerminalWindow(TTerminalWindow* terminal) {
    Terminal = terminal;
    connect(GridPanel, &TGatewayGrid::TerminalRequested, terminal,
            [terminal](const QString& gateText) { terminal->OpenFor(gateText); });
}

QAction* TServerWindow::ExportAction(TExportFormat format) const {
    return ExportItems.at(static_cast<std::size_t>(format));
}

void TServerWindow::AskExportFile(TExportFormat format) {
    if (!SaveDialog) {
        SaveDialog = new QFileDialog(this);
        SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
        SaveDialog->setFileMode(QFileDialog::AnyFile);
        SaveDialog->setDirectory(QString::fromStdString(Setup.Home.string()));
    }
    // One dialog for all four commands: the last command asked is the one it answers.
    SaveDialog->disconnect(this);
    const auto [title, filter] = ExportMessages[static_cast<std::size_t>(format)];
    SaveDialog->setWindowTitle(Message(title));
    // The descriptions' filter is a fixed text: one entry for both workbook extensions.
    SaveDialog->setNameFilter(filter ? Message(filter) : QStringLiteral("(*.xls *.xlsx)"));
    connect(SaveDialog, &QFileDialog::fileSelected, this,
            [this, format](const QString& chosen) { ExportGridTo(format, chosen); });
    // open(): the server's loop goes on while the operator picks a name.
    SaveDialog->open();
}

TExportResult TServerWindow::ExportGridTo(TExportFormat format, const QString& chosen) {
    const std::string name = ExportFileName(chosen.toStdString(), format);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The descriptions' save writes what the notes import reads back.
    const TExportTable table = format == TExportFormat::Descriptions
                                   ? GridPanel->DescriptionsTable()
                                   : GridPanel->ExportTable();
    const int total = static_cast<int>(table.Lines.size());
    QProgressDialog progress(Message(56), QString(), 0, std::max(total, 1), this);
    progress.setWindowModality(Qt::WindowModal);
    // A short table is done before a dialog would be worth showing.
    progress.setMinimumDuration(500);
    const TExportResult result = WriteExport(name, table, format, windowTitle().toStdString(),
                                             [&progress](std::size_t done, std::size_t) {
                                                 progress.setValue(static_cast<int>(done));
                                                 return !progress.wasCanceled();
                                             });
    progress.reset();
    QApplication::restoreOverrideCursor();
    if (result.Outcome == TExportResult::TOutcome::Failed) {
        ShowExportFailure(Message(55) + QString::fromStdString(result.Error));
    }
    return result;
}

void TServerWindow::ShowExportFailure(const QString& text) {
    SetPanelText(PanelMessage, text);
    if (!ExportFailure) {
        ExportFailure =
            new QMessageBox(QMessageBox::Warning, windowTitle(), QString(), QMessageBox::Ok, this);
    }
    ExportFailure->setText(text);
    ExportFailure->open();
}

void TServerWindow::CheckForUpdate() {
    const QRect place = frameGeometry();
    const TRunResult result =
        Control.CheckForUpdate(place.left(), place.top(), place.width(), place.height());
    if (result.Error == 0) {
        return;
    }
    const QString updater = QString::fromStdString((Setup.Home / KorvelupdateFile).string());
    SetPanelText(PanelMessage, result.Error == ENOENT
                                   ? Message(57) + updater
                                   : updater + QStringLiteral(": ") +
                                         QString::fromLocal8Bit(std::strerror(result.Error)));
}

void TServerWindow::BuildStatusBar() {
    for (int i = 0; i < PanelCount; ++i) {
        QLabel* label = nullptr;
        if (i == PanelMessage) {
            // Takes what the others leave.
            label = new QLabel(this);
            label->setMinimumWidth(MessagePanelMinimum);
            label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
        } else {
            label = new TPanelLabel(PanelWidths[static_cast<std::size_t>(i)], this);
        }
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        label->setTextFormat(Qt::PlainText);
        Panels[static_cast<std::size_t>(i)] = label;
        statusBar()->addWidget(label, i == PanelMessage ? 1 : 0);
    }
    statusBar()->setSizeGripEnabled(true);
}

void TServerWindow::SetInitialPanels() {
    const auto texts = InitialPanelTexts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i]) {
            SetPanelText(static_cast<int>(i), *texts[i]);
        }
    }
}

std::array<std::optional<QString>, TServerWindow::PanelCount>
TServerWindow::InitialPanelTexts() const {
    std::array<std::optional<QString>, PanelCount> texts;
    texts[PanelState] = Message(20);
    texts[PanelTotal] = Message(14) + QStringLiteral("0");
    texts[PanelOnline] = Message(13);
    texts[PanelClients] = Message(12);
    texts[PanelMessage] = Message(40) + QStringLiteral(" 0 ") + Message(41) + Message(42) +
                          QStringLiteral(" 0 ") + Message(41);
    return texts;
}

void TServerWindow::BuildTray() {
    TrayIcon = new QSystemTrayIcon(windowIcon(), this);
    TrayIcon->setToolTip(QStringLiteral("Vexa Server"));
    TrayIcon->setContextMenu(MenuTray);
    connect(TrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
                    ShowFromTray();
                }
            });
    TrayIcon->show();
}

void TServerWindow::SetPanelText(int panel, const QString& text) {
    if (panel >= 0 && panel < PanelCount) {
        Panels[static_cast<std::size_t>(panel)]->setText(text);
        ArrangePanels();
    }
}

void TServerWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    ArrangePanels();
}

void TServerWindow::ArrangePanels() {
    // A hidden window's bar has no width of its own yet: the first resize arranges it.
    if (!isVisible()) {
        return;
    }
    // What the bar's layout takes beside the panels: the spacing and frame of each, and the
    // size grip.
    constexpr int PanelSlack = 8;
    constexpr int GripRoom = 20;
    int left = statusBar()->width() - GripRoom - PanelSlack * PanelCount;
    for (const int panel : PanelImportance) {
        QLabel* label = Panels[static_cast<std::size_t>(panel)];
        const int wanted = panel == PanelMessage ? MessagePanelMinimum : label->sizeHint().width();
        const int width = std::clamp(left, 0, wanted);
        left -= width;
        if (panel == PanelMessage) {
            label->setMinimumWidth(width);
        } else {
            label->setFixedWidth(width);
        }
    }
    // At once, so that no frame shows the new widths at the old places.
    if (QLayout* layout = statusBar()->layout()) {
        layout->activate();
    }
}

void TServerWindow::RefreshServiceActions() {
    const bool running = Control.ServicesRunning();
    Start->setEnabled(!running);
    TrayStart->setEnabled(!running);
    Stop->setEnabled(running);
    TrayStop->setEnabled(running);
}

void TServerWindow::ShowFromTray() {
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

void TServerWindow::RestoreWindowState() {
    const TWindowState state = ReadWindowState(Setup.Home / WindowStateFileName);
    resize(state.Width, state.Height);
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        if (state.HasPosition) {
            move(state.Left, state.Top);
        }
    } else {
        const QRect area = screen->availableVirtualGeometry();
        // The window with its frame and title bar fits the screen: the first-run size on a
        // screen of that size must not put the status bar below its edge.
        const int width = std::min(state.Width, std::max(100, area.width() - FrameRoom));
        const int height = std::min(state.Height, std::max(100, area.height() - TitleRoom));
        resize(width, height);
        QPoint place = state.HasPosition ? QPoint(state.Left, state.Top)
                                         : area.center() - QPoint(width / 2, height / 2);
        // A place from another screen layout (or a window larger than the screen) must
        // still leave the title bar on a screen: the window is the only way to its menus.
        place.setX(std::clamp(place.x(), area.left() - width + 100, area.right() - 100));
        place.setY(std::clamp(place.y(), area.top(), std::max(area.top(), area.bottom() - 50)));
        move(place);
    }
    setWindowState(state.Maximised() ? Qt::WindowMaximized : Qt::WindowNoState);
    GridPanel->SetColumnWidths(state.ColumnWidths);
}

TWindowState TServerWindow::CurrentWindowState() const {
    TWindowState state;
    state.State = isMaximized() ? 2 : (isMinimized() ? 1 : 0);
    // The normal-state geometry, also while maximised: that is what the next run restores
    // when it is un-maximised.
    const QRect normal = isMaximized() ? normalGeometry() : geometry();
    const QPoint place = isMaximized() ? normalGeometry().topLeft() : pos();
    state.Width = normal.width();
    state.Height = normal.height();
    state.HasPosition = true;
    state.Left = place.x();
    state.Top = place.y();
    state.ColumnWidths = GridPanel->ColumnWidths();
    return state;
}

bool TServerWindow::SaveWindowState() const {
    return WriteWindowState(Setup.Home / WindowStateFileName, CurrentWindowState());
}

void TServerWindow::AskToExit() {
    if (!Question) {
        Question = new QMessageBox(QMessageBox::Question, windowTitle(), Message(53),
                                   QMessageBox::Yes | QMessageBox::No, this);
        connect(Question, &QMessageBox::finished, this, [this](int result) {
            if (result == QMessageBox::Yes) {
                Control.Exit();
            }
        });
    }
    // open(): window-modal but not a nested loop, so the server's loop goes on meanwhile.
    Question->open();
}

void TServerWindow::closeEvent(QCloseEvent* event) {
    // Only Exit ends the program; the loop's end closes the windows without an event here.
    event->ignore();
    if (TrayIcon) {
        hide();
        // Where the window went: the icon's balloon says the program still runs.
        TrayIcon->showMessage(QStringLiteral("Vexa Server"), QStringLiteral("Vexa Server"),
                              QSystemTrayIcon::Information, BalloonMs);
        return;
    }
    AskToExit();
}

} // namespace vexa
