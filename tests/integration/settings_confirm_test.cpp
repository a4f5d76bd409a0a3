// "OK" of the settings dialog against the real services of a server life in this process:
// ports moved or refused with the old listener left alone, the file written whole, the
// autostart entries, and the working values.
#include "platform/file_util.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "server/core/language.h"
#include "server/core/main_loop.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/core/settings_form.h"
#include "server/own_autostart.h"
#include "server/server_life.h"
#include "tests/support/foreign_listener.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_folder.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::ConnectLoopback;
using test_support::FreeLoopbackPort;
using test_support::ListenLoopback;

// Each member holds Lock while it reads or changes Boxes or Panels, so the tests can read what the
// server life has reported while it keeps reporting.
class TBoxRecorder final : public TNullView {
  public:
    // Each box is kept as a pair of its text and its image, in the order shown, until Taken
    // collects it.
    void ShowMessageBox(std::string_view text, std::string_view image) override {
        std::scoped_lock guard(Lock);
        Boxes.emplace_back(std::string(text), std::string(image));
    }
    void ShowStatus(int panel, std::string_view text) override {
        std::scoped_lock guard(Lock);
        Panels[panel] = std::string(text);
    }
    // The panel changes only if it still shows the expected text: with "A" shown, ReplaceStatus(p,
    // "A", "B") leaves "B", but ReplaceStatus(p, "X", "B") leaves "A". Through operator[], a panel
    // never set counts as showing the empty string.
    void ReplaceStatus(int panel, std::string_view shown, std::string_view text) override {
        std::scoped_lock guard(Lock);
        if (Panels[panel] == shown) {
            Panels[panel] = std::string(text);
        }
    }
    // Returns the boxes shown since the last call and empties the list, so each case of the
    // refusal loop sees only its own box.
    std::vector<std::pair<std::string, std::string>> Taken() {
        std::scoped_lock guard(Lock);
        return std::exchange(Boxes, {});
    }
    // A panel never shown reads as the empty string, and operator[] adds an entry for it.
    std::string Panel(int panel) {
        std::scoped_lock guard(Lock);
        return Panels[panel];
    }

  private:
    std::mutex Lock;
    std::vector<std::pair<std::string, std::string>> Boxes;
    std::map<int, std::string> Panels;
};

// An unreadable file gives "<missing>", so a file that vanished still fails a comparison with its
// earlier text.
std::string FileText(const std::filesystem::path& path) {
    return ReadTextFile(path).value_or("<missing>");
}

// A running server life on loopback with free ports, its autostart folder in the temporary
// folder too.
class SettingsConfirm : public ::testing::Test {
  protected:
    // The order matters: the language files and the redirected config folder must exist before
    // SetPaths and the server life. The config file with its two fresh loopback ports must be
    // written before Begin reads it, and only then does Pump wait for the services.
    void SetUp() override {
        std::filesystem::create_directories(Home);
        std::filesystem::copy(std::filesystem::path(VEXA_SOURCE_DIR) / "resources" / "Language",
                              Home / "Language", std::filesystem::copy_options::recursive);
        // The old XDG_CONFIG_HOME is kept so TearDown can restore it. Until then, autostart
        // entries and user units land in the temporary folder.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            SavedConfig = old;
        }
        ::setenv("XDG_CONFIG_HOME", Config.c_str(), 1);
        SetPaths(TPaths(Home));
        SetView(&View);
        GatePort = FreeLoopbackPort();
        ClientPort = FreeLoopbackPort();
        // ListenIP and WD_Timer are not keys of the dialog; EveryKeyIsWrittenAndReadBack checks
        // that a confirm leaves them in place.
        std::ofstream(Home / "confign.ini")
            << "[main]\nPortThru=0\nListenIP=127.0.0.1\nWD_Timer=300\nPortIn=" << GatePort
            << "\nPortOut=" << ClientPort << "\nMultiSockets=1\nAutostart=1\n";
        Life = std::make_unique<TServerLife>(Loop, std::vector<std::string>{});
        Life->Begin();
        // A fatal failure here ends SetUp, and gtest then skips the test body but still runs
        // TearDown.
        ASSERT_TRUE(Pump(30s, [&] { return Life->ServicesRunning(); })) << "no start";
    }
    // The life is ended and destroyed while View is still installed, and only then is the view
    // detached and the environment restored.
    void TearDown() override {
        if (Life) {
            Life->Exit(0);
            Life.reset();
        }
        SetView(nullptr);
        if (SavedConfig) {
            ::setenv("XDG_CONFIG_HOME", SavedConfig->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    // Drives the loop in this thread until done() holds or the limit passes. Each pass waits on
    // the loop's descriptor for the next timer, capped at 20 ms: no timer (-1) waits 20 ms, 5
    // waits 5 ms, 300 waits 20 ms. A last check of done() after the deadline catches a condition
    // met by the final dispatch.
    bool Pump(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) {
                return true;
            }
            pollfd wake{Loop.Descriptor(), POLLIN, 0};
            const int next = Loop.NextTimeoutMs();
            ::poll(&wake, 1, next < 0 || next > 20 ? 20 : next);
            Loop.Dispatch();
        }
        return done();
    }
    // The expected texts come from Russian.lng, the language whose words the panels carry before
    // ALanguageSwitchRetellsThePanelsAtOnce switches to English.
    std::string Message(int code) const {
        return GetMessage(Home / "Language" / "Russian.lng", code);
    }
    // A port counts as listening when a loopback connection to it succeeds.
    static bool Accepts(int port) {
        return ConnectLoopback(static_cast<std::uint16_t>(port)).Valid();
    }

    // Temp is declared first so it exists before Home and Config, which are built from it in
    // declaration order. The space in "Vexa home" reaches the autostart name checked later.
    test_support::TTempFolder Temp{"vexa-settings"};
    const std::filesystem::path Home = Temp / "Vexa home";
    const std::filesystem::path Config = Temp / "config";
    std::optional<std::string> SavedConfig;
    TBoxRecorder View;
    TMainLoop Loop;
    // A pointer, so that SetUp can build the life only after the config file is written, and
    // TearDown can end it before the view goes.
    std::unique_ptr<TServerLife> Life;
    int GatePort = 0;
    int ClientPort = 0;
};

