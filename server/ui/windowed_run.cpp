#include "server/ui/windowed_run.h"

#include "platform/paths.h"
#include "server/core/language.h"
#include "server/core/main_loop.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/server_life.h"
#include "server/ui/loop_bridge.h"
#include "server/ui/main_window.h"
#include "server/ui/service_control.h"
#include "server/ui/settings_dialog.h"
#include "server/ui/splash_window.h"
#include "server/ui/terminal_window.h"
#include "server/ui/warning_window.h"
#include "server/ui/window_view.h"

#include <QAction>
#include <QApplication>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <memory>

namespace vexa {

namespace {

bool HasEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The language the settings name (the first one when none matches), as start-up will
// choose it; the window's first texts come from it.
TLanguageSet StartupLanguage() {
    const TSettings settings = ReadSettingsFile(Paths().Join(SettingsFileName));
    const auto chosen =
        SelectLanguage(BuildLanguageList(Paths().Join(LanguageFolderName)), settings.LngName, true);
    return chosen ? *chosen : TLanguageSet{};
}

int RunWindowed(TStopSignal& stop, TReloadSignal& reload, const std::vector<std::string>& arguments,
                std::vector<std::string>& restartWith) {
    // The window hides into the tray and the splash closes: neither ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("VexaServer"));

    TMainLoop loop;
    auto life = std::make_unique<TServerLife>(loop, arguments);
    TLifeControl control(loop, *life);
    const TLanguageSet language = StartupLanguage();
    TWindowSetup setup;
    setup.Home = Paths().Home();
    setup.LanguageFile = language.FileName;
    setup.LngName = language.LngName.empty() ? RussianLanguageName : language.LngName;
    setup.UseTray = QSystemTrayIcon::isSystemTrayAvailable();
    TServerWindow window(control, setup);
    TSplashWindow splash(setup.LanguageFile);
    window.SetAboutWindow(&splash);
    TWarningWindow warning(setup.Home, &window);
    window.SetWarningWindow(&warning);
    TTerminalWindow terminal(setup.LanguageFile);
    window.SetTerminalWindow(&terminal);
    TWindowView view(window, splash, warning);
    view.SetTerminalWindow(&terminal);
    SetView(&view);
    TLifeSettings settingsControl(*life);
    TSettingsDialog settingsDialog(settingsControl, &window);
    QObject::connect(window.SettingsAction(), &QAction::triggered, &settingsDialog,
                     &TSettingsDialog::Open);
    QObject::connect(&settingsDialog, &TSettingsDialog::Confirmed, &window, [&] {
        const TLanguageSet chosen = life->CurrentLanguage();
        if (chosen.LngName != window.LanguageName()) {
            window.ApplyLanguage(chosen.FileName, chosen.LngName);
        }
    });
    // Without a tray nothing else can bring the window up: it is there from the start.
    if (!setup.UseTray) {
        window.show();
    }

    // Queued: a quit seen before exec() has started must still end it.
    TLoopBridge bridge(loop, [](int code) {
        QMetaObject::invokeMethod(
            qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    });
    bridge.WatchDescriptor(stop.Descriptor(), [&] {
        if (stop.Requested()) {
            life->Exit(0);
        }
    });
    bridge.WatchDescriptor(reload.Descriptor(), [&] {
        if (reload.Take()) {
            life->ApplySettingsFile();
        }
    });
    life->Begin();
    bridge.Serve();
    const int code = QApplication::exec();

    window.SaveWindowState();
    restartWith = life->RestartArguments();
    // The life's threads may still report while they end: the view stays installed until
    // they are gone, and the hook into the window goes first.
    control.SetServicesChanged(nullptr);
    life.reset();
    SetView(nullptr);
    return code;
}

} // namespace

std::optional<int> RunWindowedIfPossible(int argc, char** argv, TStopSignal& stop,
                                         TReloadSignal& reload,
                                         const std::vector<std::string>& arguments,
                                         std::vector<std::string>& restartWith) {
    if (!HasEnvironment("DISPLAY") && !HasEnvironment("WAYLAND_DISPLAY")) {
        return std::nullopt;
    }
    // A display that cannot be reached must not end the program (Qt's platform plug-in
    // aborts): the plug-in list ends in "offscreen", and landing there means no display.
    // A platform the user chose is taken as it is.
    const bool chosenPlatform = HasEnvironment("QT_QPA_PLATFORM");
    static std::string platformOption = "-platform";
    static std::string platforms =
        HasEnvironment("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen";
    std::vector<char*> qtArguments;
    qtArguments.push_back(argc > 0 ? argv[0] : platformOption.data());
    if (!chosenPlatform) {
        qtArguments.push_back(platformOption.data());
        qtArguments.push_back(platforms.data());
    }
    qtArguments.push_back(nullptr);
    int qtCount = static_cast<int>(qtArguments.size()) - 1;
    QApplication application(qtCount, qtArguments.data());
    if (!chosenPlatform && QGuiApplication::platformName() == QStringLiteral("offscreen")) {
        return std::nullopt;
    }
    return RunWindowed(stop, reload, arguments, restartWith);
}

} // namespace vexa
