// The real server binary: start-up from its installation folder, the settings it waits
// for, and a clean exit on the stop signals.
#include "server/core/language.h"
#include "server/core/settings.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::TServerOptions;
using test_support::TServerProcess;

// A folder without confign.ini, start-up trying again every retryMs.
TServerOptions WithoutSettings(int retryMs) {
    TServerOptions options;
    options.WriteSettings = false;
    options.Environment = {"VEXA_SETTINGS_RETRY_MS=" + std::to_string(retryMs)};
    return options;
}

TEST(ServerStart, ReportsItsPortsAndStopsCleanlyOnSigterm) {
    TServerProcess server;
    ASSERT_TRUE(server.Start());
    const std::string panel = "panel 1: TCP: " + std::to_string(server.GatewayPort());
    ASSERT_TRUE(server.WaitForLog(panel, 20s)) << server.Log();
    const std::string stopped =
        GetMessage((server.Home() / "Language" / "Russian.lng").string(), 20);
    EXPECT_NE(server.Log().find("panel 0: " + stopped), std::string::npos) << server.Log();
    EXPECT_EQ(server.Stop(10s), 0) << server.Log();
}

// A taken gateway port fails the service start with its message; the start is tried again.
TEST(ServerStart, BusyGatewayPortFailsTheStartWithItsMessage) {
    TServerProcess server;
    test_support::TLoopbackListener holder =
        test_support::ListenLoopback(static_cast<std::uint16_t>(server.GatewayPort()));
    ASSERT_TRUE(server.Start());
    const std::string busy = GetMessage((server.Home() / "Language" / "Russian.lng").string(), 21);
    EXPECT_TRUE(server.WaitForLog("panel 8: " + busy, 20s)) << server.Log();
    EXPECT_EQ(server.Stop(10s), 0);
}

TEST(ServerStart, WithoutLanguageFilesItExitsWithAReason) {
    TServerOptions options;
    options.CopyLanguages = false;
    TServerProcess server(options);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.WaitForExit(20s), 1);
    EXPECT_NE(server.Log().find("no language files"), std::string::npos) << server.Log();
}

TEST(ServerStart, WaitsForSettingsAndStopsDuringTheWait) {
    TServerOptions options;
    options.WriteSettings = false;
    TServerProcess server(options);
    ASSERT_TRUE(server.Start());
    // It must neither end nor write a file meanwhile: a wait for what must not happen.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(server.Running());
    EXPECT_FALSE(std::filesystem::exists(server.Home() / "confign.ini"));
    // Said once, at the start of the wait: which file, and what is wrong with it.
    const std::string file = (server.Home() / "confign.ini").string();
    EXPECT_NE(server.Log().find("waiting for usable settings: " + file + " is missing"),
              std::string::npos)
        << server.Log();
    EXPECT_EQ(server.Stop(5s), 0);
    EXPECT_FALSE(std::filesystem::exists(server.Home() / "confign.ini"));
}

// A file without a usable port makes start-up try six times (every 10 seconds, shortened
// here), then write the defaults into it (keeping the keys it had) and go on. The wait is
// said at once, with the file's full path and the time left, and so is the writing.
TEST(ServerStart, WritesTheDefaultFileAfterTheSixthAttempt) {
    TServerProcess server(WithoutSettings(1500));
    const std::string file = (server.Home() / "confign.ini").string();
    {
        std::ofstream ini(file);
        ini << "[main]\nListenIP=127.0.0.1\nPortIn=abc\n";
    }
    ASSERT_TRUE(server.Start());
    const std::string waiting = "waiting for usable settings: " + file +
                                " has no usable PortIn (1 to 65535); if it stays so, the "
                                "default settings are written to it in 7.5 s";
    ASSERT_TRUE(server.WaitForLog(waiting, 5s)) << server.Log();
    // Five waits of 1.5 s lie between the first attempt and the sixth: the file must not be
    // written within them, which only a sleep can show.
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(ReadStartupPort(file));
    EXPECT_EQ(server.Log().find("wrote the default settings"), std::string::npos) << server.Log();
    ASSERT_TRUE(server.WaitForLog("panel 1: TCP: 10000", 20s)) << server.Log();
    EXPECT_NE(server.Log().find("wrote the default settings to " + file), std::string::npos)
        << server.Log();
    const TSettings written = ReadSettingsFile(server.Home() / "confign.ini");
    EXPECT_EQ(written.PortModem, 10000);
    EXPECT_EQ(written.ListenIP, "127.0.0.1");
    EXPECT_EQ(server.Stop(10s), 0);
}

// A file that becomes usable during the wait ends it, and the server says where it found it.
TEST(ServerStart, SaysWhenTheSettingsItWaitedForBecameUsable) {
    TServerProcess server(WithoutSettings(1000));
    const std::string file = (server.Home() / "confign.ini").string();
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLog("waiting for usable settings: " + file + " is missing", 5s))
        << server.Log();
    {
        std::ofstream ini(file + ".part");
        ini << "[main]\nListenIP=127.0.0.1\nPortIn=" << test_support::FreeLoopbackPort()
            << "\nPortOut=" << test_support::FreeLoopbackPort() << "\nPortThru=0\n";
    }
    std::filesystem::rename(file + ".part", file);
    EXPECT_TRUE(server.WaitForLog("usable settings found in " + file, 10s)) << server.Log();
    EXPECT_EQ(server.Log().find("wrote the default settings"), std::string::npos) << server.Log();
    EXPECT_EQ(server.Stop(10s), 0) << server.Log();
}

} // namespace
} // namespace vexa
