// The life of the real server binary beyond the relay: a second copy on the same folder,
// the restart arguments, and the service state they bring.
#include "platform/process_list.h"
#include "tests/support/fake_notify_socket.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::TServerOptions;
using test_support::TServerProcess;

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitForFile(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
    return test_support::WaitUntil(
        [&] { return std::filesystem::exists(file) && !ReadText(file).empty(); }, timeout, 50ms);
}

// A fake viewer that writes the arguments it was started with.
void WriteFakeViewer(const std::filesystem::path& home) {
    const auto viewer = home / "VexaViewer";
    {
        std::ofstream script(viewer);
        script << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/viewer-arguments.txt\"\n";
    }
    std::filesystem::permissions(viewer, std::filesystem::perms::owner_all);
}

TEST(ServerLife, SecondCopyOnTheSameFolderStartsTheViewerAndLeaves) {
    TServerProcess first;
    WriteFakeViewer(first.Home());
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(first.WaitForRouting(20s)) << first.Log();
    ASSERT_TRUE(std::filesystem::exists(first.Home() / "main_new.log")) << first.Log();
    const auto tableTime = std::filesystem::last_write_time(first.Home() / "main_new.log");

    TServerOptions options;
    options.ExistingHome = first.Home();
    TServerProcess second(options);
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(second.WaitForExit(20s), 0) << second.Log();
    ASSERT_TRUE(WaitForFile(first.Home() / "viewer-arguments.txt", 10s));
    EXPECT_EQ(ReadText(first.Home() / "viewer-arguments.txt"),
              std::to_string(first.GatewayPort()) + "\n");
    // The second copy never touched the tables, and the first one still serves.
    EXPECT_EQ(std::filesystem::last_write_time(first.Home() / "main_new.log"), tableTime);
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(first.Stop(10s), 0) << first.Log();
}

// Copies for other folders are separate servers and run side by side.
TEST(ServerLife, CopiesForOtherFoldersRunSideBySide) {
    TServerProcess first;
    TServerProcess second;
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    EXPECT_TRUE(first.WaitForRouting(20s)) << first.Log();
    EXPECT_TRUE(second.WaitForRouting(20s)) << second.Log();
    EXPECT_EQ(first.Stop(10s), 0);
    EXPECT_EQ(second.Stop(10s), 0);
}

// Autostart off: the services start only when the program was restarted while they ran.
TEST(ServerLife, RestartArgumentsDecideTheServicesWhenAutostartIsOff) {
    struct TCase {
        std::vector<std::string> Arguments;
        bool Started;
    };
    const TCase cases[] = {
        {{}, false},
        {{"RESTART", "1"}, true},
        {{"restart", "1"}, true},
        {{"RESTART", "0"}, false},
    };
    for (const TCase& c : cases) {
        TServerOptions options;
        options.ExtraSettings = "Autostart=0\n";
        TServerProcess server(options);
        ASSERT_TRUE(server.Start(c.Arguments));
        ASSERT_TRUE(server.WaitForLog("start-up 100%", 20s)) << server.Log();
        // Each step names itself with its message of the language file (the splash shows it).
        for (const char* step :
             {"start-up 10%: Инициализация сетевой подсистемы...",
              "start-up 40%: Определение внешнего IP адреса...", "start-up 90%: Запуск завершен"}) {
            EXPECT_NE(server.Log().find(step), std::string::npos) << step << "\n" << server.Log();
        }
        const bool listening = server.WaitForListening(server.GatewayPort(), 2s);
        EXPECT_EQ(listening, c.Started) << (c.Arguments.empty() ? "" : c.Arguments[0]);
        EXPECT_EQ(server.Stop(10s), 0);
    }
}

// Start with the session: once, the folder's own entry replaces the old installer's one.
TEST(ServerLife, AutorunWritesTheFoldersAutostartEntryOnce) {
    const test_support::TTempFolder xdg("vexa-xdg");
    const std::filesystem::path config = xdg.Path();
    std::filesystem::create_directories(config / "autostart");
    std::ofstream(config / "autostart" / "Vexa Server.desktop") << "[Desktop Entry]\n";
    TServerOptions options;
    options.ExtraSettings = "Autorun=1\nStartVer=0\n";
    options.Environment = {"XDG_CONFIG_HOME=" + config.string()};
    TServerProcess server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLog("start-up 100%", 20s)) << server.Log();
    const auto entry =
        config / "autostart" / ("Vexa Server-" + server.Home().filename().string() + ".desktop");
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_FALSE(std::filesystem::exists(config / "autostart" / "Vexa Server.desktop"));
    EXPECT_NE(ReadText(entry).find("\"--home\" \"" + server.Home().string() + "\""),
              std::string::npos)
        << ReadText(entry);
    EXPECT_NE(ReadText(server.Home() / "confign.ini").find("StartVer=1"), std::string::npos);
    EXPECT_EQ(server.Stop(10s), 0);
}

