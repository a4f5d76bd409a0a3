// "OK" of the settings dialog. The steps run in the order operators have always seen them
// act (services first, then the ports, the autostart entry, the file, the language); the
// first step that fails ends the sequence with nothing written, so the dialog stays open
// with the operator's values. Everything runs on the main loop's thread and takes no table
// lock: the services take it themselves for their bookkeeping.
#include "platform/autostart.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/settings_rules.h"
#include "server/net/port_check.h"
#include "server/own_autostart.h"
#include "server/server_life.h"
#include "server/tables/shared_flags.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vexa {
namespace {

constexpr const char* WarningImage = "warn.png";

TConfirmResult Refused(int message, std::string text) {
    return {false, message, std::move(text)};
}

// Why a port field was refused: no port at all (87), a port this server already listens on
// for another service (held), or one that something else holds (other).
int PortRefusal(const std::optional<int>& port, int other, int held) {
    if (!port) {
        return 87;
    }
    return PortHeldByThisProcess(*port) ? held : other;
}

} // namespace

bool TServerLife::GsmProbePresent() const {
    return std::filesystem::exists(Paths().Join("Plugins/Sigwatch/Gsmprobe"));
}

TSettingsForm TServerLife::SettingsForm() {
    // Before start-up has read them there is nothing newer than what is held.
    if (!Languages.empty() && !Exiting) {
        SettingsReload();
    }
    return SettingsFormOf(Settings, GsmProbePresent());
}

