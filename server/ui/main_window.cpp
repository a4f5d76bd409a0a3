#include "server/ui/main_window.h"

#include "grid/widgets/search_bar.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/ui/gateway_grid.h"
#include "server/ui/service_control.h"
#include "server/ui/splash_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableView>
#include <algorithm>
#include <optional>

namespace vexa {

static_assert(TWindowState::ColumnCount == GridColumnCount);

namespace {

bool Russian(const std::string& lngName) {
    return lngName == RussianLanguageName;
}

} // namespace

TServerWindow::TServerWindow(TServiceControl& control, TWindowSetup setup, QWidget* parent)
    : QMainWindow(parent), Control(control), Setup(std::move(setup)),
      Texts(ReadInterfaceTexts(Setup.LanguageFile)) {
    setWindowTitle(QString::fromStdString(WindowCaption(Setup.LngName)));
    setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
    BuildGrid();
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
    GridPanel = new TGatewayGrid(Setup.Home / "Images", texts, search, this);
    GridPanel->ShowOptionalColumns(true, false);
    connect(GridPanel, &TGatewayGrid::SortRefused, this,
            [this](const QString& text) { SetPanelText(PanelMessage, text); });
    setCentralWidget(GridPanel);
}

QTableView* TServerWindow::Grid() const {
    return GridPanel->View();
}

QString TServerWindow::Message(int code) const {
    return QString::fromStdString(GetMessage(Setup.LanguageFile, code));
}

void TServerWindow::BuildMenus() {
    QMenu* file = menuBar()->addMenu(Text("N1", "Файл"));
    Start = file->addAction(Text("Start", "Старт"));
    Stop = file->addAction(Text("Stop", "Стоп"));
    file->addSeparator();
    ExitItem = file->addAction(Text("N7", "Выход"));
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

    QMenu* view = menuBar()->addMenu(Text("N16", "Вид"));
    GridPanel->SearchToggle()->setText(Text("N17", "Панель поиска вкл/выкл"));
    view->addAction(GridPanel->SearchToggle());

    QMenu* help = menuBar()->addMenu(Text("N10", "Помощь"));
    QAction* about = help->addAction(Text("N11", "О программе"));
    connect(about, &QAction::triggered, this, [this] {
        if (About) {
            About->ShowAbout();
        }
    });

    // The tray's actions exist without a tray too, so that enabling is one rule.
    TrayStart = new QAction(Text("N2", "Старт"), this);
    TrayStop = new QAction(Text("N5", "Стоп"), this);
    connect(TrayStart, &QAction::triggered, Start, &QAction::trigger);
    connect(TrayStop, &QAction::triggered, Stop, &QAction::trigger);
}

void TServerWindow::BuildStatusBar() {
    for (int i = 0; i < PanelCount; ++i) {
        auto* label = new QLabel(this);
        label->setFixedWidth(PanelWidths[static_cast<std::size_t>(i)]);
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        label->setTextFormat(Qt::PlainText);
        Panels[static_cast<std::size_t>(i)] = label;
        statusBar()->addWidget(label, i == PanelMessage ? 1 : 0);
    }
    statusBar()->setSizeGripEnabled(true);
}

void TServerWindow::SetInitialPanels() {
    SetPanelText(PanelState, Message(20));
    SetPanelText(PanelTotal, Message(14) + QStringLiteral("0"));
    SetPanelText(PanelOnline, Message(13));
    SetPanelText(PanelClients, Message(12));
    SetPanelText(PanelMessage, Message(40) + QStringLiteral(" 0 ") + Message(41) + Message(42) +
                                   QStringLiteral(" 0 ") + Message(41));
}

void TServerWindow::BuildTray() {
    const bool russian = Russian(Setup.LngName);
    TrayIcon = new QSystemTrayIcon(windowIcon(), this);
    TrayIcon->setToolTip(QStringLiteral("Vexa Server"));
    auto* menu = new QMenu(this);
    QAction* show = menu->addAction(russian ? QStringLiteral("Показать") : QStringLiteral("Show"));
    connect(show, &QAction::triggered, this, &TServerWindow::ShowFromTray);
    menu->addSeparator();
    menu->addAction(TrayStart);
    menu->addAction(TrayStop);
    QAction* restart =
        menu->addAction(russian ? QStringLiteral("Рестарт") : QStringLiteral("Restart"));
    connect(restart, &QAction::triggered, this, [this] { Control.Restart(); });
    menu->addSeparator();
    QAction* exit = menu->addAction(Text("N9", "Выход"));
    connect(exit, &QAction::triggered, this, [this] { Control.Exit(); });
    TrayIcon->setContextMenu(menu);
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
        QPoint place = state.HasPosition
                           ? QPoint(state.Left, state.Top)
                           : area.center() - QPoint(state.Width / 2, state.Height / 2);
        // A place from another screen layout (or a window larger than the screen) must
        // still leave the title bar on a screen: the window is the only way to its menus.
        place.setX(std::clamp(place.x(), area.left() - state.Width + 100, area.right() - 100));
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
        const bool russian = Russian(Setup.LngName);
        Question = new QMessageBox(QMessageBox::Question, windowTitle(),
                                   russian ? QStringLiteral("Завершить работу сервера?")
                                           : QStringLiteral("Exit the server?"),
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
        return;
    }
    AskToExit();
}

} // namespace vexa
