/*
 * Turns stored settings into the values the settings dialog shows, and reads typed port and count
 * fields back. SettingsFormOf copies check boxes and texts straight across and writes every number
 * as decimal text, so the form holds what the operator would type. PortFromField and
 * PositiveFromField go the other way: they read such a text and give nothing when it is not a
 * number or is out of range.
 */
#include "server/core/settings_form.h"

#include "platform/ini_file.h"

#include <string>

namespace vexa {

TSettingsForm SettingsFormOf(const TSettings& s, bool gsmBoxShown) {
    TSettingsForm f;
    f.StartOnWindows = s.StartOnWindows;
    f.AutoRun = s.AutoRun;
    f.MultiStart = s.MultiStart;
    f.LngName = s.LngName;
    // Only 0 and 1 are real choices; any other stored value, such as 2, becomes -1, so neither
    // button is selected.
    f.Update_Type = s.Update_Type == 0 || s.Update_Type == 1 ? s.Update_Type : -1;
    f.PortModem = std::to_string(s.PortModem);
    f.UDP_Enabled = s.UDP_Enabled;
    f.UDP_Port = std::to_string(s.UDP_Port);
    f.TimeOutIn = std::to_string(s.TimeOutIn);
    f.PortClient = std::to_string(s.PortClient);
    f.TimeOutOut = std::to_string(s.TimeOutOut);
    f.SharePort = std::to_string(s.SharePort);
    f.PortThru = std::to_string(s.PortThru);
    f.PortThruSign = s.PortThruSign;
    // Passed through StrToIP and IPToStr, the same pair the field applies on leaving it, so the
    // form starts with the address in the field's own layout whatever spacing the stored text had.
    f.PortThruIP = IPToStr(StrToIP(s.PortThruIP));
    f.StartMultiSock = s.StartMultiSock;
    f.StartMultiPort = s.StartMultiPort;
    f.StartEthernetPort = s.StartEthernetPort;
    f.TerminalEnable = s.TerminalEnable;
    f.TrafficPointer = s.TrafficPointer;
    f.AutoPortEnabled = s.AutoPortEnabled;
    f.AutoPortNumber = std::to_string(s.AutoPortNumber);
    f.GsmBoxShown = gsmBoxShown;
    // The box can be ticked only while it is shown: with gsmBoxShown false the form holds false
    // even when the stored setting is true.
    f.GSMProgEnabled = gsmBoxShown && s.GSMProgEnabled;
    f.RecordLogEnabled = s.RecordLogEnabled;
    f.RecordLogGate = std::to_string(s.RecordLogGate);
    f.MQTT_Enabled = s.MQTT_Enabled;
    f.MQTT_IP = s.MQTT_IP;
    f.MQTT_Port = std::to_string(s.MQTT_Port);
    f.MQTT_UserName = s.MQTT_UserName;
    f.MQTT_Password = s.MQTT_Password;
    f.MQTT_ClientID = s.MQTT_ClientID;
    f.FNT4Server_Enabled = s.FNT4Server_Enabled;
    f.GateDel_Enabled = s.GateDel_Enabled;
    f.GateDelDepth = std::to_string(s.GateDelDepth);
    return f;
}

std::optional<int> PortFromField(std::string_view text) {
    const auto value = ParseIntText(text);
    // The range check comes before the cast to int, so 0, 70000 and texts that are not numbers all
    // give nothing.
    if (!value || *value < 1 || *value > 65535) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

std::optional<int> PositiveFromField(std::string_view text) {
    // Read with the 32-bit parser, so the value is returned without a cast; 0 and negative numbers
    // give nothing.
    const auto value = ParseInt32Text(text);
    if (!value || *value < 1) {
        return std::nullopt;
    }
    return *value;
}

} // namespace vexa
