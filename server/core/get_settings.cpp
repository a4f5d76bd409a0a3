// The periodic and start-up settings load: the file plus what the running server knows.
#include "platform/paths.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"

namespace vexa {

// Settings come from the file, but the two start ports keep their running values. A feature whose
// runtime support is absent (GSM probe, MQTT plugin) is forced off whatever the file says.
TSettings GetSettings(const TSettings& previous, const TSettingsEnvironment& environment) {
    TSettings settings = ReadSettingsFile(Paths().Join(SettingsFileName));
    settings.StartEthernetPort = previous.StartEthernetPort;
    settings.TermPort = previous.TermPort;
    if (!environment.GsmProbePresent) {
        settings.GSMProgEnabled = false;
    }
    if (!environment.MqttPluginLoaded) {
        settings.MQTT_Enabled = false;
    }

    // The file's language name is only a request. The previous file and name stay unless
    // SelectLanguage finds that name in the list or, at start-up, falls back to the list's first
    // entry.
    settings.LngFileName = previous.LngFileName;
    const std::string wanted = settings.LngName;
    settings.LngName = previous.LngName;
    if (environment.Languages) {
        if (const auto chosen =
                SelectLanguage(*environment.Languages, wanted, environment.StartUp)) {
            settings.LngFileName = chosen->FileName;
            settings.LngName = chosen->LngName;
        }
    }

    ApplyWorkingValues(settings);
    View().ShowOptionalColumns(settings.TrafficPointer, settings.StartMultiPort);
    View().ShowTerminalMenu(settings.TerminalEnable);
    PublishSettings(settings);
    return settings;
}

} // namespace vexa