TEST_F(SettingsConfirm, GatewayAndClientPortsMoveToTheirNewPorts) {
    ASSERT_TRUE(Accepts(GatePort));
    ASSERT_TRUE(Accepts(ClientPort));
    TSettingsForm form = Life->SettingsForm();
    const int newGate = FreeLoopbackPort();
    const int newClient = FreeLoopbackPort();
    form.PortModem = std::to_string(newGate);
    form.PortClient = std::to_string(newClient);
    const TConfirmResult result = Life->ConfirmSettings(form);
    ASSERT_TRUE(result.Accepted) << result.Message << " " << result.Text;
    // A move that is accepted shows no message box.
    EXPECT_TRUE(View.Taken().empty());

    EXPECT_TRUE(Accepts(newGate));
    EXPECT_TRUE(Accepts(newClient));
    EXPECT_FALSE(Accepts(GatePort)) << "the old gateway listener is still open";
    EXPECT_FALSE(Accepts(ClientPort)) << "the old client listener is still open";
    const TSettings stored = ReadSettingsFile(Home / "confign.ini");
    EXPECT_EQ(stored.PortModem, newGate);
    EXPECT_EQ(stored.PortClient, newClient);
    EXPECT_EQ(Life->SettingsForm().PortModem, std::to_string(newGate));
}

