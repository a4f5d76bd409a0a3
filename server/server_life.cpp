// The start-up sequence and the timers of the main loop. The order of the steps is the
// order operators and companions rely on (heartbeat before the second-copy check, tables
// before the services, the forced save after every stop); each step runs on the loop's
// thread, and nothing here waits on the network.
#include "server/server_life.h"

#include "platform/autostart.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/file_util.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/process_list.h"
#include "platform/service_notify.h"
#include "platform/text_format.h"
#include "platform/thread_progress.h"
#include "server/core/operator_view.h"
#include "server/core/server_state.h"
#include "server/logs/backup.h"
#include "server/logs/general_list.h"
#include "server/logs/log_sender.h"
#include "server/logs/minute_log.h"
#include "server/logs/record_list.h"
#include "server/metrics/metrics.h"
#include "server/net/taps.h"
#include "server/own_autostart.h"
#include "server/plugins/companions.h"
#include "server/plugins/plugin_bridges.h"
#include "server/registration/sync_tab.h"
#include "server/relay/relay_hooks.h"
#include "server/report/get_ip.h"
#include "server/report/report_config.h"
#include "server/report/send_info.h"
#include "server/second_copy.h"
#include "server/tables/compaction.h"
#include "server/tables/grid_copy.h"
#include "server/tables/shared_flags.h"
#include "server/tables/table_file.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string_view>
#include <thread>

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

// The rate panel: message 40, the bytes per second in, 41, 42, out, 41.
std::string RateText(const std::string& lang, std::uint32_t in, std::uint32_t out) {
    return StrFormat("%s %.2f %s%s %.2f %s", GetMessage(lang, 40).c_str(), in * 1000.0 / 29990,
                     GetMessage(lang, 41).c_str(), GetMessage(lang, 42).c_str(),
                     out * 1000.0 / 29990, GetMessage(lang, 41).c_str());
}

bool IsRestartWithServices(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) {
        return false;
    }
    std::string first = arguments[0];
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return first == "RESTART" && arguments[1] == "1";
}

// The reporter's periods; tests of the real server shorten them.
TReportTimings ReportTimingsFromEnvironment() {
    TReportTimings timings;
    timings.PassMs = TimerPeriodMs("VEXA_REPORT_PASS_MS", timings.PassMs);
    timings.ReportMs = TimerPeriodMs("VEXA_REPORT_PERIOD_MS", timings.ReportMs);
    timings.AnswerMs = TimerPeriodMs("VEXA_REPORT_ANSWER_MS", timings.AnswerMs);
    return timings;
}

int DayOfMonth(TDateTime when) {
    return DecodeDateTime(when).Day;
}

// The entry of the old installer's name goes; this folder's own entry takes its place, so
// that two installations on one machine start side by side. Done once (StartVer).
void RegisterAutostart() {
    RemoveAutostartEntry(OlderAutostartName);
    if (WriteOwnAutostart()) {
        TIniFile ini(Paths().Join(SettingsFileName));
        ini.WriteInteger("main", "StartVer", 1);
        ini.UpdateFile();
    }
}

} // namespace

// A socket thread that makes no pass for this long while it has work is stuck (the service
// watchdog stops its heartbeats). Passes come at least once a second; a pass that waits
// this long for TablesLock is as good as stuck for the connections it serves.
constexpr int DefaultStuckAfterMs = 20000;
// How long the monthly backup may keep the loop from its heartbeats.
constexpr std::chrono::minutes BackupWatchdogTime{20};

// What the start-up builds and the timers use, beyond the services.
class TLifeParts {
  public:
    TLifeParts()
        : Watchdog(RealWatchdogActions([](int) {})),
          Progress(std::chrono::milliseconds(
              TimerPeriodMs("VEXA_STUCK_AFTER_MS", DefaultStuckAfterMs))) {}
    ~TLifeParts() {
        // The relay must not call into bridges that are going away.
        if (RelayHooks() == &Bridges) {
            SetRelayHooks(nullptr);
        }
    }

