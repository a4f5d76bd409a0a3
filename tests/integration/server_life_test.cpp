// The life of the real server binary beyond the relay: a second copy on the same folder,
// the restart arguments, and the service state they bring.
#include "tests/support/server_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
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

} // namespace
} // namespace vexa
