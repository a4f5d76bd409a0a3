// The server's settings record, how it is read from "confign.ini" and written back, and
// the working values derived from it. Reading never fails: bad text gives the default.
#pragma once

#include "common/access_key.h"
#include "platform/ini_file.h"
#include "server/core/access_list.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

inline constexpr const char* SettingsFileName = "confign.ini";
inline constexpr const char* SettingsSection = "main";

// The range of GateDelDepth (days); a value outside it reads as the default.
inline constexpr int MinGateDelDepth = 1;
inline constexpr int MaxGateDelDepth = 36500;

struct TSettings {
    bool StartMultiSock = true;     // MultiSockets
    bool StartMultiPort = false;    // MultiPorts
    bool StartEthernetPort = false; // dialog only, not stored
    int PortModem = 10000;          // PortIn
    int PortClient = 15000;         // PortOut
    int TimeOutIn = 120;            // TimeoutIn
    int TimeOutOut = 120;           // TimeoutOut
    bool AutoRun = true;            // Autostart
    bool StartOnWindows = false;    // Autorun
    bool TrafficPointer = false;    // Pointer
    bool TerminalEnable = false;    // Terminal
    int TermPort = 0;               // set at service start
    bool MultiStart = false;        // AllowMultiStart
    std::string LngFileName;
    std::string LngName = "Русский"; // Lng
    int SharePort = 1;
    int PortThru = 0;
    bool PortThruSign = false;
    std::string PortThruIP = "127.000.000.001";
    bool GSMProgEnabled = false; // GSMUpdate
    bool RecordLogEnabled = false;
    std::int64_t RecordLogGate = 0;
    int StartVersion = 0; // StartVer
    bool MQTT_Enabled = false;
    std::string MQTT_IP = "127.0.0.1";
    std::uint16_t MQTT_Port = 1883;
    std::string MQTT_UserName;
    std::string MQTT_Password;
    std::string MQTT_ClientID = "VexaServer";
    // TLS files for the publisher's broker connection; not in the dialog, kept in the file.
    std::string MQTT_CAFile;
    std::string MQTT_CertFile;
    std::string MQTT_KeyFile;
    bool FNT4Server_Enabled = false;
    bool GateDel_Enabled = false;
    int GateDelDepth = 30; // days, MinGateDelDepth..MaxGateDelDepth
    int Update_Type = 0;
    bool AutoPortEnabled = false;
    std::uint32_t AutoPortNumber = 20000;
    bool UDP_Enabled = false;
    std::uint16_t UDP_Port = 10005;
    int WD_Timer = 240;
    // Our own: the address the listeners bind to. Not in the default file; "0.0.0.0" (all
    // interfaces) unless an installation sets it (tests bind to loopback only).
    std::string ListenIP = "0.0.0.0";
    // Our own: how many megabytes the server may hold for readers slower than their senders,
    // all connections together, before it stops reading from every sender (1..4096).
    int OutputLimitMB = 64;
    // Our own: the loopback port of the metrics and health endpoint; 0 (the default) keeps
    // it off.
    int MetricsPort = 0;
    // Our own: a second client port that speaks TLS; 0 (the default) keeps it off. The
    // certificate and key files (PEM) and, when client certificates are required, the
    // authority that signs them; relative paths are taken from the installation folder.
    int TlsPort = 0;
    std::string TlsCertFile;
    std::string TlsKeyFile;
    std::string TlsClientCA;
    // Our own: who may connect. The key that list and log requests must carry (32
    // hexadecimal digits, upper case; the historic key unless the operator set one), the
    // peers admitted on the client port and to the service frames of the gateway port,
    // and how long an address that sent too many wrong keys is refused (1..86400 s).
    std::string AccessKey = std::string(HistoricAccessKey);
    TAccessList ClientAllow;
    TAccessList ServiceAllow;
    int KeyLockSeconds = 300;
    // What the reader could not take from these keys, for the operator at start-up.
    std::vector<std::string> AccessNotes;

    bool operator==(const TSettings&) const = default;
};