    bool TablesLoaded = false;
    TTableSaver Saver;
    TCompactionState Compaction;
    // The rows the last display tick changed (kept to reuse its buffer).
    std::vector<int> ChangedRows;
    TBackupTrigger Backup;
    TRecordList ListWriter;
    TPluginBridges Bridges;
    // The settle second after starting the watchdog means nothing here; waiting it would
    // only hold up the loop.
    TWatchdog Watchdog;
    std::unique_ptr<TSyncTab> Sync;
    TReportConfig Report;
    // The start-up address lookup, beside the loop; a stop ends its request early.
    std::jthread AddressLookup;
    std::unique_ptr<ThSendInfo> Reporter;
    // Viewers stream the list from these; they live across service stops and backups.
    TLogSenders LogSenders;
    // Lives across service stops: a scrape says whether they run.
    TMetricsServer Metrics{[this] { return Bridges.PublisherStats(); }};
    int MetricsRefused = 0; // the port last refused, said once
    // The service manager, when one started this process; silent otherwise.
    TServiceNotifier Notifier = TServiceNotifier::FromEnvironment();
    TProgressWatch Progress;
    // The stuck thread the last heartbeat tick found (empty: none), said once per episode.
    std::string StuckThread;
    // What the start-up load had to do with table files it could not read (empty: none).
    std::string TablesNote;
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
    UpdateTimer = Loop.AddTimer(TimerPeriodMs("VEXA_UPDATE_PERIOD_MS", 3600000), false,
                                [this] { UpdateTick(); });
    SaveTimer = Loop.AddTimer(TimerPeriodMs("VEXA_SAVE_PERIOD_MS", 29990), false,
                              [this] { HalfMinuteTick(); });
    DisplayTimer = Loop.AddTimer(TimerPeriodMs("VEXA_DISPLAY_PERIOD_MS", 10000), false,
                                 [this] { DisplayTick(); });
    RestartTimer = Loop.AddTimer(TimerPeriodMs("VEXA_RESTART_PERIOD_MS", 10000), true,
                                 [this] { RestartTick(); });
    // Twice per watchdog period, as the manager advises: one late tick is not yet a miss.
    const auto period = Parts->Notifier.WatchdogPeriod();
    if (period.count() > 0) {
        const long long halfMs = std::max<long long>(1, period.count() / 2000);
        HeartbeatTimer =
            Loop.AddTimer(static_cast<int>(std::min<long long>(halfMs, 24LL * 3600000)), false,
                          [this] { HeartbeatTick(); });
    }
}

TServerLife::~TServerLife() = default;

void TServerLife::Begin() {
    Loop.SetEnabled(StartUpTimer, true);
    Parts->Notifier.Status("starting in " + Paths().Home().string());
    if (HeartbeatTimer >= 0) {
        // The loop is alive from here on; the settings wait and the address lookup are part
        // of a start-up the manager should not kill.
        HeartbeatTick();
        Loop.SetEnabled(HeartbeatTimer, true);
    }
}

void TServerLife::HeartbeatTick() {
    const auto stuck = Parts->Progress.Check(std::chrono::steady_clock::now());
    if (!stuck) {
        if (!Parts->StuckThread.empty()) {
            std::fprintf(stderr, "VexaServer: thread %s makes progress again\n",
                         Parts->StuckThread.c_str());
            Parts->StuckThread.clear();
            if (ToldReady) {
                Parts->Notifier.Status(ServiceStateText());
            }
        }
        Parts->Notifier.Watchdog();
        return;
    }
    // No heartbeat: the manager restarts the service when the thread stays stuck for the
    // rest of its watchdog time. Said once, not at every tick.
    if (Parts->StuckThread != *stuck) {
        Parts->StuckThread = *stuck;
        const std::string text = "thread " + *stuck +
                                 " makes no progress; watchdog heartbeats "
                                 "withheld";
        std::fprintf(stderr, "VexaServer: %s\n", text.c_str());
        Parts->Notifier.Status(text);
    }
}

std::string TServerLife::ServiceStateText() const {
    std::string text;
    if (Services.Started()) {
        text = StrFormat("serving: gateway port %d, client port %d", Settings.PortModem,
                         Settings.PortClient);
    } else if (Loop.Enabled(RestartTimer)) {
        text = "the services failed to start; trying again";
    } else {
        text = "services stopped";
    }
    // Stays on the status line for the whole run: an operator who looks only later must
    // still learn that the list was not what the files held.
    if (!Parts->TablesNote.empty()) {
        text += "; " + Parts->TablesNote;
    }
    return text;
}