// A refused port leaves everything as it was: the old listener, the file, the other port.
// The warning says whether another program holds the port, the server itself (another of
// its listeners), or the field holds no port at all.
TEST_F(SettingsConfirm, APortThatCannotBeHadIsRefusedAndNothingIsWritten) {
    // Holds a port the server did not open, for the cases of a port taken by another program.
    test_support::TForeignListener taken;
    ASSERT_NE(taken.Port(), 0);
    const std::string takenPort = std::to_string(taken.Port());
    // Gateway picks the field that gets Port. Message is the expected code, and Image is the
    // expected picture: "warn.png" for gateway refusals, none for client refusals.
    struct TCase {
        const char* Name;
        bool Gateway;
        std::string Port;
        int Message;
        const char* Image;
    };
    // From the case names: 45 and 46 mean another program holds the port, 85 and 86 mean the
    // server's own other listener does, and 87 means the field holds no usable port (0, 70000 or
    // empty).
    const TCase cases[] = {
        {"gateway port taken by another program", true, takenPort, 45, "warn.png"},
        {"gateway port on the server's client port", true, std::to_string(ClientPort), 85,
         "warn.png"},
        {"gateway port 0", true, "0", 87, "warn.png"},
        {"gateway port 70000", true, "70000", 87, "warn.png"},
        {"empty gateway port", true, "", 87, "warn.png"},
        {"client port taken by another program", false, takenPort, 46, ""},
        {"client port on the server's gateway port", false, std::to_string(GatePort), 86, ""},
        {"client port 0", false, "0", 87, ""},
        {"client port 70000", false, "70000", 87, ""},
    };
    // Each case compares the file against this snapshot, taken before any confirm.
    const std::string before = FileText(Home / "confign.ini");
    for (const TCase& c : cases) {
        TSettingsForm form = Life->SettingsForm();
        (c.Gateway ? form.PortModem : form.PortClient) = c.Port;
        form.TimeOutOut = "77"; // would be written if the sequence went on
        const TConfirmResult result = Life->ConfirmSettings(form);
        EXPECT_FALSE(result.Accepted) << c.Name;
        EXPECT_EQ(result.Message, c.Message) << c.Name;
        const auto boxes = View.Taken();
        ASSERT_EQ(boxes.size(), 1u) << c.Name;
        EXPECT_EQ(boxes[0].first, Message(c.Message)) << c.Name;
        EXPECT_EQ(boxes[0].second, c.Image) << c.Name;
        EXPECT_TRUE(Accepts(GatePort)) << c.Name;
        EXPECT_TRUE(Accepts(ClientPort)) << c.Name;
        EXPECT_EQ(FileText(Home / "confign.ini"), before) << c.Name;
        // 120 is what the form showed before the loop, since the config file sets no TimeoutOut;
        // reading 77 here would mean a refused confirm still stored it.
        EXPECT_EQ(Life->SettingsForm().TimeOutOut, "120") << c.Name;
    }
}

// After a later step refused, the gateway already listens on the new port: pressing "OK"
// again must not take that for a port used by another program.
TEST_F(SettingsConfirm, ARetryAfterARefusalKeepsThePortAlreadyMoved) {
    test_support::TForeignListener taken;
    ASSERT_NE(taken.Port(), 0);
    TSettingsForm form = Life->SettingsForm();
    const int newGate = FreeLoopbackPort();
    form.PortModem = std::to_string(newGate);
    form.PortClient = std::to_string(taken.Port());
    // 46 is the client refusal for a port held by another program. The gateway move comes first
    // and is not undone, so newGate already listens.
    EXPECT_EQ(Life->ConfirmSettings(form).Message, 46);
    EXPECT_TRUE(Accepts(newGate));

    // Back to the server's own client port. The second confirm must see that newGate is the
    // server's own listener and accept it.
    form.PortClient = std::to_string(ClientPort);
    const TConfirmResult retry = Life->ConfirmSettings(form);
    EXPECT_TRUE(retry.Accepted) << retry.Message;
    EXPECT_TRUE(Accepts(newGate));
    EXPECT_EQ(ReadSettingsFile(Home / "confign.ini").PortModem, newGate);
}

