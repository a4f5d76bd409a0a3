// Settings: what an operator's file turns into, the default file, and the round trip of
// the dialog's write.
#include "platform/file_util.h"
#include "platform/paths.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

// Each test installs its own temporary folder as the home through SetPaths. TearDown restores
// default TPaths so that later tests do not see this folder.
class TTempHome : public ::testing::Test {
  protected:
    void SetUp() override { SetPaths(TPaths(Home)); }
    void TearDown() override { SetPaths(TPaths()); }
    std::filesystem::path File() const { return Home / SettingsFileName; }
    void WriteFile(const std::string& text) { ASSERT_TRUE(WriteFileAtomic(File(), text)); }
    test_support::TTempFolder Temp{"vexa-settings"};
    // Home must follow Temp, because members initialise in declaration order.
    const std::filesystem::path Home = Temp.Path();
};

// This helper checks that the text loaded before reading the settings from it.
TSettings FromText(const std::string& body) {
    TIniFile ini;
    EXPECT_TRUE(ini.LoadFromText("[main]\n" + body));
    return ReadSettings(ini);
}

TEST(SettingsRead, EmptyFileGivesDefaults) {
    // Defaults in ReadSettings and in a default-constructed TSettings must agree.
    EXPECT_EQ(FromText(""), TSettings{});
}

// Each case pairs an ini body with a check. Key names match case-insensitively ("portout"), and
// several file keys map to differently named fields. Unreadable or out-of-range numbers fall back:
// PortIn to 10000, timeouts to 120, SharePort outside 1..10 to 1, WD_Timer to 240, GateDelDepth to
// 30, TlsPort to 0. AutoPortNumber from the file accepts 1024 but turns 1000 into 0.
TEST(SettingsRead, OperatorValuesAndFallbacks) {
    struct TCase {
        const char* Body;
        void (*Check)(const TSettings&);
    };
    const TCase cases[] = {
        {"PortIn=abc", [](const TSettings& s) { EXPECT_EQ(s.PortModem, 10000); }},
        {"PortIn=12000", [](const TSettings& s) { EXPECT_EQ(s.PortModem, 12000); }},
        {"PortIn=70000", [](const TSettings& s) { EXPECT_EQ(s.PortModem, 10000); }},
        {"portout=16000", [](const TSettings& s) { EXPECT_EQ(s.PortClient, 16000); }},
        {"TimeoutIn=xyz", [](const TSettings& s) { EXPECT_EQ(s.TimeOutIn, 120); }},
        {"TimeoutOut=60", [](const TSettings& s) { EXPECT_EQ(s.TimeOutOut, 60); }},
        {"TimeoutOut=0", [](const TSettings& s) { EXPECT_EQ(s.TimeOutOut, 120); }},
        {"SharePort=0", [](const TSettings& s) { EXPECT_EQ(s.SharePort, 1); }},
        {"SharePort=11", [](const TSettings& s) { EXPECT_EQ(s.SharePort, 1); }},
        {"SharePort=10", [](const TSettings& s) { EXPECT_EQ(s.SharePort, 10); }},
        {"UDP_Enabled=1\nUDP_Port=0", [](const TSettings& s) { EXPECT_FALSE(s.UDP_Enabled); }},
        {"UDP_Enabled=1\nUDP_Port=10006",
         [](const TSettings& s) {
             EXPECT_TRUE(s.UDP_Enabled);
             EXPECT_EQ(s.UDP_Port, 10006);
         }},
        {"AutoPortNumber=1000", [](const TSettings& s) { EXPECT_EQ(s.AutoPortNumber, 0u); }},
        {"AutoPortNumber=1024", [](const TSettings& s) { EXPECT_EQ(s.AutoPortNumber, 1024u); }},
        {"RecordLogGate=12345678",
         [](const TSettings& s) { EXPECT_EQ(s.RecordLogGate, 12345678); }},
        {"RecordLogGate=12A", [](const TSettings& s) { EXPECT_EQ(s.RecordLogGate, 0); }},
        {"WD_Timer=-5", [](const TSettings& s) { EXPECT_EQ(s.WD_Timer, 240); }},
        // 0 or less would mark every offline row for deletion at the next minute.
        {"GateDelDepth=0", [](const TSettings& s) { EXPECT_EQ(s.GateDelDepth, 30); }},
        {"GateDelDepth=-3", [](const TSettings& s) { EXPECT_EQ(s.GateDelDepth, 30); }},
        {"GateDelDepth=36501", [](const TSettings& s) { EXPECT_EQ(s.GateDelDepth, 30); }},
        {"GateDelDepth=1", [](const TSettings& s) { EXPECT_EQ(s.GateDelDepth, 1); }},
        {"GateDelDepth=365", [](const TSettings& s) { EXPECT_EQ(s.GateDelDepth, 365); }},
        {"PortThruIP=10.1.2.3",
         [](const TSettings& s) { EXPECT_EQ(s.PortThruIP, "010.001.002.003"); }},
        {"PortThruIP=300.1.1.1",
         [](const TSettings& s) { EXPECT_EQ(s.PortThruIP, "127.000.000.001"); }},
        {"Autostart=0\nMultiSockets=0",
         [](const TSettings& s) {
             EXPECT_FALSE(s.AutoRun);
             EXPECT_FALSE(s.StartMultiSock);
         }},
        {"Lng=English", [](const TSettings& s) { EXPECT_EQ(s.LngName, "English"); }},
        {"TlsPort=15443", [](const TSettings& s) { EXPECT_EQ(s.TlsPort, 15443); }},
        {"TlsPort=65536", [](const TSettings& s) { EXPECT_EQ(s.TlsPort, 0); }},
        {"TlsPort=-1", [](const TSettings& s) { EXPECT_EQ(s.TlsPort, 0); }},
    };
    // The trace names the body when a failure is raised inside Check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        c.Check(FromText(c.Body));
    }
}

