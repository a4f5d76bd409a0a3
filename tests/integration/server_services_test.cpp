// The server's services and life in this process, as the windows will drive them: what an
// operator's Stop and Start leave behind (the retry after a failed start, the status panels,
// the rate counters).
#include "platform/paths.h"
#include "platform/socket.h"
#include "server/core/language.h"
#include "server/core/main_loop.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"
#include "server/plugins/companions.h"
#include "server/server_life.h"
#include "server/services.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_folder.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::FreeLoopbackPort;
using test_support::ListenLoopback;

// Every status text, from whichever thread shows it.
class TStatusRecorder final : public TNullView {
  public:
    void ShowStatus(int panel, std::string_view text) override {
        std::scoped_lock guard(Lock);
        Shown.emplace_back(panel, std::string(text));
    }
    bool Saw(int panel, const std::string& text) {
        std::scoped_lock guard(Lock);
        for (const auto& [p, t] : Shown) {
            if (p == panel && t == text) {
                return true;
            }
        }
        return false;
    }
    std::string Last(int panel) {
        std::scoped_lock guard(Lock);
        for (auto it = Shown.rbegin(); it != Shown.rend(); ++it) {
            if (it->first == panel) {
                return it->second;
            }
        }
        return "";
    }

    std::optional<TWindowPlace> MainWindowPlace() const override { return Place; }

    std::optional<TWindowPlace> Place; // set before the life starts

  private:
    std::mutex Lock;
    std::vector<std::pair<int, std::string>> Shown;
};

// A temporary installation folder with the language files; Paths() points at it.
class ServerServices : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::copy(std::filesystem::path(VEXA_SOURCE_DIR) / "resources" / "Language",
                              Home / "Language", std::filesystem::copy_options::recursive);
        SetPaths(TPaths(Home));
        SetView(&View);
    }
    void TearDown() override { SetView(nullptr); }

    void WriteSettings(const std::string& lines) const {
        std::ofstream(Home / "confign.ini") << "[main]\nPortThru=0\nListenIP=127.0.0.1\n" << lines;
    }
    std::string Message(int code) const {
        return GetMessage(Home / "Language" / "Russian.lng", code);
    }

    // Serves the loop as a front end with its own event loop does, until `done` or the time
    // is up. Returns whether `done` became true.
    static bool Pump(TMainLoop& loop, std::chrono::milliseconds limit,
                     const std::function<bool()>& done = {}) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done && done()) {
                return true;
            }
            pollfd wake{loop.Descriptor(), POLLIN, 0};
            const int next = loop.NextTimeoutMs();
            ::poll(&wake, 1, next < 0 || next > 20 ? 20 : next);
            loop.Dispatch();
        }
        return done && done();
    }

    test_support::TTempFolder Temp{"vexa-services"};
    const std::filesystem::path Home = Temp.Path();
    TStatusRecorder View;
};

// A failed start retries by itself; the operator's Stop must end that, or the services come
// back ten seconds after the operator stopped them.
TEST_F(ServerServices, StopAfterAFailedStartIsNotUndoneByTheRetry) {
    auto taken = ListenLoopback();
    ASSERT_TRUE(taken.Fd.Valid());
    WriteSettings("PortIn=" + std::to_string(taken.Port) +
                  "\nPortOut=" + std::to_string(FreeLoopbackPort()) + "\n");
    ::setenv("VEXA_RESTART_PERIOD_MS", "200", 1);
    TMainLoop loop;
    TServerLife life(loop, {});
    life.Begin();
    ASSERT_TRUE(Pump(loop, 30s, [&] { return View.Saw(PanelMessage, Message(21)); }))
        << "the start did not fail on the taken gateway port";
    ASSERT_FALSE(ServiceState.RunningIn.load());

    life.StopServices();
    taken.Fd.Reset(); // the port is free now: a retry would succeed
    Pump(loop, 1500ms);
    EXPECT_FALSE(ServiceState.RunningIn.load()) << "the retry started the stopped services";

    // The operator's Start does start them: the port was really free.
    life.StartServices();
    EXPECT_TRUE(ServiceState.RunningIn.load());
    life.Exit(0);
    ::unsetenv("VEXA_RESTART_PERIOD_MS");
}