std::size_t Occurrences(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// The settings file with its PortIn replaced.
void WriteGatewayPort(const std::filesystem::path& home, int port) {
    const auto file = home / "confign.ini";
    const std::string text = std::regex_replace(ReadText(file), std::regex("PortIn=[0-9]+"),
                                                "PortIn=" + std::to_string(port));
    std::ofstream(file, std::ios::trunc) << text;
}

// A loopback port free a moment ago.
int FreePort() {
    const test_support::TLoopbackListener probe = test_support::ListenLoopback();
    return probe.Port;
}

#ifdef VEXA_TEST_HOOKS
// Restart (asked for by the test builds' hook, as the menus ask for it) runs the program
// again in the same process under its own name, so that ps, pgrep and the service manager
// still find "VexaServer"; the services it ran come back on their port.
TEST(ServerLife, RestartKeepsTheProcessAndItsName) {
    TServerOptions options;
    options.Environment = {"VEXA_TEST_RESTART_AFTER_MS=1000"};
    TServerProcess server(options);
    ASSERT_TRUE(server.Start());
    const int pid = server.ProcessId();
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return Occurrences(server.Log(), "start-up 100%") >= 2 || !server.Running(); }, 60s,
        50ms))
        << server.Log();
    ASSERT_TRUE(server.Running()) << server.Log();
    EXPECT_EQ(server.ProcessId(), pid);
    EXPECT_EQ(ReadText("/proc/" + std::to_string(pid) + "/comm"), "VexaServer\n");
    const auto arguments = ProcessArguments(pid);
    ASSERT_GE(arguments.size(), 3u);
    EXPECT_EQ(std::filesystem::path(arguments[0]).filename(), "VexaServer") << arguments[0];
    const auto running =
        ProcessesRunning(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"));
    EXPECT_TRUE(std::find(running.begin(), running.end(), pid) != running.end());
    // The services ran, so the new run starts them whatever Autostart says.
    EXPECT_EQ(arguments.back(), "1");
    EXPECT_TRUE(server.WaitForRouting(20s)) << server.Log();
    EXPECT_EQ(server.Stop(15s), 0) << server.Log();
}
#endif

// SIGHUP stands for the settings dialog a server without windows lacks: the gateway port
// moves at once, and a port that is taken is refused with the dialog's message, on stderr
// and in the service manager's status line, while the port in use stays.
TEST(ServerLife, ReloadSignalAppliesTheSettingsFileAsTheDialogsOk) {
    test_support::TFakeNotifySocket manager(test_support::TFakeNotifySocket::TKind::Abstract);
    TServerOptions options;
    options.Environment = {"NOTIFY_SOCKET=" + manager.Name()};
    TServerProcess server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(manager.WaitForLine("READY=1", 60s)) << manager.SeenText() << server.Log();
    ASSERT_TRUE(server.WaitForRouting(0ms)) << server.Log();

    const int moved = FreePort();
    ASSERT_GT(moved, 0);
    WriteGatewayPort(server.Home(), moved);
    ASSERT_EQ(::kill(server.ProcessId(), SIGHUP), 0);
    EXPECT_TRUE(server.WaitForListening(moved, 20s)) << server.Log();
    EXPECT_TRUE(server.WaitForLog("settings of", 10s)) << server.Log();
    EXPECT_NE(server.Log().find("applied"), std::string::npos) << server.Log();
    EXPECT_TRUE(test_support::WaitUntil(
        [&] { return !test_support::ConnectLoopback(server.GatewayPort()).Valid(); }, 10s, 50ms))
        << "the old gateway port still listens";
    const std::string serving = "STATUS=serving: gateway port " + std::to_string(moved);
    EXPECT_TRUE(
        manager.WaitForLine(serving + ", client port " + std::to_string(server.ClientPort()), 20s))
        << manager.SeenText();

    // A port another program holds: refused, and the gateway service stays where it was.
    const test_support::TLoopbackListener taken = test_support::ListenLoopback();
    ASSERT_TRUE(taken.Fd.Valid());
    WriteGatewayPort(server.Home(), taken.Port);
    ASSERT_EQ(::kill(server.ProcessId(), SIGHUP), 0);
    EXPECT_TRUE(server.WaitForLog("refused", 20s)) << server.Log();
    const bool statusSaid = test_support::WaitUntil(
        [&] {
            manager.Receive(100ms);
            for (const auto& message : manager.Seen()) {
                if (message.Text.find("STATUS=settings refused: ") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        20s, 10ms);
    EXPECT_TRUE(statusSaid) << manager.SeenText();
    EXPECT_TRUE(server.WaitForListening(moved, 0ms)) << server.Log();
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Stop(15s), 0) << server.Log();
}

} // namespace
} // namespace vexa