void TServerLife::SayKeptAside(const TLoadReport& load) {
    if (load.KeptAside.empty()) {
        return;
    }
    const bool empty = load.Source == TTableSource::Reset;
    std::string names;
    for (const std::filesystem::path& aside : load.KeptAside) {
        const std::string name = aside.filename().string();
        names += (names.empty() ? "" : ", ") + name;
        std::string panel = GetMessage(Settings.LngFileName, 59) + name;
        if (empty) {
            panel += "; " + GetMessage(Settings.LngFileName, 60);
        }
        View().ShowStatus(PanelMessage, panel);
    }
    Parts->TablesNote = "unreadable table files kept aside as " + names +
                        (empty ? "; the gateway list started empty" : "");
    std::fprintf(stderr, "VexaServer: %s in %s\n", Parts->TablesNote.c_str(),
                 Paths().Home().c_str());
    Parts->Notifier.Status(Parts->TablesNote);
}

void TServerLife::StartUp() {
    // Usable settings are waited for: a settings file being written by an installer or an
    // operator gets 50 seconds before the default file replaces what is missing. The wait is
    // said at once, with the file and the time left, so that a silent start is never
    // mistaken for a hung one.
    const auto file = Paths().Join(SettingsFileName);
    ++SettingsAttempt;
    if (!ReadStartupPort(file)) {
        if (SettingsAttempt < SettingsAttempts) {
            const int retryMs = TimerPeriodMs("VEXA_SETTINGS_RETRY_MS", 10000);
            if (SettingsAttempt == 1) {
                const std::string wait = SettingsWaitText(file, std::filesystem::exists(file),
                                                          (SettingsAttempts - 1) * retryMs);
                View().ShowProgress(0, wait);
                Parts->Notifier.Status(wait);
            }
            Loop.SetInterval(StartUpTimer, retryMs);
            Loop.SetEnabled(StartUpTimer, true);
            return;
        }
        const bool written = WriteDefaultSettingsFile(file);
        View().ShowProgress(0, written ? "wrote the default settings to " + file.string()
                                       : "could not write the default settings "
                                         "to " +
                                             file.string() + "; going on with the defaults");
    } else if (SettingsAttempt > 1) {
        View().ShowProgress(0, "usable settings found in " + file.string());
    }
    StartUpAfterSettings();
}

std::string SettingsWaitText(const std::filesystem::path& file, bool exists, int defaultsInMs) {
    const std::string what = exists ? "has no usable PortIn (1 to 65535)" : "is missing";
    const std::string when = defaultsInMs % 1000 == 0 ? StrFormat("%d s", defaultsInMs / 1000)
                                                      : StrFormat("%.1f s", defaultsInMs / 1000.0);
    return "waiting for usable settings: " + file.string() + " " + what +
           "; if it stays so, the default settings are written to it in " + when;
}

void TServerLife::ReadSettingsNow(bool startUp) {
    TSettingsEnvironment environment;
    environment.Languages = &Languages;
    environment.StartUp = startUp;
    environment.MqttPluginLoaded = Parts->Bridges.PubrelayLoaded();
    environment.GsmProbePresent = GsmProbePresent();
    Settings = GetSettings(Settings, environment);
    Parts->Bridges.ApplySettings(Settings);
    if (Parts->Metrics.Follow(Settings.MetricsPort)) {
        Parts->MetricsRefused = 0;
    } else if (Parts->MetricsRefused != Settings.MetricsPort) {
        Parts->MetricsRefused = Settings.MetricsPort;
        const std::string text =
            "Metrics: port " + std::to_string(Settings.MetricsPort) + " cannot be opened";
        std::fprintf(stderr, "VexaServer: %s\n", text.c_str());
        View().ShowStatus(PanelMessage, text);
    }
}