// A settings reload that switches on a listener whose port is taken stops everything, as a
// failed start does; it must be tried again as a failed start is, not leave the server
// stopped until an operator comes by, and the state panel says that it will be.
TEST_F(ServerServices, AReloadWhoseListenerCannotStartRetriesAsAFailedStartDoes) {
    auto taken = ListenLoopback();
    ASSERT_TRUE(taken.Fd.Valid());
    const std::string ports = "PortIn=" + std::to_string(FreeLoopbackPort()) +
                              "\nPortOut=" + std::to_string(taken.Port) + "\n";
    WriteSettings(ports + "MultiSockets=0\n");
    ::setenv("VEXA_RESTART_PERIOD_MS", "200", 1);
    ::setenv("VEXA_RELOAD_PERIOD_MS", "200", 1);
    TMainLoop loop;
    TServerLife life(loop, {});
    life.Begin();
    ASSERT_TRUE(Pump(loop, 30s, [] { return ServiceState.RunningIn.load(); }))
        << "the services did not start without the client port";

    WriteSettings(ports + "MultiSockets=1\n");
    EXPECT_TRUE(Pump(loop, 30s, [&] {
        return View.Saw(PanelMessage, Message(22)) && !ServiceState.RunningIn.load();
    })) << "the reload did not fail on the taken client port";
    EXPECT_TRUE(Pump(loop, 10s, [&] { return View.Saw(PanelState, Message(68)); }))
        << "the state panel does not say that the start is tried again";

    taken.Fd.Reset();
    EXPECT_TRUE(Pump(loop, 30s, [] {
        return ServiceState.RunningIn.load() && ServiceState.RunningMultiSock.load();
    })) << "the services stayed stopped after the port became free";
    life.Exit(0);
    ::unsetenv("VEXA_RELOAD_PERIOD_MS");
    ::unsetenv("VEXA_RESTART_PERIOD_MS");
}

TEST_F(ServerServices, StartResetsTheRatesAndStopShowsTheGatewayPortWithoutUdp) {
    TSettings settings;
    settings.PortModem = FreeLoopbackPort();
    settings.PortClient = FreeLoopbackPort();
    settings.PortThru = 0;
    settings.ListenIP = "127.0.0.1";
    settings.UDP_Enabled = true;
    settings.UDP_Port = FreeLoopbackPort();
    settings.LngFileName = Home / "Language" / "Russian.lng";
    BytesIn.store(12345);
    BytesOut.store(678);

    TServices services;
    ASSERT_TRUE(services.StartAll(settings)) << View.Last(PanelMessage);
    EXPECT_EQ(BytesIn.load(), 0u);
    EXPECT_EQ(BytesOut.load(), 0u);
    const std::string tcp = "TCP: " + std::to_string(settings.PortModem);
    EXPECT_EQ(View.Last(PanelGatePort), tcp + " UDP: " + std::to_string(settings.UDP_Port));

    services.StopAll();
    EXPECT_EQ(View.Last(PanelGatePort), tcp);
}

// The hourly check places the updater over the main window, as the menu's check does, not
// at a fixed place.
TEST_F(ServerServices, HourlyUpdateCheckPlacesTheUpdaterOverTheWindow) {
    const auto updater = Home / KorvelupdateFile;
    const auto arguments = Home / "updater.args";
    std::ofstream(updater) << "#!/bin/sh\necho \"$*\" > \"" << arguments.string() << ".new\"\nmv \""
                           << arguments.string() << ".new\" \"" << arguments.string() << "\"\n";
    std::filesystem::permissions(updater, std::filesystem::perms::owner_all);
    WriteSettings("PortIn=" + std::to_string(FreeLoopbackPort()) +
                  "\nPortOut=" + std::to_string(FreeLoopbackPort()) + "\nUpdate_Type=0\n");
    View.Place = TWindowPlace{100, 50, 1000, 700};
    ::setenv("VEXA_UPDATE_PERIOD_MS", "300", 1);
    TMainLoop loop;
    TServerLife life(loop, {});
    life.Begin();
    const bool ran = Pump(loop, 30s, [&] { return std::filesystem::exists(arguments); });
    life.Exit(0);
    ::unsetenv("VEXA_UPDATE_PERIOD_MS");
    ASSERT_TRUE(ran) << "the hourly check did not start the updater";
    std::string line;
    std::getline(std::ifstream(arguments), line);
    EXPECT_EQ(line, "VexaServer 1 560 200 80 400 1");
}

} // namespace
} // namespace vexa
