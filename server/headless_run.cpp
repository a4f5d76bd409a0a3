// Start-up as far as the server has parts for it: wait for usable settings (writing the
// default file after the sixth attempt), pick the language, report the state, reload the
// settings every minute, and leave cleanly on SIGTERM or SIGINT.
#include "server/headless_run.h"

#include "platform/paths.h"
#include "platform/socket.h"
#include "platform/text_format.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/services.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace vexa {
namespace {

constexpr int SettingsAttempts = 6;
constexpr int SettingsRetryMs = 10000;
constexpr int ReloadPeriodMs = 60000;
constexpr int RestartPeriodMs = 10000;

// False when a stop signal ended the wait.
bool WaitForSettingsFile(TStopSignal& stop) {
    const auto file = Paths().Join(SettingsFileName);
    for (int attempt = 1; attempt <= SettingsAttempts; ++attempt) {
        if (ReadStartupPort(file)) {
            return true;
        }
        if (attempt == SettingsAttempts) {
            WriteDefaultSettingsFile(file);
            return true;
        }
        if (stop.Wait(SettingsRetryMs)) {
            return false;
        }
    }
    return true;
}

} // namespace

int RunHeadless(TStopSignal& stop) {
    if (!WaitForSettingsFile(stop)) {
        return 0;
    }
    const auto languages = BuildLanguageList(Paths().Join("Language"));
    if (languages.empty()) {
        std::fprintf(stderr, "VexaServer: no language files (*.lng) in %s\n",
                     Paths().Join("Language").c_str());
        return 1;
    }

    TSettingsEnvironment environment;
    environment.Languages = &languages;
    environment.StartUp = true;
    TSettings settings = GetSettings(TSettings{}, environment);
    const std::string& lang = settings.LngFileName;
    View().ShowProgress(0, GetMessage(lang, 1));

    // The services start at once (a headless server has no operator to press "Start") and,
    // when a start fails, again every 10 seconds; the settings are read again every minute.
    TServices services;
    bool started = services.StartAll(settings);
    environment.StartUp = false;
    auto nextReload = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReloadPeriodMs);
    while (!stop.Wait(started ? ReloadPeriodMs : RestartPeriodMs)) {
        if (!started) {
            started = services.StartAll(settings);
        }
        if (std::chrono::steady_clock::now() >= nextReload) {
            settings = GetSettings(settings, environment);
            nextReload =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(ReloadPeriodMs);
        }
    }
    services.StopAll();
    return 0;
}

} // namespace vexa
