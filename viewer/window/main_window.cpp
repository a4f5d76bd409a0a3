/*
 * Builds the viewer's window and keeps it in step with one server exchange. The constructor lays
 * out the search bar, the grid and two rows of counter panels, then FillFields starts the exchange
 * and the one-second timer begins. Each RefreshTick takes and clears two change flags: one redraws
 * the caption from the exchange's progress, the other copies the rows into the model, resizes the
 * columns and refills the panels. Reload and a new port both rebuild the exchange through
 * FillFields, and closing stops the timer and the exchanges.
 */
#include "viewer/window/main_window.h"

#include "grid/widgets/search_bar.h"
#include "viewer/exchange/exchange_lock.h"
#include "viewer/exchange/viewer_settings.h"
#include "viewer/grid/gate_model.h"
#include "viewer/grid/grid_cells.h"
#include "viewer/window/about_box.h"
#include "viewer/window/settings_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QScrollBar>
#include <QStatusBar>
#include <QTableView>
#include <QVBoxLayout>

namespace vexa {
namespace {

// Builds one status-bar row of framed labels with the widths of PanelWidths and stores each label
// in the caller's array; the trailing stretch keeps the panels packed to the left in a wider
// window.
QWidget* PanelRow(std::array<QLabel*, TViewerWindow::PanelCount>& panels, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(2);
    for (int i = 0; i < TViewerWindow::PanelCount; ++i) {
        panels[static_cast<std::size_t>(i)] = new QLabel(row);
        QLabel* panel = panels[static_cast<std::size_t>(i)];
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setFixedWidth(PanelWidths[static_cast<std::size_t>(i)]);
        layout->addWidget(panel);
    }
    layout->addStretch(1);
    return row;
}

} // namespace

TViewerWindow::TViewerWindow(std::uint16_t port, std::filesystem::path folder,
                             std::string accessKey, QWidget* parent)
    : TViewerWindow(TViewerSettings{port, std::move(accessKey)}, std::move(folder), parent) {}

TViewerWindow::TViewerWindow(const TViewerSettings& settings, std::filesystem::path folder,
                             QWidget* parent)
    : QMainWindow(parent), Port(settings.PortNumber), Address(settings.ServerAddress),
      Folder(std::move(folder)), AccessKey(settings.AccessKey), Texts(ViewerTexts(Folder)),
      QtTexts(Folder / "translations") {
    QtTexts.Apply(Texts.Locale);
    setWindowTitle(QStringLiteral("Vexa Viewer"));
    resize(1280, 720);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    View = new QTableView(central);
    GateModel = new TGateModel(View);
    GateModel->SetHeaders(Texts.Headers);
    View->setModel(GateModel);
    View->setWordWrap(false);
    View->setAlternatingRowColors(true);
    View->setSelectionBehavior(QAbstractItemView::SelectItems);
    View->setEditTriggers(QAbstractItemView::NoEditTriggers);
    View->verticalHeader()->setVisible(false);
    View->verticalHeader()->setDefaultSectionSize(27); // the 25-pixel pictures and a margin
    View->horizontalHeader()->setHighlightSections(false);
    View->horizontalHeader()->setResizeContentsPrecision(1000);
    View->setIconSize(QSize(32, 25));
    // Search must exist before BuildMenus, which connects the search action to its visibility; it
    // starts hidden to match the unchecked action.
    Search = new TSearchBar(*View, central, Texts.SearchTexts);
    Search->setVisible(false);
    layout->addWidget(Search);
    layout->addWidget(View, 1);
    setCentralWidget(central);
    BuildMenus();
    BuildStatusBars();
    // ShowPanels writes into the labels BuildStatusBars has just made, so these calls keep this
    // order.
    ShowPanels();
    SizeColumns();
    connect(&RefreshTimer, &QTimer::timeout, this, &TViewerWindow::RefreshTick);
    FillFields();
    // The timer starts after FillFields, so the first tick already has an entry to read.
    RefreshTimer.start(RefreshPeriodMs);
}

TViewerWindow::~TViewerWindow() {
    RefreshTimer.stop();
    StopServerExchanges(Entries);
}

void TViewerWindow::BuildMenus() {
    QMenu* file = menuBar()->addMenu(Texts.File);
    file->addAction(Texts.Reload, this, &TViewerWindow::ReloadList);
    file->addAction(Texts.Settings, this, &TViewerWindow::OpenSettings);
    file->addSeparator();
    file->addAction(Texts.Exit, this, &QWidget::close);
    QMenu* view = menuBar()->addMenu(Texts.View);
    SearchToggle = view->addAction(Texts.Search);
    SearchToggle->setCheckable(true);
    SearchToggle->setChecked(false);
    connect(SearchToggle, &QAction::toggled, Search, &QWidget::setVisible);
    QMenu* help = menuBar()->addMenu(Texts.Help);
    help->addAction(Texts.About, this, [this] { ShowAbout(*this, Folder); });
}

void TViewerWindow::BuildStatusBars() {
    auto* bars = new QWidget(this);
    auto* layout = new QVBoxLayout(bars);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    layout->addWidget(PanelRow(Totals, bars));
    layout->addWidget(PanelRow(Online, bars));
    statusBar()->addWidget(bars, 1);
    statusBar()->setSizeGripEnabled(true);
}

void TViewerWindow::FillFields() {
    // Running exchanges are stopped before the entry for the current address, port and key is
    // added, and raising both flags makes the next tick redraw the caption and the grid.
    StopServerExchanges(Entries);
    Entries.push_back(MakeServerEntry(Address, Port, AccessKey));
    TreeChanged.store(true);
    GridChanged.store(true);
    Entries.front()->Start();
}

void TViewerWindow::ReloadList() {
    // The window is disabled while the exchange is rebuilt and the grid refilled, so no menu or
    // grid input arrives midway.
    setEnabled(false);
    FillFields();
    FillGrid();
    setEnabled(true);
}

void TViewerWindow::OpenSettings() {
    // dialog.exec runs a nested event loop in which the menu action could fire again; the flag
    // keeps a second dialog from opening.
    if (SettingsOpen) {
        return;
    }
    SettingsOpen = true;
    TSettingsDialog dialog(Port, this, Texts);
    if (dialog.exec() == QDialog::Accepted) {
        ApplyPort(dialog.Port());
    }
    SettingsOpen = false;
}

bool TViewerWindow::ApplyPort(std::uint16_t port) {
    // The new port is used and the list reloaded whether or not the file was written; only the
    // result tells the caller.
    Port = port;
    const bool saved =
        SaveSettingsToFile(ViewerSettingsPath(Folder), TViewerSettings{port, AccessKey, Address});
    ReloadList();
    return saved;
}

void TViewerWindow::RefreshTick() {
    // exchange(false) reads and clears a flag in one step, so a change raised after the read is
    // kept for the next tick, and several raises cost one redraw.
    if (TreeChanged.exchange(false)) {
        RefreshCaption();
    }
    if (GridChanged.exchange(false)) {
        FillGrid();
    }
}

void TViewerWindow::RefreshCaption() {
    if (Entries.empty()) {
        return;
    }
    // CaptionText puts the percentage into the language's format; for example, 250 held of 1000
    // gives 25.
    const TExchangeProgress progress = Entries.front()->Progress();
    setWindowTitle(QString::fromStdString(
        CaptionText(static_cast<long long>(progress.Held), progress.GPRSGateCount, Texts.Loaded)));
}

void TViewerWindow::FillGrid() {
    if (Entries.empty()) {
        return;
    }
    Entries.front()->Snapshot(Rows);
    // The first visible line and column stay where the operator left them.
    const int top = View->verticalScrollBar()->value();
    const int left = View->horizontalScrollBar()->value();
    // Setting the rows and resizing the columns can move the scroll bars, which is why their
    // values are read above and restored below.
    GateModel->SetRows(Rows.GPRSGates);
    SizeColumns();
    View->verticalScrollBar()->setValue(top);
    View->horizontalScrollBar()->setValue(left);
    ShowPanels();
}

void TViewerWindow::SizeColumns() {
    QHeaderView* header = View->horizontalHeader();
    for (int column = 0; column < GateModel->columnCount(); ++column) {
        if (const int fixed = ColumnFixedWidth(column); fixed > 0) {
            header->resizeSection(column, fixed);
            continue;
        }
        // The widest text of the lines the view measures (the first thousand and those in
        // sight) and of the title, plus the padding.
        View->resizeColumnToContents(column);
        // Example: a measured width of 57 gives 67, and one of 5 gives 15, raised to
        // MinColumnWidth 20.
        header->resizeSection(
            column, std::max(header->sectionSize(column) + ColumnTextPadding, MinColumnWidth));
    }
}

void TViewerWindow::ShowPanels() {
    const TPanelTexts texts = PanelTexts(GateModel->Counters(), Texts.Panels);
    for (int i = 0; i < PanelCount; ++i) {
        Totals[static_cast<std::size_t>(i)]->setText(
            QString::fromStdString(texts.Total[static_cast<std::size_t>(i)]));
        Online[static_cast<std::size_t>(i)]->setText(
            QString::fromStdString(texts.Online[static_cast<std::size_t>(i)]));
    }
}

void TViewerWindow::closeEvent(QCloseEvent* event) {
    // Stopping the timer first keeps a tick from reading the entries while they are being stopped;
    // the destructor repeats both steps.
    RefreshTimer.stop();
    StopServerExchanges(Entries);
    event->accept();
}

} // namespace vexa
