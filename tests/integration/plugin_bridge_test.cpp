// The real server with a recording publisher and exchange plug-in in its installation
// folder: it connects the publisher with the configuration text at start-up, hands every
// data item of a gateway to the exchange plug-in and then to the publisher, and releases
// both when it stops.
#include "tests/support/fake_client.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/packet_builders.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr std::uint32_t GatewayNumber = 0x12345678;

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Polls the plug-ins' log until `done` holds for it or the deadline passes.
template <typename F>
std::vector<std::string> WaitForLines(const std::filesystem::path& path,
                                      std::chrono::milliseconds deadline, F done) {
    std::vector<std::string> lines;
    WaitUntil(
        [&] {
            lines = ReadLines(path);
            return done(lines);
        },
        deadline, 50ms);
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

#ifdef VEXA_RECORDING_PLUGIN
// A server whose publisher and exchange plug-in are both the recording plug-in, which
// writes every call it gets to LogPath.
struct TRecordedServer {
    TTempFolder LogFolder{"vexa-plugin-log"};
    std::filesystem::path LogPath = LogFolder / "plugin-calls.log";
    TServerProcess Server{Options(LogPath)};

    static TServerOptions Options(const std::filesystem::path& logPath) {
        TServerOptions options;
        options.ExtraSettings = "MQTT_Enabled=1\nFNT4Server_Enabled=1\nMQTT_IP=127.0.0.9\n"
                                "MQTT_Port=1884\nMQTT_UserName=user\nMQTT_Password=secret\n"
                                "MQTT_ClientID=vexa-test\n";
        // The minute timer pings the publisher; a short minute shows it within the test.
        options.Environment.push_back("VEXA_MINUTE_PERIOD_MS=300");
        options.Environment.push_back("VEXA_TEST_PLUGIN_LOG=" + logPath.string());
        return options;
    }

    // Installs the plug-ins, starts the server and waits for its ports.
    bool Start() {
        for (const char* relative :
             {"Plugins/Pubrelay/Pubrelay.so", "Plugins/FNT4_VexaService/FNT4_VexaService.so"}) {
            const auto target = Server.Home() / relative;
            std::filesystem::create_directories(target.parent_path());
            std::filesystem::copy_file(VEXA_RECORDING_PLUGIN, target);
        }
        return Server.Start() && Server.WaitForRouting(60s);
    }
};
#endif

TEST(PluginBridge, ServerConnectsPublishesAndReleasesThePlugIns) {
#ifndef VEXA_RECORDING_PLUGIN
    GTEST_FAIL() << "VEXA_RECORDING_PLUGIN is not defined: tests/integration/CMakeLists.txt "
                    "passes the recording plug-in's path to this program";
#else
    TRecordedServer recorded;
    ASSERT_TRUE(recorded.Start()) << recorded.Server.Log();
    TServerProcess& server = recorded.Server;
    const std::filesystem::path& logPath = recorded.LogPath;

    // Start-up: Connect with the configuration text, then PublishConnect. The server's own
    // address is whatever its address lookup found, so only its place is checked.
    auto lines = WaitForLines(logPath, 20s,
                              [](const auto& l) { return Contains(l, "PublishConnect Connect"); });
    const std::string prefix = R"(Connect { "Vexa": { "IP": ")";
    const std::string suffix = "\", \"Port\": " + std::to_string(server.GatewayPort()) +
                               R"( }, "MQTT": { "IP": "127.0.0.9", "Port": 1884, )"
                               R"("Username": "user", "Password": "secret", )"
                               R"("ClientID": "vexa-test" } })";
    const auto connect = std::find_if(
        lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Connect "); });
    ASSERT_NE(connect, lines.end()) << Joined(lines) << server.Log();
    EXPECT_TRUE(connect->starts_with(prefix)) << *connect;
    EXPECT_TRUE(connect->ends_with(suffix)) << *connect;
    if (connect->size() >= prefix.size() + suffix.size()) {
        const std::string address =
            connect->substr(prefix.size(), connect->size() - prefix.size() - suffix.size());
        EXPECT_EQ(address.find('"'), std::string::npos) << *connect;
    }
    ASSERT_NE(connect + 1, lines.end());
    EXPECT_EQ(*(connect + 1), "PublishConnect Connect");
    lines = WaitForLines(logPath, 10s,
                         [](const auto& l) { return Contains(l, "PublishPing On-Line"); });
    EXPECT_TRUE(Contains(lines, "PublishPing On-Line")) << Joined(lines);

    // A gateway with a bound client; each data item reaches the client and both plug-ins.
    TFakeGateway gateway(server.GatewayPort(), DollarIdentOf(11, GatewayNumber));
    ASSERT_TRUE(gateway.Valid());
    TFakeClient client = BindWhenRegistered(server.ClientPort(), GatewayNumber);
    ASSERT_TRUE(client.Valid()) << server.Log();

    const TBytes items[] = {{0xA1, 0x00, 0xFF}, {0x7E}};
    for (const TBytes& item : items) {
        ASSERT_TRUE(gateway.SendData(11, GatewayNumber, item));
        EXPECT_EQ(client.Read(item.size(), 5s), item);
    }
    const std::vector<std::string> expected = {
        "SendToFennet 2 12345678 3 A100FF",
        "Publish 0000000012345678 3 A100FF",
        "SendToFennet 2 12345678 1 7E",
        "Publish 0000000012345678 1 7E",
    };
    lines = WaitForLines(logPath, 10s, [&](const auto& l) { return Contains(l, expected.back()); });
    std::vector<std::string> dataCalls;
    for (const std::string& line : lines) {
        if (line.ends_with(" A100FF") || line.ends_with(" 7E")) {
            dataCalls.push_back(line);
        }
    }
    EXPECT_EQ(dataCalls, expected) << Joined(lines);

    // Stopping releases the exchange plug-in first, then the publisher.
    EXPECT_EQ(server.Stop(30s), 0) << server.Log();
    lines = ReadLines(logPath);
    const auto serverFree = std::find(lines.begin(), lines.end(), "ServerFree");
    const auto disconnect = std::find(lines.begin(), lines.end(), "Disconnect");
    EXPECT_NE(serverFree, lines.end()) << Joined(lines);
    EXPECT_NE(disconnect, lines.end()) << Joined(lines);
    EXPECT_LT(serverFree - lines.begin(), disconnect - lines.begin()) << Joined(lines);
    EXPECT_EQ(server.Log().find("Sanitizer"), std::string::npos) << server.Log();
#endif
}

// A '$' that starts no packet of the gateway's own begins an item of its own: a block of
// them is thousands of items. The client still gets the bytes whole and in order, and each
// plug-in gets every item as a call of its own.
TEST(PluginBridge, ABlockOfDollarBytesReachesTheClientWholeAndThePlugInsItemByItem) {
#ifndef VEXA_RECORDING_PLUGIN
    GTEST_FAIL() << "VEXA_RECORDING_PLUGIN is not defined";
#else
    TRecordedServer recorded;
    ASSERT_TRUE(recorded.Start()) << recorded.Server.Log();
    TServerProcess& server = recorded.Server;
    const std::filesystem::path& logPath = recorded.LogPath;
    TFakeGateway gateway(server.GatewayPort(), DollarIdentOf(11, GatewayNumber));
    ASSERT_TRUE(gateway.Valid());
    TFakeClient client = BindWhenRegistered(server.ClientPort(), GatewayNumber);
    ASSERT_TRUE(client.Valid()) << server.Log();

    // A '$' could still begin a packet until the four bytes of a number follow it: four
    // letters end the block, and they belong to the item of the last '$'.
    constexpr std::size_t Dollars = 9900;
    TBytes block(Dollars, 0x24);
    block.insert(block.end(), 4, 'x');
    ASSERT_TRUE(gateway.Send(block));
    EXPECT_EQ(client.Read(block.size(), 20s), block);

    const std::string single = "Publish 0000000012345678 1 24";
    const std::string last = "Publish 0000000012345678 5 2478787878";
    const auto lines = WaitForLines(logPath, 30s, [&](const auto& l) { return Contains(l, last); });
    const auto published = [&](const std::string& line) {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    };
    EXPECT_EQ(published(single), Dollars - 1);
    EXPECT_EQ(published(last), 1u);
    EXPECT_EQ(published("SendToFennet 2 12345678 1 24"), Dollars - 1);
    EXPECT_EQ(server.Stop(30s), 0) << server.Log();
    EXPECT_EQ(server.Log().find("Sanitizer"), std::string::npos) << server.Log();
#endif
}

} // namespace
} // namespace vexa