void TServerLife::StartUpAfterSettings() {
    Languages = BuildLanguageList(Paths().Join("Language"));
    if (Languages.empty()) {
        std::fprintf(stderr, "VexaServer: no language files (*.lng) in %s\n",
                     Paths().Join("Language").c_str());
        Parts->Notifier.Stopping("no language files in " + Paths().Join("Language").string());
        Exiting = true;
        Loop.Quit(1);
        return;
    }
    Parts->Bridges.LoadPubrelay();
    ReadSettingsNow(true);
    Parts->Saver.SetLastDay(DayOfMonth(Now()));
    if (Settings.StartOnWindows && Settings.StartVersion == 0) {
        RegisterAutostart();
    }
    if (const auto assembly = ReadWholeFile(Paths().Join("Assembly.bin"))) {
        SetAssemblyNumber(ParseAssemblyNumber(
            std::string_view(reinterpret_cast<const char*>(assembly->data()), assembly->size())));
    }
    View().ShowProgress(0, GetMessage(Settings.LngFileName, 1));

    Loop.SetEnabled(MinuteTimer, true);
    Loop.SetEnabled(ReloadTimer, true);
    Loop.SetEnabled(WatchdogTimer, true);
    Loop.SetEnabled(UpdateTimer, Settings.Update_Type == 0);
    Parts->Watchdog.Tick(Settings.WD_Timer);
    View().ShowProgress(10, GetMessage(Settings.LngFileName, 2));

    // A second copy for the same installation folder would fight the first over its ports
    // and table files: it shows the first one's list in the viewer instead.
    if (!Settings.MultiStart) {
        if (const int other = OtherCopyOfServer(Paths().Home()); other > 0) {
            RunProc("VexaViewer", std::to_string(Settings.PortModem));
            std::fprintf(stderr,
                         "VexaServer: another copy (pid %d) serves %s; started the "
                         "viewer instead\n",
                         other, Paths().Home().c_str());
            Parts->Notifier.Stopping(StrFormat("another copy (pid %d) serves this folder", other));
            Exiting = true;
            Loop.Quit(0);
            return;
        }
    }
    for (const std::string& note : AccessStartupNotes(Settings)) {
        std::fprintf(stderr, "VexaServer: %s\n", note.c_str());
        View().ShowStatus(PanelMessage, note);
    }
    StartGeneralList();
    View().ShowProgress(20, GetMessage(Settings.LngFileName, 3));

    const TLoadReport load = StartLoadInSocket();
    if (!load.FilesWritten) {
        std::fprintf(stderr, "VexaServer: the table files in %s cannot be written\n",
                     Paths().Home().c_str());
    }
    SayKeptAside(load);
    // A server restarted every day would never see a day change delete old data logs.
    PruneDataLogs(std::filesystem::file_time_type::clock::now());
    Parts->TablesLoaded = true;
    if (Parts->LogSenders.Start()) {
        Services.SetLogRequests([](int fd) { return TakeLogSender(fd); });
    }
    TabChanged = true;
    DisplayTick();
    Loop.SetEnabled(DisplayTimer, true);
    View().ShowProgress(30, GetMessage(Settings.LngFileName, 4));

    Exiting = false;
    View().ShowProgress(40, GetMessage(Settings.LngFileName, 5));
    ReadSettingsNow(false);
    View().ShowProgress(50, GetMessage(Settings.LngFileName, 6));

    // The external address may take a few bounded HTTP requests. They run beside the loop,
    // which keeps serving signals and timers meanwhile; start-up goes on when the answer is
    // posted back.
    Parts->Report = LoadReportConfig(Paths().Join(SettingsFileName));
    Parts->AddressLookup =
        std::jthread([this, hosts = Parts->Report.AddressHosts](std::stop_token stop) {
            std::string address = GetIP(hosts, stop);
            Loop.Post([this, address = std::move(address)] {
                if (Exiting) {
                    return;
                }
                SetServerIP(address);
                if (const auto label = Parts->Bridges.ConnectMqtt(Settings, ServerIP())) {
                    MqttStatusText = *label;
                    View().ShowStatus(PanelMessage,
                                      GetMessage(Settings.LngFileName, 52) + MqttStatus());
                }
                // Data blocks reach the plug-ins from here on; the bridges decide per call.
                SetRelayHooks(&Parts->Bridges);
                Loop.SetEnabled(ServicesTimerId, true);
            });
        });
}

void TServerLife::ServicesTimer() {
    Parts->Sync =
        std::make_unique<TSyncTab>(TimerPeriodMs("VEXA_SYNC_PERIOD_MS", TSyncTab::DefaultPeriodMs));
    Parts->Sync->Start();
    View().ShowProgress(70, GetMessage(Settings.LngFileName, 7));
    if (IsRestartWithServices(Arguments) || Settings.AutoRun) {
        StartServices();
    } else {
        // A server that starts stopped makes its missed backups all the same.
        CatchUpMissedBackups();
        StopServices();
    }
    View().ShowProgress(90, GetMessage(Settings.LngFileName, 8));
    if (!Parts->Reporter) {
        Parts->Reporter =
            std::make_unique<ThSendInfo>(Parts->Report, ReportTimingsFromEnvironment());
        Parts->Reporter->Start();
    }
    View().ShowProgress(100, "");
    // Start-up has ended, whether the services run, wait for their retry or stay stopped.
    ToldReady = true;
    Parts->Notifier.Ready(ServiceStateText());
}

