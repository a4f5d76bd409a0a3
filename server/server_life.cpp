// The start-up sequence and the timers of the main loop. The order of the steps is the
// order operators and companions rely on (heartbeat before the second-copy check, tables
// before the services, the forced save after every stop); each step runs on the loop's
// thread, and nothing here waits on the network.
#include "server/server_life.h"

#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/process_list.h"
#include "platform/text_format.h"
#include "server/core/operator_view.h"
#include "server/second_copy.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace vexa {

int TimerPeriodMs(const char* name, int defaultMs) {
    const char* text = std::getenv(name);
    if (!text || !*text) {
        return defaultMs;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 24L * 3600 * 1000) {
        return defaultMs;
    }
    return static_cast<int>(value);
}

namespace {

constexpr int SettingsAttempts = 6;

bool IsRestartWithServices(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) {
        return false;
    }
    std::string first = arguments[0];
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return first == "RESTART" && arguments[1] == "1";
}

int DayOfMonth(TDateTime when) {
    return DecodeDateTime(when).Day;
}

} // namespace

// What the start-up builds and the timers use, beyond the services.
class TLifeParts {
  public:
    bool TablesLoaded = false;
    int LastDay = 0;
    unsigned HalfMinuteTicks = 0;
};

TServerLife::TServerLife(TMainLoop& loop, std::vector<std::string> arguments)
    : Loop(loop), Arguments(std::move(arguments)), Parts(std::make_unique<TLifeParts>()) {
    StartUpTimer = Loop.AddTimer(100, true, [this] { StartUp(); });
    ServicesTimerId = Loop.AddTimer(100, true, [this] { ServicesTimer(); });
    MinuteTimer = Loop.AddTimer(TimerPeriodMs("VEXA_MINUTE_PERIOD_MS", 60000), false,
                                [this] { MinuteTick(); });
    ReloadTimer = Loop.AddTimer(TimerPeriodMs("VEXA_RELOAD_PERIOD_MS", 60000), false,
                                [this] { SettingsReload(); });
    WatchdogTimer = Loop.AddTimer(10000, false, [this] { WatchdogTick(); });
    UpdateTimer = Loop.AddTimer(3600000, false, [this] { UpdateTick(); });
    SaveTimer = Loop.AddTimer(TimerPeriodMs("VEXA_SAVE_PERIOD_MS", 29990), false,
                              [this] { HalfMinuteTick(); });
    DisplayTimer = Loop.AddTimer(TimerPeriodMs("VEXA_DISPLAY_PERIOD_MS", 10000), false,
                                 [this] { DisplayTick(); });
    RestartTimer = Loop.AddTimer(TimerPeriodMs("VEXA_RESTART_PERIOD_MS", 10000), true,
                                 [this] { RestartTick(); });
}

TServerLife::~TServerLife() = default;

void TServerLife::Begin() {
    Loop.SetEnabled(StartUpTimer, true);
}

void TServerLife::StartUp() {
    // Usable settings are waited for: a settings file being written by an installer or an
    // operator gets 50 seconds before the default file replaces what is missing.
    const auto file = Paths().Join(SettingsFileName);
    ++SettingsAttempt;
    if (!ReadStartupPort(file)) {
        if (SettingsAttempt < SettingsAttempts) {
            Loop.SetInterval(StartUpTimer, TimerPeriodMs("VEXA_SETTINGS_RETRY_MS", 10000));
            Loop.SetEnabled(StartUpTimer, true);
            return;
        }
        WriteDefaultSettingsFile(file);
    }
    StartUpAfterSettings();
}

void TServerLife::ReadSettingsNow(bool startUp) {
    TSettingsEnvironment environment;
    environment.Languages = &Languages;
    environment.StartUp = startUp;
    Settings = GetSettings(Settings, environment);
}