TConfirmResult TServerLife::ConfirmSettings(const TSettingsForm& form) {
    if (Exiting) {
        return Refused(0, "");
    }
    const std::string lang = Settings.LngFileName;
    const auto message = [&](int code) { return GetMessage(lang, code); };
    // A service that cannot be started while switching leaves the others as they are; only a
    // port move that fails halfway takes everything down (its old listener is gone by then),
    // to be started again on the ports that were stored, as any failed start is.
    const auto stopAll = [&](int code) {
        const std::string text = message(code);
        View().ShowStatus(PanelMessage, text);
        ServicesFailed();
        return Refused(code, text);
    };
    const bool running = Services.Started();
    TSettings next = Settings;

    // Registered connections, fixed-port connections, automatic ports, direct connections.
    if (form.StartMultiSock != Settings.StartMultiSock) {
        next.StartMultiSock = form.StartMultiSock;
        if (!Services.SwitchClientListener(next)) {
            View().ShowStatus(PanelMessage, message(22));
            return Refused(22, message(22));
        }
    }
    if (form.StartMultiPort != Settings.StartMultiPort) {
        next.StartMultiPort = form.StartMultiPort;
        Services.SwitchChannelPorts(next);
    }
    const TAutoPortChoice autoPort = AutoPortFromField(form.AutoPortEnabled, form.AutoPortNumber);
    next.AutoPortEnabled = autoPort.Enabled;
    next.AutoPortNumber = autoPort.Number;
    if (form.StartEthernetPort != Settings.StartEthernetPort) {
        next.StartEthernetPort = form.StartEthernetPort;
        if (!Services.SwitchClientListener(next)) {
            View().ShowStatus(PanelMessage, message(22));
            return Refused(22, message(22));
        }
    }
    Services.SwitchClientRelay(next);

    // UDP: a field that holds no port unticks the box and keeps the port there was.
    const TUdpChoice udp = UdpFromField(form.UDP_Enabled, form.UDP_Port);
    next.UDP_Enabled = udp.Enabled;
    if (udp.Port != 0) {
        next.UDP_Port = udp.Port;
    }
    if (running) {
        // A UDP port that cannot be had leaves UDP closed, as at a start: the panel says so.
        Services.FollowUdp(next);
    }

    // The gateway port. A port outside 1..65535 is refused like a taken one: 0 would bind
    // wherever the kernel chooses and a larger number would be cut to another port. A port
    // the gateway service already listens on (a confirm retried after a later step failed)
    // is ours, not taken.
    const auto gatePort = PortFromField(form.PortModem);
    const int gateListening = Services.GatewayListeningPort();
    if (!gatePort || *gatePort != Settings.PortModem || (running && gateListening != *gatePort)) {
        if (!gatePort || (gateListening != *gatePort && !PortCheck(*gatePort, next.ListenIP))) {
            const int code = PortRefusal(gatePort, 45, 85);
            View().ShowMessageBox(message(code), WarningImage);
            return Refused(code, message(code));
        }
        next.PortModem = *gatePort;
        if (running && gateListening != *gatePort && !Services.RestartGateway(next)) {
            return stopAll(21);
        }
    }

    // The client port, the same way; its listener moves only while it runs.
    const auto clientPort = PortFromField(form.PortClient);
    const int clientListening = Services.ClientListeningPort();
    if (!clientPort || *clientPort != Settings.PortClient ||
        (clientListening != 0 && clientListening != *clientPort)) {
        if (!clientPort ||
            (clientListening != *clientPort && !PortCheck(*clientPort, next.ListenIP))) {
            const int code = PortRefusal(clientPort, 46, 86);
            View().ShowMessageBox(message(code), "");
            return Refused(code, message(code));
        }
        next.PortClient = *clientPort;
        if (running && clientListening != 0 && clientListening != *clientPort &&
            !Services.RestartClientPort(next)) {
            return stopAll(22);
        }
    }

    // The through channel: a new port only when it can be had; the channel itself follows
    // once the settings are read back.
    if (const auto thruPort = PortFromField(form.PortThru);
        thruPort && *thruPort != Settings.PortThru && PortCheck(*thruPort, next.ListenIP)) {
        next.PortThru = *thruPort;
    }
    next.PortThruSign = form.PortThruSign;
    next.PortThruIP = IPToStr(StrToIP(form.PortThruIP));
    next.SharePort =
        static_cast<int>(std::clamp<std::int64_t>(ParseIntText(form.SharePort).value_or(1), 1, 10));
    next.TimeOutIn = PositiveFromField(form.TimeOutIn).value_or(Settings.TimeOutIn);
    next.TimeOutOut = PositiveFromField(form.TimeOutOut).value_or(Settings.TimeOutOut);

    // Data log, MQTT, exchange plug-in, row deletion.
    next.RecordLogEnabled = form.RecordLogEnabled;
    next.RecordLogGate = std::max<std::int64_t>(0, ParseIntText(form.RecordLogGate).value_or(0));
    next.MQTT_Enabled = form.MQTT_Enabled;
    next.MQTT_IP = MqttAddressToStore(form.MQTT_IP);
    next.MQTT_Port = static_cast<std::uint16_t>(PortFromField(form.MQTT_Port).value_or(1883));
    next.MQTT_UserName = form.MQTT_UserName;
    next.MQTT_Password = form.MQTT_Password;
    next.MQTT_ClientID = form.MQTT_ClientID;
    next.FNT4Server_Enabled = form.FNT4Server_Enabled;
    next.GateDel_Enabled = form.GateDel_Enabled;
    const auto depth = PositiveFromField(form.GateDelDepth);
    next.GateDelDepth = depth && *depth <= MaxGateDelDepth ? *depth : 30;

    // Start with the session.
    next.StartOnWindows = form.StartOnWindows;
    if (form.StartOnWindows) {
        if (!WriteOwnAutostart()) {
            const std::string text =
                "cannot write " + (AutostartFolder() / (OwnAutostartName() + ".desktop")).string();
            View().ShowStatus(PanelMessage, text);
            return Refused(0, text);
        }
        next.StartVersion = 1;
    } else {
        RemoveOwnAutostart();
        if (next.StartVersion == 0) {
            RemoveAutostartEntry(OlderAutostartName);
            next.StartVersion = 1;
        }
    }
    // Only a unit this installation has installed is switched; its absence is no failure.
    SetUserUnitEnabled(OwnUserUnitName(), form.StartOnWindows);

    // Terminal, working values, update mode, and what has no rule of its own.
    next.TerminalEnable = form.TerminalEnable;
    View().ShowTerminalMenu(next.TerminalEnable);
    next.TrafficPointer = form.TrafficPointer;
    next.AutoRun = form.AutoRun;
    next.MultiStart = form.MultiStart;
    next.GSMProgEnabled = form.GsmBoxShown && form.GSMProgEnabled && GsmProbePresent();
    ApplyWorkingValues(next);
    if (form.Update_Type == 0 || form.Update_Type == 1) {
        next.Update_Type = form.Update_Type;
    }
    Loop.SetEnabled(UpdateTimer, next.Update_Type == 0);
    if (LanguageListIndex(Languages, form.LngName) >= 0) {
        next.LngName = form.LngName;
    }

    const auto file = Paths().Join(SettingsFileName);
    if (!WriteSettingsFile(file, next)) {
        const std::string text = "cannot write " + file.string();
        View().ShowStatus(PanelMessage, text);
        return Refused(0, text);
    }

    // Read back as every reload does: the language named in the file, the plug-ins, the
    // services that follow the settings (the through channel among them).
    Settings.StartEthernetPort = next.StartEthernetPort;
    SettingsReload();
    View().ShowStatus(PanelState, GetMessage(Settings.LngFileName, ServicesRunning() ? 23 : 20));
    if (Settings.LngFileName != lang) {
        RetextPanels(lang);
    } else {
        TabChanged = true;
    }
    return {true, 0, ""};
}

} // namespace vexa
