// The life of the server process on its main loop: the start-up sequence, the timers that
// save, synchronise and maintain, service control, Exit and Restart. The same object serves
// the headless runner and, later, the windows; neither owns any of this behaviour.
#pragma once

#include "server/core/language.h"
#include "server/core/main_loop.h"
#include "server/core/settings.h"
#include "server/core/settings_form.h"
#include "server/plugins/companions.h"
#include "server/plugins/plugin_bridges.h"
#include "server/services.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

struct TLoadReport;

class TLifeParts;

class TServerLife {
  public:
    // arguments: the program's command line without the program name ("RESTART", "1" ...).
    TServerLife(TMainLoop& loop, std::vector<std::string> arguments);
    ~TServerLife();
    TServerLife(const TServerLife&) = delete;
    TServerLife& operator=(const TServerLife&) = delete;

    // Arms the start-up timer (100 ms).
    void Begin();
    // "Start" / "Stop" of the menus.
    void StartServices();
    void StopServices();
    // "Exit" of the menus and SIGTERM/SIGINT: stops everything, then ends the loop.
    void Exit(int code = 0);
    // Exit, then the program runs again with "RESTART" and the running state.
    void Restart();
    // After the loop has ended: the arguments to run the program again with, empty when it
    // should simply end.
    const std::vector<std::string>& RestartArguments() const { return RestartWith; }
    // Whether the services run (what the menus' Start and Stop follow).
    bool ServicesRunning() const { return Services.Started(); }
    // The language files found at start-up, and the one in use.
    const std::vector<TLanguageSet>& LanguageList() const { return Languages; }
    TLanguageSet CurrentLanguage() const { return {Settings.LngFileName, Settings.LngName}; }
    // The operator's choice of language: messages come from it from now on, its name is
    // stored as "Lng" in the settings file (so the reload and the next start keep it) and
    // the status panels are shown again in it. False, with nothing changed, when the file is
    // not one of LanguageList().
    bool SwitchLanguage(const std::string& fileName);
    // "Update" of the help menu: the hourly check waits while the updater is started for a
    // main window at that place, then goes on only when the settings ask for it.
    TRunResult CheckForUpdate(int left, int top, int width, int height);
    // The settings dialog. Opening and Cancel read the settings again (as the periodic
    // reload does) and give what the dialog shows.
    TSettingsForm SettingsForm();
    // "OK": the services switched, the ports checked and moved, the autostart entry, the
    // file written, the settings read back and the language switched, in that order. A step
    // that fails ends it there and says why; the dialog then stays open.
    TConfirmResult ConfirmSettings(const TSettingsForm& form);
    // The reload signal of a server without its settings dialog: the settings file as it
    // stands now, applied as OK applies the dialog that opening it would show (ports moved,
    // services following, the same refusals). The outcome is said on stderr and in the
    // service manager's status line.
    TConfirmResult ApplySettingsFile();
    // "Connect" of the MQTT page: the publisher's Connect with these broker values. The
    // status label's new text, or nothing when there is no publisher to ask.
    std::optional<std::string> TestMqtt(const TMqttParameters& broker);
    // The status label's last text (the start-up connect or the last test) in the current
    // language; empty: none yet.
    std::string MqttStatus() const;
    // Whether the gateway firmware companion is installed (its dialog box is shown only then).
    bool GsmProbePresent() const;

    // Called on the loop's thread after every start or stop of the services, whoever asked
    // for it (a menu, the services timer, the retry, a settings reload).
    void SetServicesChanged(std::function<void()> changed) { ServicesChanged = std::move(changed); }
    // A display tick now, outside its period: rows the operator changed show at once.
    void RedrawSoon();

  private:
    void StartUp();
    void StartUpAfterSettings();
    void ServicesTimer();
    void MinuteTick();
    void SettingsReload();
    void WatchdogTick();
    void UpdateTick();
    void HalfMinuteTick();
    void DisplayTick();
    void FollowMqttState();
    void RestartTick();
    void ServicesFailed();
    void HeartbeatTick();
    // The service manager's status line for the services as they stand now.
    std::string ServiceStateText() const;
    // Table files the load could not read and kept aside: message panel, stderr and the
    // service manager's status line.
    void SayKeptAside(const TLoadReport& load);
    // The monthly backups missed while the server was down or stopped, made before the
    // services start (or at start-up when they stay stopped).
    void CatchUpMissedBackups();
    void ReadSettingsNow(bool startUp);
    void SaveTables(bool force);
    // After a language switch (from oldLanguageFile): the counters' panels and the rate panel
    // take the new words at once instead of at their next tick.
    void RetextPanels(const std::string& oldLanguageFile);

    TMainLoop& Loop;
    std::vector<std::string> Arguments;
    std::unique_ptr<TLifeParts> Parts;
    TServices Services;
    TSettings Settings;
    std::vector<TLanguageSet> Languages;
    std::vector<std::string> RestartWith;
    std::function<void()> ServicesChanged;
    std::string MqttStatusText;
    // The last half minute's bytes in and out, as the rate panel shows them.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> LastRates;
    bool Exiting = false;
    bool Restarting = false;
    // Between READY=1 (start-up has ended) and the exit: the service manager hears of every
    // start and stop of the services.
    bool ToldReady = false;
    int SettingsAttempt = 0;

    int StartUpTimer = -1;
    int ServicesTimerId = -1;
    int MinuteTimer = -1;
    int ReloadTimer = -1;
    int WatchdogTimer = -1;
    int UpdateTimer = -1;
    int SaveTimer = -1;
    int DisplayTimer = -1;
    int RestartTimer = -1;
    int HeartbeatTimer = -1;
};

// A period from the environment variable name (milliseconds), else the default. Tests run
// the real server with short periods; an operator never sets these.
int TimerPeriodMs(const char* name, int defaultMs);
// What start-up says while it waits for a usable settings file: the file, what is wrong with
// it (exists: present but without a usable PortIn) and when the defaults are written there.
std::string SettingsWaitText(const std::filesystem::path& file, bool exists, int defaultsInMs);

} // namespace vexa