// Text converts only with exactly four decimal octets of 0..255, zero padding allowed. Anything
// else gives 0x7F000001, that is 127.0.0.1. IPToStr always writes three digits per octet.
TEST(SettingsRead, IpTextConversions) {
    const struct {
        const char* Text;
        std::uint32_t Ip;
    } cases[] = {
        {"127.0.0.1", 0x7F000001}, {"010.001.002.003", 0x0A010203},
        {"255.255.255.255", ~0u},  {"256.1.1.1", 0x7F000001},
        {"1.2.3", 0x7F000001},     {"1.2.3.4.5", 0x7F000001},
        {"", 0x7F000001},          {"1..2.3", 0x7F000001},
        {"a.b.c.d", 0x7F000001},   {"192.168.001.010", 0xC0A8010A},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StrToIP(c.Text), c.Ip) << c.Text;
    }
    EXPECT_EQ(IPToStr(0x7F000001), "127.000.000.001");
    EXPECT_EQ(IPToStr(0x0A010203), "010.001.002.003");
}

// The default file holds exactly these keys, in this order. ReadStartupPort reads PortIn from it,
// and Pointer=1 becomes TrafficPointer.
TEST_F(TTempHome, DefaultFileHasTheFirstInstallationKeys) {
    ASSERT_TRUE(WriteDefaultSettingsFile(File()));
    const auto text = ReadTextFile(File());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "[main]\n"
                     "PortIn=10000\n"
                     "TimeoutIn=120\n"
                     "PortOut=15000\n"
                     "TimeoutOut=120\n"
                     "Autostart=1\n"
                     "Pointer=1\n"
                     "Terminal=0\n"
                     "Switch=0\n"
                     "MultiSockets=1\n"
                     "MultiPorts=0\n"
                     "AllowMultiStart=0\n"
                     "Lng=Русский\n"
                     "Autorun=0\n"
                     "RealInPort=10000\n"
                     "SharePort=1\n"
                     "PortThru=10001\n"
                     "PortThruSign=0\n"
                     "PortThruIP=127.000.000.001\n");
    EXPECT_EQ(ReadStartupPort(File()), 10000);
    const TSettings s = ReadSettingsFile(File());
    EXPECT_TRUE(s.TrafficPointer);
    EXPECT_EQ(s.PortThru, 10001);
}

// While PortIn cannot be read, there is no startup port. Writing the default file restores PortIn
// and keeps keys it does not set, such as MQTT_IP.
TEST_F(TTempHome, DefaultFileRepairsABrokenFileAndKeepsOtherKeys) {
    WriteFile("[main]\nPortIn=abc\nMQTT_IP=10.0.0.5\n");
    EXPECT_FALSE(ReadStartupPort(File()));
    ASSERT_TRUE(WriteDefaultSettingsFile(File()));
    EXPECT_EQ(ReadStartupPort(File()), 10000);
    EXPECT_EQ(ReadSettingsFile(File()).MQTT_IP, "10.0.0.5");
}

