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
#include "server/net/port_check.h"

#include <cstdio>
#include <string>

namespace vexa {
namespace {

constexpr int SettingsAttempts = 6;
constexpr int SettingsRetryMs = 10000;
constexpr int ReloadPeriodMs = 60000;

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

void ShowPorts(const TSettings& s, const std::string& languageFile) {
    std::string gate = StrFormat("TCP: %d", s.PortModem);
    if (s.UDP_Enabled) {
        gate += StrFormat(" UDP: %d", s.UDP_Port);
    }
    View().ShowStatus(PanelGatePort, gate);
    if (!PortCheck(s.PortModem)) {
        View().ShowStatus(PanelMessage, GetMessage(languageFile, 45));
    }
    if (s.StartMultiSock && !PortCheck(s.PortClient)) {
        View().ShowStatus(PanelMessage, GetMessage(languageFile, 46));
    }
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
    View().ShowStatus(PanelState, GetMessage(lang, 20));
    ShowPorts(settings, lang);

    environment.StartUp = false;
    while (!stop.Wait(ReloadPeriodMs)) {
        settings = GetSettings(settings, environment);
    }
    FlushSocketCloser();
    return 0;
}

} // namespace vexa
