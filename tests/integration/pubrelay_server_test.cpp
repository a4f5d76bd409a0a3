// The real server with the real publisher in its installation folder and a broker of the
// test's own: with MQTT on in the settings it connects at start-up (credentials holding a
// quote and a backslash, read from its settings file), publishes every data item of a
// gateway on the gateway's topic, pings, and shows the publisher's connection state as the
// broker goes and comes back.
#include "tests/support/fake_client.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/packet_builders.h"
#include "tests/support/server_process.h"
#include "tests/support/wait_until.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

#ifdef VEXA_PUBRELAY_PLUGIN
// The server's settings for its publisher to reach the test's broker, pinging often.
TServerOptions PublisherOptions(int brokerPort, const std::string& user = {},
                                const std::string& password = {}) {
    TServerOptions options;
    options.ExtraSettings =
        "MQTT_Enabled=1\nMQTT_IP=127.0.0.1\nMQTT_Port=" + std::to_string(brokerPort) +
        "\nMQTT_UserName=" + user + "\nMQTT_Password=" + password + "\nMQTT_ClientID=vexa-it\n";
    options.Environment.push_back("VEXA_MINUTE_PERIOD_MS=300");
    return options;
}

// The publisher in the server's installation folder, where the server looks for it.
void InstallPublisher(const TServerProcess& server) {
    const auto target = server.Home() / "Plugins" / "Pubrelay" / "Pubrelay.so";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(VEXA_PUBRELAY_PLUGIN, target);
}
#endif

TEST(PubrelayServer, PublishesAGatewaysDataThroughTheInstalledPublisher) {
#ifndef VEXA_PUBRELAY_PLUGIN
    GTEST_FAIL() << "VEXA_PUBRELAY_PLUGIN is not defined: tests/integration/CMakeLists.txt "
                    "passes the publisher's path to this program";
#else
    if (TMqttBroker::Program().empty()) {
        GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps.sh installs it)";
    }
    const std::string password = R"(pa"ss\w)";
    TMqttBroker broker({"vexa", password, true});
    ASSERT_TRUE(broker.Start()) << broker.Log();
    TMqttListener listener(broker.Port(), "vexa", password);
    ASSERT_TRUE(listener.WaitSubscribed(20s)) << broker.Log();

    TServerProcess server(PublisherOptions(broker.Port(), "vexa", password));
    InstallPublisher(server);
    ASSERT_TRUE(server.Start() && server.WaitForRouting(60s)) << server.Log();

    const std::string status = "vexa/vexa-it/status";
    ASSERT_TRUE(WaitUntil([&] { return !listener.PayloadsOf(status).empty(); }, 30s))
        << server.Log() << broker.Log();
    EXPECT_EQ(listener.PayloadsOf(status).front(), "Connect");
    EXPECT_TRUE(server.WaitForLog("MQTT: Связь установлена", 10s)) << server.Log();
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto payloads = listener.PayloadsOf(status);
            return std::find(payloads.begin(), payloads.end(), "On-Line") != payloads.end();
        },
        10s));

    constexpr std::uint32_t Number = 0x12345678;
    TFakeGateway gateway(server.GatewayPort(), DollarIdentOf(11, Number));
    ASSERT_TRUE(gateway.Valid());
    TFakeClient client = BindWhenRegistered(server.ClientPort(), Number);
    ASSERT_TRUE(client.Valid()) << server.Log();
    const TBytes items[] = {{0xA1, 0x00, 0xFF}, {0x7E}, {0x01, 0x02, 0x03, 0x04}};
    std::vector<std::string> expected;
    for (const TBytes& item : items) {
        ASSERT_TRUE(gateway.SendData(11, Number, item));
        EXPECT_EQ(client.Read(item.size(), 5s), item);
        expected.emplace_back(item.begin(), item.end());
    }
    const std::string topic = "vexa/vexa-it/gateway/12345678/data";
    WaitUntil([&] { return listener.PayloadsOf(topic).size() >= expected.size(); }, 20s);
    EXPECT_EQ(listener.PayloadsOf(topic), expected) << server.Log();

    // The broker goes: the server says so, and says so again when it is back; what the
    // gateway sent meanwhile arrives.
    broker.Stop();
    EXPECT_TRUE(server.WaitForLog("MQTT: Нет связи, повторное подключение", 30s)) << server.Log();
    const TBytes late = {0x55, 0xAA};
    ASSERT_TRUE(gateway.SendData(11, Number, late));
    EXPECT_EQ(client.Read(late.size(), 5s), late);
    expected.emplace_back(late.begin(), late.end());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    WaitUntil([&] { return listener.PayloadsOf(topic).size() >= expected.size(); }, 30s);
    EXPECT_EQ(listener.PayloadsOf(topic), expected) << server.Log() << broker.Log();
    const auto connectedAgain = [&] {
        const std::string log = server.Log();
        const auto retrying = log.find("MQTT: Нет связи, повторное подключение");
        const auto connected = log.rfind("MQTT: Связь установлена");
        return retrying != std::string::npos && connected != std::string::npos &&
               connected > retrying;
    };
    EXPECT_TRUE(WaitUntil(connectedAgain, 10s)) << server.Log();

    EXPECT_EQ(server.Stop(30s), 0) << server.Log();
    EXPECT_EQ(server.Log().find("Sanitizer"), std::string::npos) << server.Log();