TEST_F(SettingsConfirm, EveryKeyIsWrittenAndReadBack) {
    TSettingsForm form = Life->SettingsForm();
    form.TimeOutIn = "90";
    form.TimeOutOut = "60";
    form.SharePort = "25";
    form.PortThruIP = "010.001.002.003";
    form.PortThruSign = true;
    form.TrafficPointer = true;
    form.TerminalEnable = true;
    form.MultiStart = true;
    form.AutoRun = false;
    form.RecordLogEnabled = true;
    form.RecordLogGate = "12345678";
    form.MQTT_IP = "127.000.000.001";
    form.MQTT_Port = "1884";
    form.MQTT_UserName = "user";
    form.MQTT_Password = "secret";
    form.MQTT_ClientID = "id";
    form.GateDel_Enabled = true;
    form.GateDelDepth = "45";
    form.Update_Type = 1;
    form.AutoPortEnabled = true;
    form.AutoPortNumber = "21000";
    form.UDP_Enabled = true;
    form.UDP_Port = std::to_string(FreeLoopbackPort());
    form.LngName = "English";
    const TConfirmResult result = Life->ConfirmSettings(form);
    ASSERT_TRUE(result.Accepted) << result.Message << " " << result.Text;

    TIniFile ini(Home / "confign.ini");
    for (const char* key : {"PortIn",
                            "PortThru",
                            "PortThruSign",
                            "PortThruIP",
                            "SharePort",
                            "TimeoutIn",
                            "PortOut",
                            "TimeoutOut",
                            "Autostart",
                            "Pointer",
                            "Terminal",
                            "GSMUpdate",
                            "MultiSockets",
                            "MultiPorts",
                            "AllowMultiStart",
                            "Lng",
                            "Autorun",
                            "RecordLogEnabled",
                            "RecordLogGate",
                            "StartVer",
                            "MQTT_Enabled",
                            "MQTT_IP",
                            "MQTT_Port",
                            "MQTT_UserName",
                            "MQTT_Password",
                            "MQTT_ClientID",
                            "FNT4Server_Enabled",
                            "GateDel_Enabled",
                            "GateDelDepth",
                            "Update_Type",
                            "AutoPortEnabled",
                            "AutoPortNumber",
                            "UDP_Enabled",
                            "UDP_Port"}) {
        EXPECT_TRUE(ini.ValueExists("main", key)) << key;
    }
    // Keys that are not the dialog's stay.
    EXPECT_EQ(ini.ReadString("main", "ListenIP", ""), "127.0.0.1");
    EXPECT_EQ(ini.ReadString("main", "WD_Timer", ""), "300");
    // No ".new" file may remain. The write goes through a file of that name beside confign.ini,
    // and the next test blocks it there.
    EXPECT_FALSE(std::filesystem::exists(Home / "confign.ini.new"));

    const TSettings s = ReadSettingsFile(Home / "confign.ini");
    EXPECT_EQ(s.TimeOutIn, 90);
    EXPECT_EQ(s.TimeOutOut, 60);
    // The test expects the "25" typed at SharePort to read back as 10.
    EXPECT_EQ(s.SharePort, 10);
    EXPECT_EQ(s.PortThruIP, "010.001.002.003");
    EXPECT_TRUE(s.PortThruSign && s.TrafficPointer && s.TerminalEnable && s.MultiStart);
    EXPECT_FALSE(s.AutoRun);
    EXPECT_EQ(s.RecordLogGate, 12345678);
    EXPECT_EQ(s.MQTT_IP, "127.0.0.1");
    EXPECT_EQ(s.MQTT_Port, 1884);
    EXPECT_EQ(s.MQTT_Password, "secret");
    EXPECT_EQ(s.GateDelDepth, 45);
    EXPECT_EQ(s.Update_Type, 1);
    EXPECT_EQ(s.AutoPortNumber, 21000u);
    EXPECT_TRUE(s.UDP_Enabled);
    EXPECT_EQ(s.LngName, "English");
    // Without the MQTT publisher installed MQTT stays off whatever the box said.
    EXPECT_FALSE(s.MQTT_Enabled);
    // The working values and the language follow at once.
    EXPECT_EQ(SyncTimeOut.load(), 90);
    // The working timeouts take the new values without a restart: TimeOutIn 90 goes to
    // SyncTimeOut, and TimeOutOut 60 goes to ClientTimeOut.
    EXPECT_EQ(ClientTimeOut.load(), 60);
    EXPECT_EQ(Life->CurrentLanguage().LngName, "English");
}

// The file is replaced whole or not at all: when its new version cannot be made, the old
// one stays byte for byte and "OK" says so instead of closing.
TEST_F(SettingsConfirm, AFileThatCannotBeWrittenKeepsTheOldOneAndRefuses) {
    const std::string before = FileText(Home / "confign.ini");
    // A directory in the place of the new file makes its creation fail, so the replacement cannot
    // happen.
    std::filesystem::create_directory(Home / "confign.ini.new");
    TSettingsForm form = Life->SettingsForm();
    form.TimeOutOut = "60";
    const TConfirmResult result = Life->ConfirmSettings(form);
    EXPECT_FALSE(result.Accepted);
    EXPECT_NE(result.Text.find("confign.ini"), std::string::npos) << result.Text;
    EXPECT_EQ(FileText(Home / "confign.ini"), before);
}