// Which services run. Written by the service control, read by every thread, hence atomic;
// kept apart from TSettings so that a settings reload never touches them.
struct TServiceState {
    std::atomic<bool> RunningMultiSock{false};
    std::atomic<bool> RunningMultiPort{false};
    std::atomic<bool> RunningEthernetPort{false};
    std::atomic<bool> RunningInMultiPort{false};
    std::atomic<bool> RunningIn{false};
    std::atomic<bool> RunningOut{false};
};
extern TServiceState ServiceState;

// Working values (seconds), set on every load and when the dialog is confirmed.
extern std::atomic<int> SyncTimeOut;
extern std::atomic<int> ClientTimeOut;
// OutputLimitMB in bytes, read by the relay threads on every queued send.
extern std::atomic<std::size_t> OutputLimit;
extern std::atomic<std::uint32_t> LastAutoPort;

// Reads every key of section "main". Environment facts that the file cannot know are
// applied by GetSettings, not here.
TSettings ReadSettings(const TIniFile& ini);
TSettings ReadSettingsFile(const std::filesystem::path& path);

// The PortIn that start-up waits for: a positive value, or nothing while the file is
// missing or holds no usable port.
std::optional<int> ReadStartupPort(const std::filesystem::path& path);

// The file written when start-up has waited long enough for a usable one; exactly the
// keys and values the first installation always had. Merges into an existing file.
bool WriteDefaultSettingsFile(const std::filesystem::path& path);

// The operator's language choice: "Lng" of section "main" set to the name, every other key
// and line of the file kept. False, with the file untouched, when it cannot be read or
// written.
bool StoreLanguageName(const std::filesystem::path& path, std::string_view lngName);

// Writes every stored key of the settings (the dialog's confirm).
bool WriteSettingsFile(const std::filesystem::path& path, const TSettings& settings);

// The TCP ports the server listens on itself, those that are set (1..65535): the gateway,
// client, through-channel, TLS and metrics ports. No channel or fixed server port may take
// one: its listener could never open, or would take the server's own port away from it.
std::vector<int> ServerOwnPorts(const TSettings& settings);

// Sets SyncTimeOut, ClientTimeOut and LastAutoPort from the settings.
void ApplyWorkingValues(const TSettings& settings);

// The gateway whose traffic goes to the data log (0 = none), derived when settings are
// published: the relay asks for every block, so it must be one atomic read.
extern std::atomic<std::int64_t> LoggedGateway;

// The settings every thread reads: an immutable snapshot replaced as a whole.
std::shared_ptr<const TSettings> CurrentSettings();
void PublishSettings(TSettings settings);

struct TLanguageSet;

// What GetSettings needs to know besides the file.
struct TSettingsEnvironment {
    bool MqttPluginLoaded = false;
    bool GsmProbePresent = false;
    // The language list built at start-up; the setting "Lng" selects from it.
    const std::vector<TLanguageSet>* Languages = nullptr;
    // At start-up a "Lng" naming no language falls back to the first one; later the
    // current language stays.
    bool StartUp = false;
};

// Loads "confign.ini" from the installation folder, applies what the environment forces
// (MQTT off without its plug-in, gateway firmware updates off without their program), the
// language selection and the working values, tells the view which optional parts to show,
// and publishes the result. The caller aligns plug-ins and services with it.
TSettings GetSettings(const TSettings& previous, const TSettingsEnvironment& environment);

// The historic key guards the service frames of a gateway port that peers beyond loopback
// can reach (the listeners' address and ServiceAllow both let them in).
bool HistoricKeyExposed(const TSettings& settings);

// What the operator is told at start-up about who may connect: the settings that could not
// be read, and the historic key where it is exposed.
std::vector<std::string> AccessStartupNotes(const TSettings& settings);

// Writes AccessKey into "confign.ini", every other key and line kept; false when the file
// cannot be read or written.
bool StoreAccessKey(const std::filesystem::path& path, std::string_view key);

// Dotted IPv4 text of four parts 0..255 to a value; any error gives 127.0.0.1.
std::uint32_t StrToIP(std::string_view text);
// The same reading without the fallback: nothing when the text is not such an address.
std::optional<std::uint32_t> ParseIPText(std::string_view text);
// Three digits per part: "127.000.000.001".
std::string IPToStr(std::uint32_t ip);

} // namespace vexa