// Only Lng in [main] is rewritten. The comment line, the other keys and the [other] section all
// remain.
TEST_F(TTempHome, StoringTheLanguageChangesOnlyItsKey) {
    WriteFile("; the operator's note\n[main]\nPortIn=12345\nLng=Русский\n[other]\nx=1\n");
    ASSERT_TRUE(StoreLanguageName(File(), "English"));
    const TSettings read = ReadSettingsFile(File());
    EXPECT_EQ(read.LngName, "English");
    EXPECT_EQ(read.PortModem, 12345);
    const std::string text = ReadTextFile(File()).value_or("");
    EXPECT_NE(text.find("the operator's note"), std::string::npos);
    EXPECT_NE(text.find("x=1"), std::string::npos);

    // No file yet: one with the key alone.
    std::filesystem::remove(File());
    ASSERT_TRUE(StoreLanguageName(File(), "English"));
    EXPECT_EQ(ReadSettingsFile(File()).LngName, "English");

    // A file that cannot be read is never replaced.
    std::filesystem::remove(File());
    std::filesystem::create_directory(File());
    EXPECT_FALSE(StoreLanguageName(File(), "English"));
    EXPECT_TRUE(std::filesystem::is_directory(File()));
}

// With no file, or with PortIn=0, there is no startup port. Section and key names match in any
// letter case.
TEST_F(TTempHome, StartupPortNeedsAPositivePort) {
    EXPECT_FALSE(ReadStartupPort(File()));
    WriteFile("[main]\nPortIn=0\n");
    EXPECT_FALSE(ReadStartupPort(File()));
    WriteFile("[MAIN]\nportin=10500\n");
    EXPECT_EQ(ReadStartupPort(File()), 10500);
}

// Every field set here must read back equal after the write, including a non-ASCII password. The
// side file confign.ini.new must not remain after a successful write.
TEST_F(TTempHome, WrittenSettingsReadBackTheSame) {
    TSettings s;
    s.PortModem = 11000;
    s.PortClient = 16000;
    s.TimeOutIn = 90;
    s.TimeOutOut = 60;
    s.AutoRun = false;
    s.LngName = "English";
    s.SharePort = 3;
    s.PortThru = 10002;
    s.PortThruIP = "010.000.000.002";
    s.RecordLogEnabled = true;
    s.RecordLogGate = 12345678;
    s.MQTT_Enabled = true;
    s.MQTT_Password = "пароль";
    s.AutoPortEnabled = true;
    s.AutoPortNumber = 30000;
    s.UDP_Enabled = true;
    s.UDP_Port = 10009;
    s.GateDel_Enabled = true;
    s.GateDelDepth = 45;
    ASSERT_TRUE(WriteSettingsFile(File(), s));
    EXPECT_EQ(ReadSettingsFile(File()), s);
    EXPECT_FALSE(std::filesystem::exists(Home / "confign.ini.new"));
}

// The publisher's TLS files are no field of the dialog: read from the file, and kept in it
// when the dialog's "OK" writes the settings.
TEST_F(TTempHome, PublisherTlsFilesAreReadAndKeptByAWrite) {
    // A path containing a space checks that the value runs to the end of the line.
    WriteFile("[main]\nMQTT_CAFile=/etc/vexa/ca.pem\nMQTT_CertFile=/etc/vexa/my cert.pem\n"
              "MQTT_KeyFile=/etc/vexa/key.pem\n");
    TSettings s = ReadSettingsFile(File());
    EXPECT_EQ(s.MQTT_CAFile, "/etc/vexa/ca.pem");
    EXPECT_EQ(s.MQTT_CertFile, "/etc/vexa/my cert.pem");
    EXPECT_EQ(s.MQTT_KeyFile, "/etc/vexa/key.pem");
    // Another field is changed before writing; the TLS paths must survive the write. A default
    // TSettings has no CA file.
    s.MQTT_Port = 8883;
    ASSERT_TRUE(WriteSettingsFile(File(), s));
    EXPECT_EQ(ReadSettingsFile(File()), s);
    EXPECT_EQ(TSettings{}.MQTT_CAFile, "");
}