void TServerLife::CatchUpMissedBackups() {
    if (!Parts->TablesLoaded || !BackupCatchUpDue(Now())) {
        return;
    }
    // As the monthly backup: the loop sends no heartbeats while a month is archived.
    Parts->Notifier.ExtendWatchdog(BackupWatchdogTime);
    const TCatchUpResult caught = CatchUpBackups(Now());
    Parts->Notifier.RestoreWatchdog();
    for (const std::string& name : caught.Archives) {
        std::fprintf(stderr, "VexaServer: missed monthly backup made: Archive/%s\n", name.c_str());
        View().ShowStatus(PanelMessage, GetMessage(Settings.LngFileName, 61) + name);
    }
    if (caught.Failed) {
        std::fprintf(stderr, "VexaServer: a missed monthly backup could not be written; "
                             "tried again at the next start of the services\n");
        View().ShowStatus(PanelMessage, GetMessage(Settings.LngFileName, 62));
    }
}

void TServerLife::StartServices() {
    if (Exiting) {
        return;
    }
    // With the services down nothing writes into Log while a missed month is archived.
    CatchUpMissedBackups();
    if (!Services.StartAll(Settings)) {
        ServicesFailed();
        return;
    }
    Parts->ListWriter.ClearStop();
    Loop.SetEnabled(SaveTimer, true);
    Loop.SetEnabled(DisplayTimer, true);
    if (ToldReady) {
        Parts->Notifier.Status(ServiceStateText());
    }
    if (ServicesChanged) {
        ServicesChanged();
    }
}

// Whoever asked for the start (a menu, the retry, a settings reload, the dialog), a service
// that could not be started has everything stopped and tried again after the restart
// period, for as long as it keeps failing; the state panel and the service manager say so.
// The failure's own message is already in the message panel.
void TServerLife::ServicesFailed() {
    StopServices();
    Loop.SetEnabled(RestartTimer, true);
    View().ShowStatus(PanelState, GetMessage(Settings.LngFileName, 68));
    if (ToldReady) {
        Parts->Notifier.Status(ServiceStateText());
    }
}

void TServerLife::StopServices() {
    // A start that failed retries by itself; an operator's Stop ends that too.
    Loop.SetEnabled(RestartTimer, false);
    Loop.SetEnabled(SaveTimer, false);
    Parts->ListWriter.RequestStop();
    Services.StopAll();
    TabChanged = true;
    DisplayTick();
    if (Parts->TablesLoaded) {
        SaveTables(true);
    }
    View().ShowStatus(PanelState, GetMessage(Settings.LngFileName, 20));
    if (ToldReady) {
        Parts->Notifier.Status(ServiceStateText());
    }
    if (ServicesChanged) {
        ServicesChanged();
    }
}

void TServerLife::SaveTables(bool force) {
    if (!Parts->Saver.RecordLog(force)) {
        View().ShowStatus(PanelMessage,
                          GetMessage(Settings.LngFileName, 50) + Parts->Saver.LastFailure());
    }
}

void TServerLife::Exit(int code) {
    if (Exiting) {
        return;
    }
    // A restart runs the program again in this same process: to the manager that is a
    // reload, which the new run's READY=1 ends. STOPPING=1 would have it wait for an exit.
    if (Restarting) {
        Parts->Notifier.Send("RELOADING=1\nSTATUS=restarting");
    } else {
        Parts->Notifier.Stopping("stopping");
    }
    // The stop of the services below is part of the exit, not news for the status line.
    ToldReady = false;
    if (HeartbeatTimer >= 0) {
        Loop.SetEnabled(HeartbeatTimer, false);
    }
    // A stop before the tables were loaded must not save the empty tables over the files.
    if (Parts->TablesLoaded) {
        StopServices();
    }
    Exiting = true;
    KillTask(KeepwardenFile);
    SetRelayHooks(nullptr);
    Parts->Bridges.Unload();
    // Both end a request in progress within its bounded timeout.
    if (Parts->AddressLookup.joinable()) {
        Parts->AddressLookup.request_stop();
        Parts->AddressLookup.join();
    }
    if (Parts->Reporter) {
        Parts->Reporter->Stop();
    }
    Parts->LogSenders.Stop();
    if (Parts->Sync) {
        Parts->Sync->Stop();
        // The last pass may have changed rows after the stop's save.
        if (Parts->TablesLoaded) {
            SaveTables(true);
        }
    }
    Parts->ListWriter.Join();
    Loop.Quit(code);
}