TEST_F(SettingsConfirm, StartWithTheSessionWritesAndRemovesTheEntries) {
    const auto entry = Config / "autostart" / (OwnAutostartName() + ".desktop");
    // The name is built from the home folder's name, "Vexa home", so servers with different homes
    // get different entries.
    EXPECT_EQ(OwnAutostartName(), "Vexa Server-Vexa home");
    const auto unit = Config / "systemd/user" / OwnUserUnitName();
    std::filesystem::create_directories(unit.parent_path());
    // A user unit prepared in advance. Ticking the box is expected to link it into
    // default.target.wants.
    std::ofstream(unit) << "[Unit]\nDescription=Vexa\n[Install]\nWantedBy=default.target\n";
    const auto link = Config / "systemd/user/default.target.wants" / OwnUserUnitName();
    // The older entry of the first installers goes when the box is first unticked.
    std::filesystem::create_directories(Config / "autostart");
    std::ofstream(Config / "autostart/Vexa Server.desktop") << "[Desktop Entry]\n";

    TSettingsForm form = Life->SettingsForm();
    form.StartOnWindows = true;
    ASSERT_TRUE(Life->ConfirmSettings(form).Accepted);
    const std::string text = FileText(entry);
    EXPECT_NE(text.find("--home"), std::string::npos) << text;
    EXPECT_NE(text.find(Home.string()), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // Ticking the box also stores StartVersion 1 alongside StartOnWindows.
    EXPECT_EQ(ReadSettingsFile(Home / "confign.ini").StartVersion, 1);
    EXPECT_TRUE(ReadSettingsFile(Home / "confign.ini").StartOnWindows);

    form.StartOnWindows = false;
    ASSERT_TRUE(Life->ConfirmSettings(form).Accepted);
    EXPECT_FALSE(std::filesystem::exists(entry));
    // symlink_status makes a dangling link count as present, so this checks that the link itself
    // is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    // Unticking removes only the link, and the unit file stays.
    EXPECT_TRUE(std::filesystem::exists(unit));
    EXPECT_FALSE(ReadSettingsFile(Home / "confign.ini").StartOnWindows);
}

// With registered connections off, the client listener closes. Either registered or direct
// connections turned on opens it again.
TEST_F(SettingsConfirm, RegisteredConnectionsSwitchTheClientListener) {
    TSettingsForm form = Life->SettingsForm();
    form.StartMultiSock = false;
    ASSERT_TRUE(Life->ConfirmSettings(form).Accepted);
    EXPECT_FALSE(Accepts(ClientPort));
    // Direct connections alone keep the client port open too.
    form.StartEthernetPort = true;
    ASSERT_TRUE(Life->ConfirmSettings(form).Accepted);
    EXPECT_TRUE(Accepts(ClientPort));
    form.StartEthernetPort = false;
    form.StartMultiSock = true;
    ASSERT_TRUE(Life->ConfirmSettings(form).Accepted);
    EXPECT_TRUE(Accepts(ClientPort));
}

} // namespace

// A language switch retells the panels at once: the state, the counters and the last
// measured rates take the new words without waiting for their timers.
// The rates are measured at the save timer: a short period, so that one has been shown.
class SettingsConfirmRates : public SettingsConfirm {
  protected:
    // The short save period is set only while the base SetUp builds and begins the server life,
    // then removed so later tests in this process do not inherit it.
    void SetUp() override {
        ::setenv("VEXA_SAVE_PERIOD_MS", "200", 1);
        SettingsConfirm::SetUp();
        ::unsetenv("VEXA_SAVE_PERIOD_MS");
    }
};

TEST_F(SettingsConfirmRates, ALanguageSwitchRetellsThePanelsAtOnce) {
    // Waits until the panels show Russian text 40 and text 14, so a rate and the counters have
    // been shown once before the switch.
    ASSERT_TRUE(Pump(30s, [&] { return View.Panel(PanelMessage).starts_with(Message(40)); }))
        << View.Panel(PanelMessage);
    ASSERT_TRUE(Pump(30s, [&] { return View.Panel(PanelTotal).starts_with(Message(14)); }))
        << View.Panel(PanelTotal);

    const auto english = Home / "Language" / "English.lng";
    ASSERT_TRUE(Life->SwitchLanguage(english.string()));
    // No pumping: what the switch itself has shown.
    EXPECT_EQ(View.Panel(PanelState), GetMessage(english, 23));
    EXPECT_TRUE(View.Panel(PanelTotal).starts_with(GetMessage(english, 14)))
        << View.Panel(PanelTotal);
    EXPECT_TRUE(View.Panel(PanelOnline).starts_with(GetMessage(english, 13)))
        << View.Panel(PanelOnline);
    EXPECT_TRUE(View.Panel(PanelClients).starts_with(GetMessage(english, 12)))
        << View.Panel(PanelClients);
    // Text 40 is followed by a space, so a longer text that merely begins with it does not pass.
    EXPECT_TRUE(View.Panel(PanelMessage).starts_with(GetMessage(english, 40) + " "))
        << View.Panel(PanelMessage);
}

} // namespace vexa