#endif
}

// The usual order at boot: the server comes up before the broker. Its publisher connects
// once the broker is there, and what the gateway sent meanwhile arrives.
TEST(PubrelayServer, ConnectsToABrokerThatComesUpAfterTheServer) {
#ifndef VEXA_PUBRELAY_PLUGIN
    GTEST_FAIL() << "VEXA_PUBRELAY_PLUGIN is not defined";
#else
    if (TMqttBroker::Program().empty()) {
        GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps.sh installs it)";
    }
    TMqttBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    TMqttListener listener(broker.Port());
    ASSERT_TRUE(listener.WaitSubscribed(20s)) << broker.Log();
    broker.Stop(); // its persistent session keeps the subscription

    TServerProcess server(PublisherOptions(broker.Port()));
    InstallPublisher(server);
    ASSERT_TRUE(server.Start() && server.WaitForRouting(60s)) << server.Log();
    EXPECT_TRUE(server.WaitForLog("MQTT: Нет связи, повторное подключение", 30s)) << server.Log();

    constexpr std::uint32_t Number = 0x12345679;
    TFakeGateway gateway(server.GatewayPort(), DollarIdentOf(11, Number));
    ASSERT_TRUE(gateway.Valid());
    TFakeClient client = BindWhenRegistered(server.ClientPort(), Number);
    ASSERT_TRUE(client.Valid()) << server.Log();
    const TBytes items[] = {{0x10, 0x20}, {0x30}};
    std::vector<std::string> expected;
    for (const TBytes& item : items) {
        ASSERT_TRUE(gateway.SendData(11, Number, item));
        EXPECT_EQ(client.Read(item.size(), 5s), item);
        expected.emplace_back(item.begin(), item.end());
    }

    ASSERT_TRUE(broker.Start()) << broker.Log();
    const std::string topic = "vexa/vexa-it/gateway/12345679/data";
    WaitUntil([&] { return listener.PayloadsOf(topic).size() >= expected.size(); }, 60s);
    EXPECT_EQ(listener.PayloadsOf(topic), expected) << server.Log() << broker.Log();
    EXPECT_TRUE(server.WaitForLog("MQTT: Связь установлена", 30s)) << server.Log();

    EXPECT_EQ(server.Stop(30s), 0) << server.Log();
    EXPECT_EQ(server.Log().find("not delivered at shutdown"), std::string::npos) << server.Log();
    EXPECT_EQ(server.Log().find("Sanitizer"), std::string::npos) << server.Log();
#endif
}

} // namespace
} // namespace vexa