void TServerLife::StartUpAfterSettings() {
    Languages = BuildLanguageList(Paths().Join("Language"));
    if (Languages.empty()) {
        std::fprintf(stderr, "VexaServer: no language files (*.lng) in %s\n",
                     Paths().Join("Language").c_str());
        Exiting = true;
        Loop.Quit(1);
        return;
    }
    ReadSettingsNow(true);
    Parts->LastDay = DayOfMonth(Now());
    View().ShowProgress(0, GetMessage(Settings.LngFileName, 1));

    Loop.SetEnabled(MinuteTimer, true);
    Loop.SetEnabled(ReloadTimer, true);
    Loop.SetEnabled(WatchdogTimer, true);
    Loop.SetEnabled(UpdateTimer, Settings.Update_Type == 0);
    View().ShowProgress(10, "");

    // A second copy for the same installation folder would fight the first over its ports
    // and table files: it shows the first one's list in the viewer instead.
    if (!Settings.MultiStart) {
        if (const int other = OtherCopyOfServer(Paths().Home()); other > 0) {
            const auto viewer = Paths().Join("VexaViewer");
            StartProcess(viewer, {viewer.string(), std::to_string(Settings.PortModem)},
                         Paths().Home());
            std::fprintf(stderr,
                         "VexaServer: another copy (pid %d) serves %s; started the "
                         "viewer instead\n",
                         other, Paths().Home().c_str());
            Exiting = true;
            Loop.Quit(0);
            return;
        }
    }
    View().ShowProgress(20, "");

    Parts->TablesLoaded = true;
    TabChanged = true;
    DisplayTick();
    Loop.SetEnabled(DisplayTimer, true);
    View().ShowProgress(30, "");

    Exiting = false;
    View().ShowProgress(40, "");
    ReadSettingsNow(false);
    View().ShowProgress(50, "");

    Loop.SetEnabled(ServicesTimerId, true);
}

void TServerLife::ServicesTimer() {
    View().ShowProgress(70, "");
    if (IsRestartWithServices(Arguments) || Settings.AutoRun) {
        StartServices();
    } else {
        StopServices();
    }
    View().ShowProgress(90, "");
    View().ShowProgress(100, "");
}

void TServerLife::StartServices() {
    if (Exiting) {
        return;
    }
    if (!Services.StartAll(Settings)) {
        // Start all has stopped everything again; the stop's save and state text follow.
        StopServices();
        Loop.SetEnabled(RestartTimer, true);
        return;
    }
    Loop.SetEnabled(SaveTimer, true);
    Loop.SetEnabled(DisplayTimer, true);
}

void TServerLife::StopServices() {
    Loop.SetEnabled(SaveTimer, false);
    Services.StopAll();
    TabChanged = true;
    DisplayTick();
    View().ShowStatus(PanelState, GetMessage(Settings.LngFileName, 20));
}

void TServerLife::Exit(int code) {
    if (Exiting) {
        return;
    }
    // A stop before the tables were loaded must not save the empty tables over the files.
    if (Parts->TablesLoaded) {
        StopServices();
    }
    Exiting = true;
    Loop.Quit(code);
}

void TServerLife::Restart() {
    const bool running = Services.Started();
    Exit(0);
    RestartWith = {"RESTART", running ? "1" : "0"};
}

void TServerLife::MinuteTick() {
    const int day = DayOfMonth(Now());
    if (day != Parts->LastDay) {
        Parts->LastDay = day;
    }
}

void TServerLife::SettingsReload() {
    ReadSettingsNow(false);
    if (!Services.FollowSettings(Settings)) {
        StopServices();
    }
}

void TServerLife::WatchdogTick() {
    ReapFinishedChildren();
}

void TServerLife::UpdateTick() {}

void TServerLife::HalfMinuteTick() {
    ++Parts->HalfMinuteTicks;
    const std::uint32_t in = BytesIn.exchange(0);
    const std::uint32_t out = BytesOut.exchange(0);
    const std::string& lang = Settings.LngFileName;
    View().ShowStatus(PanelMessage, StrFormat("%s %.2f %s%s %.2f %s", GetMessage(lang, 40).c_str(),
                                              in * 1000.0 / 29990, GetMessage(lang, 41).c_str(),
                                              GetMessage(lang, 42).c_str(), out * 1000.0 / 29990,
                                              GetMessage(lang, 41).c_str()));
}

void TServerLife::DisplayTick() {
    if (!TabChanged.exchange(false)) {
        return;
    }
}

void TServerLife::RestartTick() {
    StartServices();
}

} // namespace vexa
