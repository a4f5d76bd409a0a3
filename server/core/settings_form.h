// What the settings dialog shows and hands back, as plain values: the windows fill their
// controls from it and give it to the confirm step, which alone decides what a text means.
// Fields the operator types are kept as typed; check boxes and choices are plain values.
#pragma once

#include "server/core/settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

struct TSettingsForm {
    // Start-up page.
    bool StartOnWindows = false;
    bool AutoRun = true;
    bool MultiStart = false;
    std::string LngName;
    int Update_Type = -1; // -1: neither choice
    // Connections page.
    std::string PortModem = "10000";
    bool UDP_Enabled = false;
    std::string UDP_Port = "10005";
    std::string TimeOutIn = "120";
    std::string PortClient = "15000";
    std::string TimeOutOut = "120";
    std::string SharePort = "1";
    std::string PortThru = "10001";
    bool PortThruSign = false;
    std::string PortThruIP = "127.000.000.001";
    // Features page.
    bool StartMultiSock = false;
    bool StartMultiPort = false;
    bool StartEthernetPort = false;
    bool TerminalEnable = false;
    bool TrafficPointer = false;
    bool AutoPortEnabled = false;
    std::string AutoPortNumber = "20000";
    bool GSMProgEnabled = false;
    // Whether the gateway firmware box is there at all (its program is installed).
    bool GsmBoxShown = false;
    // Logs page.
    bool RecordLogEnabled = false;
    std::string RecordLogGate = "0";
    // Integration page.
    bool MQTT_Enabled = false;
    std::string MQTT_IP = "127.0.0.1";
    std::string MQTT_Port = "1883";
    std::string MQTT_UserName;
    std::string MQTT_Password;
    std::string MQTT_ClientID = "VexaServer";
    bool FNT4Server_Enabled = false;
    // Maintenance page.
    bool GateDel_Enabled = false;
    std::string GateDelDepth = "30";

    bool operator==(const TSettingsForm&) const = default;
};

// What opening the dialog (and Cancel) shows: the current settings.
TSettingsForm SettingsFormOf(const TSettings& settings, bool gsmBoxShown);

// A TCP or UDP port typed into a field: 1 to 65535, anything else (0, 70000, empty) nothing.
std::optional<int> PortFromField(std::string_view text);
// A positive count of seconds or days; nothing otherwise.
std::optional<int> PositiveFromField(std::string_view text);

// How "OK" ended. Refused: the dialog stays open; Message is the language file's message
// that was shown (0 when the refusal has only a plain text, e.g. a file that cannot be
// written), Text what was shown.
struct TConfirmResult {
    bool Accepted = false;
    int Message = 0;
    std::string Text;
};

} // namespace vexa