// The TLS port's keys are no field of the dialog either.
TEST_F(TTempHome, TlsPortKeysAreReadAndKeptByAWrite) {
    // Relative and absolute paths are both kept as written.
    WriteFile("[main]\nTlsPort=15443\nTlsCertFile=tls/server.pem\nTlsKeyFile=/etc/vexa/k.pem\n"
              "TlsClientCA=ca.pem\n");
    TSettings s = ReadSettingsFile(File());
    EXPECT_EQ(s.TlsPort, 15443);
    EXPECT_EQ(s.TlsCertFile, "tls/server.pem");
    EXPECT_EQ(s.TlsKeyFile, "/etc/vexa/k.pem");
    EXPECT_EQ(s.TlsClientCA, "ca.pem");
    s.PortModem = 11000;
    ASSERT_TRUE(WriteSettingsFile(File(), s));
    EXPECT_EQ(ReadSettingsFile(File()), s);
    EXPECT_EQ(TSettings{}.TlsPort, 0);
}

// Records only the column and terminal-menu calls under test. Every other view call is left to
// TNullView.
class TRecordingView : public TNullView {
  public:
    void ShowOptionalColumns(bool traffic, bool fixedPort) override {
        Traffic = traffic;
        FixedPort = fixedPort;
    }
    void ShowTerminalMenu(bool visible) override { TerminalMenu = visible; }
    bool Traffic = false;
    bool FixedPort = false;
    bool TerminalMenu = false;
};

// At start-up the unknown "Deutsch" takes the first language. MQTT_Enabled and GSMProgEnabled read
// as false despite the file, because this environment sets only Languages and StartUp. The working
// timeouts, the last automatic port and CurrentSettings are set as globals, and the view is told
// to show the optional columns and the terminal menu.
TEST_F(TTempHome, GetSettingsAppliesEnvironmentLanguageAndWorkingValues) {
    WriteFile("[main]\nPortIn=10000\nMQTT_Enabled=1\nGSMUpdate=1\nLng=Deutsch\n"
              "TimeoutIn=33\nTimeoutOut=44\nAutoPortNumber=25000\nPointer=1\nTerminal=1\n"
              "MultiPorts=1\n");
    const std::vector<TLanguageSet> languages = {{"/l/a.lng", "Русский"}, {"/l/b.lng", "English"}};
    TRecordingView view;
    // The view is cleared right after the call so the global does not keep pointing at this local
    // object.
    SetView(&view);
    TSettingsEnvironment env;
    env.Languages = &languages;
    env.StartUp = true;
    TSettings s = GetSettings(TSettings{}, env);
    SetView(nullptr);

    EXPECT_FALSE(s.MQTT_Enabled);
    EXPECT_FALSE(s.GSMProgEnabled);
    EXPECT_EQ(s.LngFileName, "/l/a.lng");
    EXPECT_EQ(s.LngName, "Русский");
    EXPECT_EQ(SyncTimeOut.load(), 33);
    EXPECT_EQ(ClientTimeOut.load(), 44);
    EXPECT_EQ(LastAutoPort.load(), 25000u);
    EXPECT_TRUE(view.Traffic);
    EXPECT_TRUE(view.FixedPort);
    EXPECT_TRUE(view.TerminalMenu);
    EXPECT_EQ(CurrentSettings()->TimeOutIn, 33);

    // A reload naming another existing language switches; an unknown one keeps the current.
    WriteFile("[main]\nLng=English\n");
    // This is a reload, and the MQTT plugin now counts as loaded.
    env.StartUp = false;
    env.MqttPluginLoaded = true;
    // The current settings are passed in, so an unknown name can keep the present language.
    s = GetSettings(s, env);
    EXPECT_EQ(s.LngFileName, "/l/b.lng");
    WriteFile("[main]\nLng=Deutsch\nMQTT_Enabled=1\n");
    s = GetSettings(s, env);
    EXPECT_EQ(s.LngFileName, "/l/b.lng");
    // With the plugin loaded, MQTT_Enabled=1 from the file is kept.
    EXPECT_TRUE(s.MQTT_Enabled);
}

} // namespace
} // namespace vexa