void TServerLife::Restart() {
    const bool running = Services.Started();
    Restarting = !Exiting;
    Exit(0);
    RestartWith = {"RESTART", running ? "1" : "0"};
}

void TServerLife::MinuteTick() {
    Parts->ListWriter.StartIfIdle();
    if (Settings.MQTT_Enabled) {
        Parts->Bridges.PublishPing();
    }
    if (Parts->TablesLoaded && !Parts->Saver.DayChange(Now())) {
        View().ShowStatus(PanelMessage,
                          GetMessage(Settings.LngFileName, 51) + Parts->Saver.LastFailure());
    }
}

void TServerLife::SettingsReload() {
    ReadSettingsNow(false);
    if (!Services.FollowSettings(Settings)) {
        ServicesFailed();
    }
}

TConfirmResult TServerLife::ApplySettingsFile() {
    // Before start-up has read the settings, start-up itself reads the file as it is now.
    if (Languages.empty() || Exiting) {
        return {false, 0, ""};
    }
    const TConfirmResult result = ConfirmSettings(SettingsForm());
    if (result.Accepted) {
        std::fprintf(stderr, "VexaServer: settings of %s applied\n",
                     Paths().Join(SettingsFileName).c_str());
        if (ToldReady) {
            Parts->Notifier.Status(ServiceStateText());
        }
    } else {
        std::fprintf(stderr, "VexaServer: settings of %s refused: %s\n",
                     Paths().Join(SettingsFileName).c_str(), result.Text.c_str());
        Parts->Notifier.Status("settings refused: " + result.Text);
    }
    return result;
}

std::optional<std::string> TServerLife::TestMqtt(const TMqttParameters& broker) {
    // The dialog has no TLS fields: the files of the settings go with its values.
    TMqttParameters withFiles = broker;
    withFiles.CAFile = Settings.MQTT_CAFile;
    withFiles.CertFile = Settings.MQTT_CertFile;
    withFiles.KeyFile = Settings.MQTT_KeyFile;
    auto label = Parts->Bridges.ConnectMqttWith(withFiles, ServerIP(), Settings.PortModem);
    if (label) {
        MqttStatusText = *label;
        return MqttStatus();
    }
    return label;
}

std::string TServerLife::MqttStatus() const {
    // The bridges name the state with fixed texts; the operator reads it in the language.
    static constexpr std::pair<const char*, int> Messages[] = {
        {MqttConnectedLabel, 88}, {MqttNotConnectedLabel, 89}, {MqttRetryingLabel, 90}};
    for (const auto& [label, code] : Messages) {
        if (MqttStatusText == label) {
            return GetMessage(Settings.LngFileName, code);
        }
    }
    return MqttStatusText;
}

void TServerLife::WatchdogTick() {
    ReapFinishedChildren();
    Parts->Watchdog.Tick(Settings.WD_Timer);
}

bool TServerLife::SwitchLanguage(const std::string& fileName) {
    const auto chosen = std::find_if(Languages.begin(), Languages.end(),
                                     [&](const TLanguageSet& l) { return l.FileName == fileName; });
    if (chosen == Languages.end()) {
        return false;
    }
    // Only the one key: the rest of the file may have been edited since it was read.
    if (!StoreLanguageName(Paths().Join(SettingsFileName), chosen->LngName)) {
        View().ShowStatus(PanelMessage, "cannot write " + Paths().Join(SettingsFileName).string());
    }
    const std::string oldLanguageFile = Settings.LngFileName;
    Settings.LngFileName = chosen->FileName;
    Settings.LngName = chosen->LngName;
    PublishSettings(Settings);
    View().ShowStatus(PanelState, GetMessage(Settings.LngFileName, ServicesRunning() ? 23 : 20));
    RetextPanels(oldLanguageFile);
    return true;
}

