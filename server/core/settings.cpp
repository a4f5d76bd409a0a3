// Reading and writing "confign.ini". Every value falls back to its default when the text
// is not usable; the server must start with whatever an operator left in the file.
#include "server/core/settings.h"

#include "common/gateway_number.h"
#include "platform/text_format.h"

#include <charconv>
#include <mutex>

namespace vexa {

// These initial values match the TSettings defaults, so they already hold before the first
// ApplyWorkingValues: 64u << 20 is 64 MB in bytes, the same shift ApplyWorkingValues uses. A
// LoggedGateway of 0 means no gateway is logged.
TServiceState ServiceState;
std::atomic<int> SyncTimeOut{120};
std::atomic<int> ClientTimeOut{120};
std::atomic<std::size_t> OutputLimit{64u << 20};
std::atomic<std::uint32_t> LastAutoPort{20000};
std::atomic<std::int64_t> LoggedGateway{0};

namespace {

// Every key this file reads or writes lives in the one section named by SettingsSection.
const char* const Main = SettingsSection;

// A port key read as text: the default when it is not a number or not a TCP port. (A port
// outside 1..65535 cannot be listened on; taking the default keeps the server reachable.)
int ReadPort(const TIniFile& ini, const char* key, int defaultPort) {
    const auto value = ParseInt32Text(ini.ReadString(Main, key, ""));
    // "70000" or "0" for PortIn lies outside 1..65535, so it falls back to 10000.
    return value && *value >= 1 && *value <= 65535 ? *value : defaultPort;
}

// A timeout in seconds; zero or negative would close every connection at once.
int ReadTimeout(const TIniFile& ini, const char* key, int defaultSeconds) {
    const auto value = ParseInt32Text(ini.ReadString(Main, key, ""));
    // "0" or "-30" for TimeoutIn gives 120.
    return value && *value > 0 ? *value : defaultSeconds;
}

std::uint16_t ReadPort16(const TIniFile& ini, const char* key, std::uint16_t defaultPort) {
    // Unlike ReadPort, this accepts 0: for UDP_Port it later switches UDP off. A value outside
    // 0..65535 takes the default, so the cast never truncates.
    const int value = ini.ReadInteger(Main, key, defaultPort);
    return value >= 0 && value <= 65535 ? static_cast<std::uint16_t>(value) : defaultPort;
}

// The keys that say who may connect; what cannot be read is named in AccessNotes and
// falls back to what the server did before these keys existed (the historic key, everyone)
// or, for a list that was given but is all mistakes, to loopback only.
void ReadAccessSettings(const TIniFile& ini, TSettings& s) {
    const std::string keyText = ini.ReadString(Main, "AccessKey", "");
    if (const auto key = AccessKeyFromText(keyText)) {
        s.AccessKey = *key;
    } else if (keyText.find_first_not_of(" \t") != std::string::npos) {
        s.AccessNotes.push_back(
            "AccessKey is not 32 hexadecimal digits; the historic key is in use");
    }
    // Both allow lists are read the same way; each pointer aims at the TSettings field its list
    // fills.
    const struct {
        const char* Key;
        TAccessList* List;
    } lists[] = {{"ClientAllow", &s.ClientAllow}, {"ServiceAllow", &s.ServiceAllow}};
    for (const auto& item : lists) {
        TAccessListReading reading = ParseAccessList(ini.ReadString(Main, item.Key, ""));
        *item.List = std::move(reading.List);
        if (!reading.Refused.empty()) {
            std::string note = std::string(item.Key) + ": not read:";
            // The note quotes at most 8 refused entries, each cut to 40 characters. With 10
            // refused, 8 are quoted and " ..." follows; the admitted list is named last so the
            // operator sees what is in force.
            for (std::size_t i = 0; i < reading.Refused.size() && i < 8; ++i) {
                note += " \"" + reading.Refused[i].substr(0, 40) + "\"";
            }
            if (reading.Refused.size() > 8) {
                note += " ...";
            }
            note += "; admitted: " + AccessListText(*item.List);
            s.AccessNotes.push_back(std::move(note));
        }
    }
    s.KeyLockSeconds = ini.ReadInteger(Main, "KeyLockSeconds", 300);
    // 86400 s is one day; anything outside 1..86400 reads as 300.
    if (s.KeyLockSeconds < 1 || s.KeyLockSeconds > 86400) {
        s.KeyLockSeconds = 300;
    }
}

std::mutex PublishedLock;
// The snapshot starts as a default TSettings, so CurrentSettings returns a usable pointer even
// before the first PublishSettings.
std::shared_ptr<const TSettings> Published = std::make_shared<const TSettings>();

} // namespace

TSettings ReadSettings(const TIniFile& ini) {
    TSettings s;
    s.StartMultiSock = ini.ReadBool(Main, "MultiSockets", true);
    s.StartMultiPort = ini.ReadBool(Main, "MultiPorts", false);
    s.PortModem = ReadPort(ini, "PortIn", 10000);
    s.PortClient = ReadPort(ini, "PortOut", 15000);
    s.TimeOutIn = ReadTimeout(ini, "TimeoutIn", 120);
    s.TimeOutOut = ReadTimeout(ini, "TimeoutOut", 120);
    s.AutoRun = ini.ReadBool(Main, "Autostart", true);
    s.StartOnWindows = ini.ReadBool(Main, "Autorun", false);
    s.TrafficPointer = ini.ReadBool(Main, "Pointer", false);
    s.TerminalEnable = ini.ReadBool(Main, "Terminal", false);
    s.MultiStart = ini.ReadBool(Main, "AllowMultiStart", false);
    s.LngName = ini.ReadString(Main, "Lng", "Русский");

    s.SharePort = ini.ReadInteger(Main, "SharePort", 1);
    // SharePort outside 1..10 reads as 1.
    if (s.SharePort < 1 || s.SharePort > 10) {
        s.SharePort = 1;
    }
    s.PortThru = ini.ReadInteger(Main, "PortThru", 0);
    // PortThru 0 means no through port and is valid; anything outside 0..65535 also reads as 0.
    if (s.PortThru < 0 || s.PortThru > 65535) {
        s.PortThru = 0;
    }
    s.PortThruSign = ini.ReadBool(Main, "PortThruSign", false);
    s.PortThruIP = IPToStr(StrToIP(ini.ReadString(Main, "PortThruIP", "127.000.000.001")));
    s.GSMProgEnabled = ini.ReadBool(Main, "GSMUpdate", false);

    s.RecordLogEnabled = ini.ReadBool(Main, "RecordLogEnabled", false);
    // RecordLogGate is read from text as a wide integer; unparsable text gives 0, which
    // PublishSettings treats as no logged gateway.
    s.RecordLogGate = ParseIntText(ini.ReadString(Main, "RecordLogGate", "0")).value_or(0);
    s.StartVersion = ini.ReadInteger(Main, "StartVer", 0);

    s.MQTT_Enabled = ini.ReadBool(Main, "MQTT_Enabled", false);
    s.MQTT_IP = ini.ReadString(Main, "MQTT_IP", "127.0.0.1");
    s.MQTT_Port = ReadPort16(ini, "MQTT_Port", 1883);
    s.MQTT_UserName = ini.ReadString(Main, "MQTT_UserName", "");
    s.MQTT_Password = ini.ReadString(Main, "MQTT_Password", "");
    s.MQTT_ClientID = ini.ReadString(Main, "MQTT_ClientID", "VexaServer");
    s.MQTT_CAFile = ini.ReadString(Main, "MQTT_CAFile", "");
    s.MQTT_CertFile = ini.ReadString(Main, "MQTT_CertFile", "");
    s.MQTT_KeyFile = ini.ReadString(Main, "MQTT_KeyFile", "");
    s.FNT4Server_Enabled = ini.ReadBool(Main, "FNT4Server_Enabled", false);

    s.GateDel_Enabled = ini.ReadBool(Main, "GateDel_Enabled", false);
    s.GateDelDepth = ini.ReadInteger(Main, "GateDelDepth", 30);
    // A depth outside MinGateDelDepth..MaxGateDelDepth days reads as 30.
    if (s.GateDelDepth < MinGateDelDepth || s.GateDelDepth > MaxGateDelDepth) {
        s.GateDelDepth = 30;
    }
    s.Update_Type = ini.ReadInteger(Main, "Update_Type", 0);

    s.AutoPortEnabled = ini.ReadBool(Main, "AutoPortEnabled", false);
    const std::int64_t autoPort =
        ParseIntText(ini.ReadString(Main, "AutoPortNumber", "")).value_or(20000);
    // A missing or unparsable key gives 20000, but a number below 1024 or above 65535 gives 0
    // rather than the default: "80" gives 0.
    s.AutoPortNumber =
        autoPort < 1024 || autoPort > 65535 ? 0u : static_cast<std::uint32_t>(autoPort);

    s.UDP_Enabled = ini.ReadBool(Main, "UDP_Enabled", false);
    s.UDP_Port = ReadPort16(ini, "UDP_Port", 10005);
    // A UDP port of 0 switches UDP off whatever UDP_Enabled says.
    if (s.UDP_Port == 0) {
        s.UDP_Enabled = false;
    }
    s.WD_Timer = ini.ReadInteger(Main, "WD_Timer", 240);
    // WD_Timer 0 is kept; only a negative value falls back to 240.
    if (s.WD_Timer < 0) {
        s.WD_Timer = 240;
    }
    s.ListenIP = ini.ReadString(Main, "ListenIP", "0.0.0.0");
    s.OutputLimitMB = ini.ReadInteger(Main, "OutputLimitMB", 64);
    if (s.OutputLimitMB < 1 || s.OutputLimitMB > 4096) {
        s.OutputLimitMB = 64;
    }
    s.MetricsPort = ini.ReadInteger(Main, "MetricsPort", 0);
    // For MetricsPort and TlsPort, 0 means off and is valid; a value outside 0..65535 also turns
    // the port off.
    if (s.MetricsPort < 0 || s.MetricsPort > 65535) {
        s.MetricsPort = 0;
    }
    s.TlsPort = ini.ReadInteger(Main, "TlsPort", 0);
    if (s.TlsPort < 0 || s.TlsPort > 65535) {
        s.TlsPort = 0;
    }
    s.TlsCertFile = ini.ReadString(Main, "TlsCertFile", "");
    s.TlsKeyFile = ini.ReadString(Main, "TlsKeyFile", "");
    s.TlsClientCA = ini.ReadString(Main, "TlsClientCA", "");
    // The access keys are read last; their problems are collected in AccessNotes rather than
    // stopping the read.
    ReadAccessSettings(ini, s);
    return s;
}

TSettings ReadSettingsFile(const std::filesystem::path& path) {
    return ReadSettings(TIniFile(path));
}

// Unlike ReadSettings, nothing here falls back to a default: a file that did not load, or a PortIn
// outside 1..65535, gives nullopt, so start-up keeps waiting instead of taking 10000.
std::optional<int> ReadStartupPort(const std::filesystem::path& path) {
    const TIniFile ini(path);
    if (!ini.Loaded()) {
        return std::nullopt;
    }
    const auto port = ParseInt32Text(ini.ReadString(Main, "PortIn", ""));
    if (!port || *port < 1 || *port > 65535) {
        return std::nullopt;
    }
    return *port;
}

bool WriteDefaultSettingsFile(const std::filesystem::path& path) {
    // The file is loaded first so existing keys survive. The values written are fixed, among them
    // keys that ReadSettings never reads (Switch, RealInPort).
    TIniFile ini(path);
    ini.WriteString(Main, "PortIn", "10000");
    ini.WriteString(Main, "TimeoutIn", "120");
    ini.WriteString(Main, "PortOut", "15000");
    ini.WriteString(Main, "TimeoutOut", "120");
    ini.WriteBool(Main, "Autostart", true);
    ini.WriteBool(Main, "Pointer", true);
    ini.WriteBool(Main, "Terminal", false);
    ini.WriteBool(Main, "Switch", false);
    ini.WriteBool(Main, "MultiSockets", true);
    ini.WriteBool(Main, "MultiPorts", false);
    ini.WriteBool(Main, "AllowMultiStart", false);
    ini.WriteString(Main, "Lng", "Русский");
    ini.WriteBool(Main, "Autorun", false);
    ini.WriteString(Main, "RealInPort", "10000");
    ini.WriteInteger(Main, "SharePort", 1);
    ini.WriteString(Main, "PortThru", "10001");
    ini.WriteBool(Main, "PortThruSign", false);
    ini.WriteString(Main, "PortThruIP", "127.000.000.001");
    return ini.SaveAs(path);
}

bool StoreLanguageName(const std::filesystem::path& path, std::string_view lngName) {
    TIniFile ini(path);
    std::error_code error;
    // A file that is there but cannot be read would be replaced by one holding one key.
    if (!ini.Loaded() && std::filesystem::exists(path, error)) {
        return false;
    }
    ini.WriteString(Main, "Lng", lngName);
    return ini.UpdateFile();
}

bool WriteSettingsFile(const std::filesystem::path& path, const TSettings& s) {
    TIniFile ini(path);
    // The keys of the file that are not settings of the dialog (ListenIP, WD_Timer ...) are
    // kept; a file that is there but cannot be read would lose them.
    std::error_code error;
    if (!ini.Loaded() && std::filesystem::exists(path, error)) {
        return false;
    }
    ini.WriteInteger(Main, "PortIn", s.PortModem);
    ini.WriteInteger(Main, "PortThru", s.PortThru);
    ini.WriteBool(Main, "PortThruSign", s.PortThruSign);
    ini.WriteString(Main, "PortThruIP", s.PortThruIP);
    ini.WriteInteger(Main, "SharePort", s.SharePort);
    ini.WriteInteger(Main, "TimeoutIn", s.TimeOutIn);
    ini.WriteInteger(Main, "PortOut", s.PortClient);
    ini.WriteInteger(Main, "TimeoutOut", s.TimeOutOut);
    ini.WriteBool(Main, "Autostart", s.AutoRun);
    ini.WriteBool(Main, "Pointer", s.TrafficPointer);
    ini.WriteBool(Main, "Terminal", s.TerminalEnable);
    ini.WriteBool(Main, "GSMUpdate", s.GSMProgEnabled);
    ini.WriteBool(Main, "MultiSockets", s.StartMultiSock);
    ini.WriteBool(Main, "MultiPorts", s.StartMultiPort);
    ini.WriteBool(Main, "AllowMultiStart", s.MultiStart);
    ini.WriteString(Main, "Lng", s.LngName);
    ini.WriteBool(Main, "Autorun", s.StartOnWindows);
    ini.WriteBool(Main, "RecordLogEnabled", s.RecordLogEnabled);
    ini.WriteInteger(Main, "RecordLogGate", s.RecordLogGate);
    ini.WriteInteger(Main, "StartVer", s.StartVersion);
    ini.WriteBool(Main, "MQTT_Enabled", s.MQTT_Enabled);
    ini.WriteString(Main, "MQTT_IP", s.MQTT_IP);
    ini.WriteInteger(Main, "MQTT_Port", s.MQTT_Port);
    ini.WriteString(Main, "MQTT_UserName", s.MQTT_UserName);
    ini.WriteString(Main, "MQTT_Password", s.MQTT_Password);
    ini.WriteString(Main, "MQTT_ClientID", s.MQTT_ClientID);
    ini.WriteBool(Main, "FNT4Server_Enabled", s.FNT4Server_Enabled);
    ini.WriteBool(Main, "GateDel_Enabled", s.GateDel_Enabled);
    ini.WriteInteger(Main, "GateDelDepth", s.GateDelDepth);
    ini.WriteInteger(Main, "Update_Type", s.Update_Type);
    ini.WriteBool(Main, "AutoPortEnabled", s.AutoPortEnabled);
    ini.WriteInteger(Main, "AutoPortNumber", s.AutoPortNumber);
    ini.WriteBool(Main, "UDP_Enabled", s.UDP_Enabled);
    ini.WriteInteger(Main, "UDP_Port", s.UDP_Port);
    return ini.SaveAs(path);
}

std::vector<int> ServerOwnPorts(const TSettings& settings) {
    std::vector<int> ports;
    // A port of 0, meaning off, falls outside 1..65535 and is skipped. Duplicates are kept:
    // PortModem and PortThru both 10000 give {10000, 15000, 10000}.
    for (const int port : {settings.PortModem, settings.PortClient, settings.PortThru,
                           settings.TlsPort, settings.MetricsPort}) {
        if (port >= 1 && port <= 65535) {
            ports.push_back(port);
        }
    }
    return ports;
}

void ApplyWorkingValues(const TSettings& settings) {
    SyncTimeOut.store(settings.TimeOutIn);
    ClientTimeOut.store(settings.TimeOutOut);
    // ReadSettings keeps OutputLimitMB within 1..4096; 64 gives 67108864 bytes.
    OutputLimit.store(static_cast<std::size_t>(settings.OutputLimitMB) << 20);
    LastAutoPort.store(settings.AutoPortNumber);
}

// A caller holding the returned pointer keeps its snapshot alive after a later PublishSettings
// replaces it, so the record never changes under a reader.
std::shared_ptr<const TSettings> CurrentSettings() {
    std::scoped_lock lock(PublishedLock);
    return Published;
}

void PublishSettings(TSettings settings) {
    std::int64_t logged = 0;
    // Logging off, or a RecordLogGate of 0 or less, stores 0. Otherwise the value goes through
    // FromDecimalReading, and a failed conversion also stores 0.
    if (settings.RecordLogEnabled && settings.RecordLogGate > 0) {
        logged = static_cast<std::int64_t>(
            FromDecimalReading(static_cast<std::uint64_t>(settings.RecordLogGate)).value_or(0));
    }
    // LoggedGateway is stored before the new snapshot is swapped in, so for a moment it can
    // already follow settings that CurrentSettings does not return yet.
    LoggedGateway.store(logged);
    // The snapshot is built outside the lock; only the pointer swap is guarded.
    auto next = std::make_shared<const TSettings>(std::move(settings));
    std::scoped_lock lock(PublishedLock);
    Published = std::move(next);
}

bool HistoricKeyExposed(const TSettings& settings) {
    // Exposure needs three things at once: the historic key, a ServiceAllow that admits more than
    // loopback, and a listen address outside 127.x.x.x.
    if (settings.AccessKey != HistoricAccessKey || !settings.ServiceAllow.AdmitsBeyondLoopback()) {
        return false;
    }
    // An address that cannot be read opens no listener at all.
    const auto listen = ParseIPText(settings.ListenIP);
    return listen && (*listen >> 24) != 127;
}

std::vector<std::string> AccessStartupNotes(const TSettings& settings) {
    // The reader's own notes come first; the exposure warning is added last.
    std::vector<std::string> notes = settings.AccessNotes;
    if (HistoricKeyExposed(settings)) {
        notes.push_back("the historic access key guards the gateway list on port " +
                        std::to_string(settings.PortModem) +
                        ", which is reachable beyond loopback: set AccessKey in " +
                        SettingsFileName + " (VexaServer --new-access-key writes a new one)");
    }
    return notes;
}

bool StoreAccessKey(const std::filesystem::path& path, std::string_view key) {
    TIniFile ini(path);
    std::error_code error;
    // exists with an error_code returns false when the path cannot even be checked, so such a path
    // is treated as absent and written. Only a file that is present but did not load is refused,
    // since writing it would leave AccessKey as its only key.
    if (!ini.Loaded() && std::filesystem::exists(path, error)) {
        return false;
    }
    ini.WriteString(Main, "AccessKey", key);
    return ini.UpdateFile();
}

std::uint32_t StrToIP(std::string_view text) {
    return ParseIPText(text).value_or(0x7F000001);
}

std::optional<std::uint32_t> ParseIPText(std::string_view text) {
    std::uint32_t ip = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        // Each of the first three parts must end at a dot; the fourth takes the whole remaining
        // text, so "1.2.3.4.5" fails because "4.5" is not all digits.
        const std::string_view field = part < 3 ? text.substr(0, dot) : text;
        if ((part < 3 && dot == std::string_view::npos) || field.empty()) {
            return std::nullopt;
        }
        unsigned value = 0;
        // from_chars for unsigned accepts leading zeros but no sign, so "010" reads as 10 while
        // "-1" and "+1" fail.
        const auto [end, error] =
            std::from_chars(field.data(), field.data() + field.size(), value, 10);
        if (error != std::errc() || end != field.data() + field.size() || value > 255) {
            return std::nullopt;
        }
        ip = ip << 8 | value;
        if (part < 3) {
            text.remove_prefix(dot + 1);
        }
    }
    return ip;
}

std::string IPToStr(std::uint32_t ip) {
    return StrFormat("%.3u.%.3u.%.3u.%.3u", ip >> 24 & 0xFF, ip >> 16 & 0xFF, ip >> 8 & 0xFF,
                     ip & 0xFF);
}

} // namespace vexa