TRunResult TServerLife::CheckForUpdate(int left, int top, int width, int height) {
    Loop.SetEnabled(UpdateTimer, false);
    const TRunResult result = GetUpdate(left, top, width, height, 0);
    Loop.SetEnabled(UpdateTimer, Settings.Update_Type == 0);
    return result;
}

// Over the main window, as the menu's check places it; without a window as for a
// 1024 x 768 window at the origin.
void TServerLife::UpdateTick() {
    const TWindowPlace place = View().MainWindowPlace().value_or(TWindowPlace{0, 0, 1024, 768});
    GetUpdate(place.Left, place.Top, place.Width, place.Height, 1);
}

void TServerLife::HalfMinuteTick() {
    const TDateTime now = Now();
    switch (Parts->Backup.Tick(now, Parts->Saver.SaveInProgress())) {
    case TBackupTrigger::TAction::Backup:
        // The month's files go into the archive with the services down, so that nothing
        // writes a minute file or the table while it is archived.
        Loop.SetEnabled(MinuteTimer, false);
        // A large month takes a while to archive, and the loop sends no heartbeats
        // meanwhile: the manager is asked to wait longer than its usual watchdog time.
        Parts->Notifier.ExtendWatchdog(BackupWatchdogTime);
        StopServices();
        BackUp(now);
        StartServices();
        Parts->Notifier.RestoreWatchdog();
        Loop.SetEnabled(MinuteTimer, true);
        break;
    case TBackupTrigger::TAction::Save:
        SaveTables(true);
        break;
    case TBackupTrigger::TAction::None:
        break;
    }
    const std::uint32_t in = BytesIn.exchange(0);
    const std::uint32_t out = BytesOut.exchange(0);
    LastRates = std::make_pair(in, out);
    View().ShowStatus(PanelMessage, RateText(Settings.LngFileName, in, out));
}

void TServerLife::RetextPanels(const std::string& oldLanguageFile) {
    TabChanged = true;
    RedrawSoon();
    // The message panel keeps whatever newer message it shows; only the rates are retold.
    if (LastRates) {
        View().ReplaceStatus(PanelMessage,
                             RateText(oldLanguageFile, LastRates->first, LastRates->second),
                             RateText(Settings.LngFileName, LastRates->first, LastRates->second));
    }
}

void TServerLife::RedrawSoon() {
    // Before start-up has drawn the grid once, the first tick belongs to start-up.
    if (Loop.Enabled(DisplayTimer)) {
        DisplayTick();
    }
}

void TServerLife::FollowMqttState() {
    if (!Settings.MQTT_Enabled) {
        return;
    }
    const auto state = Parts->Bridges.MqttState();
    const auto label = state ? MqttStateLabel(*state) : std::nullopt;
    if (!label || *label == MqttStatusText) {
        return;
    }
    MqttStatusText = *label;
    View().ShowStatus(PanelMessage, GetMessage(Settings.LngFileName, 52) + MqttStatus());
}

void TServerLife::DisplayTick() {
    // The publisher reconnects by itself; its state shows as the connects' outcome does.
    FollowMqttState();
    if (!TabChanged.exchange(false)) {
        return;
    }
    TTableCounters counters;
    const bool toGrid = View().WantsGridRows();
    TGridBatch batch;
    {
        TTablesGuard guard;
        counters = CompactRegTable(Parts->Compaction, &Parts->ChangedRows);
        if (toGrid) {
            CollectGridRows(Parts->ChangedRows, batch);
        }
    }
    if (toGrid) {
        View().ShowGridRows(std::move(batch));
    }
    const std::string& lang = Settings.LngFileName;
    View().ShowStatus(PanelTermPort,
                      StrFormat("%d:%d", counters.InSlotsUsed, counters.OutSlotsUsed));
    View().ShowStatus(PanelClients, GetMessage(lang, 12) + std::to_string(counters.WithClient));
    View().ShowStatus(PanelOnline, GetMessage(lang, 13) + std::to_string(counters.Connected));
    View().ShowStatus(PanelTotal, GetMessage(lang, 14) + std::to_string(counters.Count));
}

void TServerLife::RestartTick() {
    StartServices();
}

} // namespace vexa
