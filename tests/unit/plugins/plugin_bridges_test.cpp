// The publisher and the exchange plug-in through the bridges, with recording plug-ins in a
// temporary installation folder: load rules, the configuration text, the order and content
// of the calls per data block, unloading, and data blocks racing settings changes.
#include "platform/file_util.h"
#include "server/core/settings.h"
#include "server/metrics/metrics.h"
#include "server/plugins/plugin_bridges.h"
#include "tests/support/loopback.h"
#include "tests/unit/plugins/plugins_test_home.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using Lines = std::vector<std::string>;

// Only the two plug-in switches are set; every other setting keeps its TSettings default.
TSettings Enabled(bool mqtt, bool fnt4) {
    TSettings settings;
    settings.MQTT_Enabled = mqtt;
    settings.FNT4Server_Enabled = fnt4;
    return settings;
}

// The Install helpers copy a plug-in build, the recording one unless another is given, under the
// file name the bridges load. Members are destroyed in reverse order, so Bridges goes before Home.
class PluginBridges : public ::testing::Test {
  protected:
    void InstallPublisher(const char* source = VEXA_RECORDING_PLUGIN) {
        Home.Install(source, PubrelayFile);
    }
    void InstallExchange(const char* source = VEXA_RECORDING_PLUGIN) {
        Home.Install(source, FNT4ServerFile);
    }

    test::TTestHome Home;
    TPluginBridges Bridges;
};

// The text is compared character by character, including its spacing and key order, because the
// plug-in receives it exactly as built.
TEST(MqttConfigText, IsTheOneLineTextByteForByte) {
    struct TCase {
        const char* Name;
        const char* ServerIP;
        int GatewayPort;
        TMqttParameters Broker;
        std::u16string Expected;
    };
    const TCase cases[] = {
        {"defaults",
         "192.168.1.10",
         10000,
         {"127.0.0.1", 1883, "", "", "VexaServer", "", "", ""},
         uR"({ "Vexa": { "IP": "192.168.1.10", "Port": 10000 }, "MQTT": { "IP": "127.0.0.1", )"
         uR"("Port": 1883, "Username": "", "Password": "", "ClientID": "VexaServer" } })"},
        // Cyrillic goes in as UTF-16; a quote, a backslash and control characters are
        // escaped, so that the text stays valid JSON whatever the operator typed.
        {"values escaped",
         "",
         65535,
         {"broker.example", 8883, "Оператор", "pa\"ss\\w\tx\x01", "id \"1\"", "", "", ""},
         uR"({ "Vexa": { "IP": "", "Port": 65535 }, "MQTT": { "IP": "broker.example", )"
         uR"("Port": 8883, "Username": "Оператор", "Password": "pa\"ss\\w\tx\u0001", )"
         uR"("ClientID": "id \"1\"" } })"},
        // The TLS files follow the client identifier, each only when set.
        {"TLS files",
         "10.0.0.1",
         10000,
         {"127.0.0.1", 8883, "", "", "c", "/etc/ca.pem", "", ""},
         uR"({ "Vexa": { "IP": "10.0.0.1", "Port": 10000 }, "MQTT": { "IP": "127.0.0.1", )"
         uR"("Port": 8883, "Username": "", "Password": "", "ClientID": "c", )"
         uR"("CAFile": "/etc/ca.pem" } })"},
        {"TLS client certificate",
         "10.0.0.1",
         10000,
         {"127.0.0.1", 8883, "", "", "c", "ca", "my \"cert\"", "key"},
         uR"({ "Vexa": { "IP": "10.0.0.1", "Port": 10000 }, "MQTT": { "IP": "127.0.0.1", )"
         uR"("Port": 8883, "Username": "", "Password": "", "ClientID": "c", "CAFile": "ca", )"
         uR"("CertFile": "my \"cert\"", "KeyFile": "key" } })"},
    };
    // The case name in the trace tells which broker setup failed.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(MqttConfigText(c.ServerIP, c.GatewayPort, c.Broker), c.Expected);
    }
}

// The settings file asks for MQTT, but GetSettings is told that no publisher is loaded, and the
// result must have MQTT off.
TEST_F(PluginBridges, MissingPublisherLeavesMqttOffAndPublishesNothing) {
    ASSERT_TRUE(WriteFileAtomic(Home.Path() / SettingsFileName,
                                "[main]\nPortIn=10000\nMQTT_Enabled=1\nFNT4Server_Enabled=0\n"));
    EXPECT_FALSE(Bridges.LoadPubrelay());
    EXPECT_FALSE(Bridges.PubrelayLoaded());

    TSettingsEnvironment environment;
    environment.MqttPluginLoaded = Bridges.PubrelayLoaded();
    const TSettings settings = GetSettings(TSettings{}, environment);
    EXPECT_FALSE(settings.MQTT_Enabled);

    // Even told to publish, the bridges have nothing to publish with.
    Bridges.ApplySettings(Enabled(true, false));
    const std::uint8_t data[] = {1, 2, 3};
    Bridges.GatewayData(0x12345678, data);
    Bridges.PublishPing();
    EXPECT_FALSE(Bridges.ConnectMqtt(Enabled(true, false), "10.0.0.1"));
    EXPECT_FALSE(Bridges.ConnectMqttWith({}, "10.0.0.1", 10000));
    EXPECT_EQ(Home.Calls(), Lines{});
}

// The partial build lacks an entry, so the load fails after the library was opened. Disconnect is
// still called once before the library is released.
TEST_F(PluginBridges, PublisherLackingAnEntryIsNotUsedAtAll) {
    InstallPublisher(VEXA_PARTIAL_PLUGIN);
    EXPECT_FALSE(Bridges.LoadPubrelay());
    EXPECT_FALSE(Bridges.PubrelayLoaded());
    // Told to go before it is unloaded; never connected.
    EXPECT_EQ(Home.Calls(), Lines{"Disconnect"});

    // After the failed load, publishing, pinging and connecting all find no publisher.
    Home.ClearCalls();
    Bridges.ApplySettings(Enabled(true, false));
    const std::uint8_t data[] = {1};
    Bridges.GatewayData(0x12345678, data);
    Bridges.PublishPing();
    EXPECT_FALSE(Bridges.ConnectMqtt(Enabled(true, false), "10.0.0.1"));
    EXPECT_EQ(Home.Calls(), Lines{});
}

// The second load reports success without loading again. Loading alone calls nothing in the
// plug-in, so no lines are recorded.
TEST_F(PluginBridges, LoadingThePublisherTwiceKeepsTheFirst) {
    InstallPublisher();
    EXPECT_TRUE(Bridges.LoadPubrelay());
    EXPECT_TRUE(Bridges.LoadPubrelay());
    EXPECT_TRUE(Bridges.PubrelayLoaded());
    EXPECT_EQ(Home.Calls(), Lines{});
}

// With no State entry, MqttState returns an empty optional rather than a number.
TEST_F(PluginBridges, ThePublishersStateIsOptionalAndShownAsALabel) {
    InstallPublisher();
    ASSERT_TRUE(Bridges.LoadPubrelay());
    EXPECT_FALSE(Bridges.MqttState()) << "the recording publisher has no State entry";
    Bridges.Unload();

    // A separate folder and a fresh TPluginBridges load the real publisher, so nothing from the
    // recording one carries over.
    test::TTestHome other;
    other.Install(VEXA_PUBRELAY_PLUGIN, PubrelayFile);
    TPluginBridges bridges;
    ASSERT_TRUE(bridges.LoadPubrelay());
    EXPECT_EQ(bridges.MqttState(), 0) << "the real publisher, not yet connected";
    // Nothing listens on a port just released: not connected, and the publisher says it
    // keeps trying.
    TMqttParameters nowhere{"127.0.0.1", test_support::FreeLoopbackPort(), "", "", "c", "", "", ""};
    // The refused connection returns the retrying label, and the state reads 2 from then on.
    EXPECT_EQ(bridges.ConnectMqttWith(nowhere, "10.0.0.1", 10000), std::string(MqttRetryingLabel));
    EXPECT_EQ(bridges.MqttState(), 2);
    bridges.Unload();
    // Once the library is unloaded, the state is empty again, as if there had never been a State
    // entry.
    EXPECT_FALSE(bridges.MqttState());

    // Only states 1 and 2 have labels; 0, negative and other values give none.
    EXPECT_EQ(MqttStateLabel(1), std::string(MqttConnectedLabel));
    EXPECT_EQ(MqttStateLabel(2), std::string(MqttRetryingLabel));
    EXPECT_FALSE(MqttStateLabel(0));
    EXPECT_FALSE(MqttStateLabel(-1));
}

TEST_F(PluginBridges, ThePublishersFiguresAreOptionalAndReachTheEndpoint) {
    InstallPublisher();
    ASSERT_TRUE(Bridges.LoadPubrelay());
    EXPECT_FALSE(Bridges.PublisherStats()) << "the recording publisher has no stats entry";
    const TPublisherStatsSource recording = [&] { return Bridges.PublisherStats(); };
    // Without figures from the publisher, the metrics text carries no vexa_mqtt lines at all.
    EXPECT_EQ(MetricsText(TakeMetricsSnapshot(recording)).find("vexa_mqtt"), std::string::npos);
    Bridges.ApplySettings(Enabled(true, false));
    const std::uint8_t one[] = {1};
    Bridges.GatewayData(0x12345678, one);
    // Lacking the stats entry does not stop publishing: the one-byte block is published as usual.
    EXPECT_EQ(Home.Calls(), Lines{"Publish 0000000012345678 1 01"}) << "used as before";
    Bridges.Unload();

    test::TTestHome other;
    other.Install(VEXA_PUBRELAY_PLUGIN, PubrelayFile);
    TPluginBridges bridges;
    ASSERT_TRUE(bridges.LoadPubrelay());
    auto stats = bridges.PublisherStats();
    ASSERT_TRUE(stats);
    // Size is checked first because it tells the size of the figures structure the plug-in filled
    // in.
    EXPECT_EQ(stats->Size, sizeof(TVexaPluginStats));
    EXPECT_EQ(stats->Connected, 0);
    EXPECT_EQ(stats->QueueMessages, 0u);

    // No broker: what the relay hands over waits in the queue, and the endpoint says so.
    bridges.ApplySettings(Enabled(true, false));
    TMqttParameters nowhere{"127.0.0.1", test_support::FreeLoopbackPort(), "", "", "c", "", "", ""};
    EXPECT_EQ(bridges.ConnectMqttWith(nowhere, "10.0.0.1", 10000), std::string(MqttRetryingLabel));
    // Three blocks of 5 bytes each, with no broker to take them, leave 3 messages and 3 × 5 = 15
    // bytes queued, and nothing dropped or published.
    const std::uint8_t block[] = {1, 2, 3, 4, 5};
    for (int i = 0; i < 3; ++i) {
        bridges.GatewayData(0x12345678, block);
    }
    stats = bridges.PublisherStats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->Connected, 0);
    EXPECT_EQ(stats->QueueMessages, 3u);
    EXPECT_EQ(stats->QueueBytes, 15u);
    EXPECT_EQ(stats->DroppedTotal, 0u);
    EXPECT_EQ(stats->PublishedTotal, 0u);
    const std::string text =
        MetricsText(TakeMetricsSnapshot([&] { return bridges.PublisherStats(); }));
    // The leading and trailing newlines make each check match a whole line, so for example
    // queue_messages 3 cannot match 30.
    EXPECT_NE(text.find("\nvexa_mqtt_connected 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nvexa_mqtt_queue_messages 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nvexa_mqtt_queue_bytes 15\n"), std::string::npos) << text;

    // Scrapes racing the unload find the figures or nothing, never a library that is gone.
    std::atomic<bool> done{false};
    std::atomic<int> scrapes{0};
    std::thread scraper([&] {
        while (!done) {
            (void)bridges.PublisherStats();
            ++scrapes;
        }
    });
    // Waiting for ten scrapes makes sure the scraper is running when Unload starts.
    while (scrapes.load() < 10) {
        std::this_thread::yield();
    }
    bridges.Unload();
    done = true;
    scraper.join();
    // After the unload, the figures are gone just like the state.
    EXPECT_FALSE(bridges.PublisherStats());
}

// Each ApplySettings loads or frees the exchange plug-in to match FNT4Server_Enabled. The expected
// calls are one send, then ServerFree when it is switched off, then one send after it is reloaded.
// The second enable adds nothing, and the block sent while the plug-in is off records nothing.
TEST_F(PluginBridges, ExchangePluginFollowsTheSettingAtEveryRead) {
    InstallExchange();
    const std::uint8_t data[] = {0x41};
    // The expected line holds the number as eight digits, the block length and the data in hex.
    const std::string sent = "SendToFennet 2 12345678 1 41";

    Bridges.ApplySettings(Enabled(false, true));
    EXPECT_TRUE(Bridges.FNT4ServerLoaded());
    Bridges.ApplySettings(Enabled(false, true)); // already loaded: nothing happens
    Bridges.GatewayData(0x12345678, data);

    Bridges.ApplySettings(Enabled(false, false));
    EXPECT_FALSE(Bridges.FNT4ServerLoaded());
    Bridges.GatewayData(0x12345678, data);

    Bridges.ApplySettings(Enabled(false, true));
    EXPECT_TRUE(Bridges.FNT4ServerLoaded());
    Bridges.GatewayData(0x12345678, data);

    EXPECT_EQ(Home.Calls(), (Lines{sent, "ServerFree", sent}));
}

// With no file installed, enabling the exchange loads nothing.
TEST_F(PluginBridges, ExchangePluginNeedsBothEntriesAndItsFile) {
    Bridges.ApplySettings(Enabled(false, true));
    EXPECT_FALSE(Bridges.FNT4ServerLoaded());

    // A library lacking ServerFree is not kept, and no ServerFree is called when it is dropped.
    InstallExchange(VEXA_PARTIAL_PLUGIN); // has SendToFennet, lacks ServerFree
    Bridges.ApplySettings(Enabled(false, true));
    EXPECT_FALSE(Bridges.FNT4ServerLoaded());
    const std::uint8_t data[] = {1};
    Bridges.GatewayData(0x12345678, data);
    EXPECT_EQ(Home.Calls(), Lines{});
}

// Both plug-ins are loaded and both switches are on, so each block can reach both.
TEST_F(PluginBridges, EachBlockGoesToTheExchangePluginThenToThePublisher) {
    InstallPublisher();
    InstallExchange();
    ASSERT_TRUE(Bridges.LoadPubrelay());
    Bridges.ApplySettings(Enabled(true, true));

    const std::uint8_t first[] = {0x01, 0xFE, 0x00};
    const std::uint8_t second[] = {0x7F};
    Bridges.GatewayData(0x12345678, first);
    Bridges.GatewayData(0x12345678, second);
    // No decimal reading: the exchange plug-in could not be given the right number.
    Bridges.GatewayData(0x1234ABCD, second);
    // Nothing to pass on.
    Bridges.GatewayData(0x12345678, {});

    // For each block, the exchange plug-in is called before the publisher. The publisher gets the
    // number as 16 hex digits, zero-padded. 0x1234ABCD reaches only the publisher, and the empty
    // block reaches neither.
    EXPECT_EQ(Home.Calls(), (Lines{
                                "SendToFennet 2 12345678 3 01FE00",
                                "Publish 0000000012345678 3 01FE00",
                                "SendToFennet 2 12345678 1 7F",
                                "Publish 0000000012345678 1 7F",
                                "Publish 000000001234ABCD 1 7F",
                            }));
}

// The same one-byte block is sent with MQTT off and then with it on.
TEST_F(PluginBridges, PublishingAndPingingFollowMqttEnabled) {
    InstallPublisher();
    InstallExchange();
    ASSERT_TRUE(Bridges.LoadPubrelay());
    const std::uint8_t data[] = {0x10};

    Bridges.ApplySettings(Enabled(false, true));
    Bridges.GatewayData(0x20000001, data);
    Bridges.PublishPing();
    // Switching MQTT off stops publishing but keeps the publisher loaded.
    EXPECT_TRUE(Bridges.PubrelayLoaded());

    Bridges.ApplySettings(Enabled(true, true));
    Bridges.GatewayData(0x20000001, data);
    Bridges.PublishPing();

    // With MQTT off, only the exchange plug-in receives the block and no ping is published. With
    // MQTT on, the block reaches both plug-ins and the ping is published as "On-Line".
    EXPECT_EQ(Home.Calls(), (Lines{
                                "SendToFennet 2 20000001 1 10",
                                "SendToFennet 2 20000001 1 10",
                                "Publish 0000000020000001 1 10",
                                "PublishPing On-Line",
                            }));
}

// The settings' gateway port, 10100, and the credentials go into the configuration text. The
// broker address and client identifier keep their defaults.
TEST_F(PluginBridges, ConnectSendsTheConfigurationAndReportsTheLabel) {
    InstallPublisher();
    ASSERT_TRUE(Bridges.LoadPubrelay());
    TSettings settings = Enabled(true, false);
    settings.PortModem = 10100;
    settings.MQTT_UserName = "user";
    settings.MQTT_Password = "secret";

    EXPECT_EQ(Bridges.ConnectMqtt(settings, "10.1.2.3"), std::string(MqttConnectedLabel));
    const std::string config = R"({ "Vexa": { "IP": "10.1.2.3", "Port": 10100 }, "MQTT": { )"
                               R"("IP": "127.0.0.1", "Port": 1883, "Username": "user", )"
                               R"("Password": "secret", "ClientID": "VexaServer" } })";
    // A successful connect is followed by a PublishConnect call.
    EXPECT_EQ(Home.Calls(), (Lines{"Connect " + config, "PublishConnect Connect"}));

    // A refused connect changes only the label.
    Home.ClearCalls();
    // The recording publisher refuses this broker address, so Connect is recorded with no
    // PublishConnect after it.
    settings.MQTT_IP = "unreachable";
    EXPECT_EQ(Bridges.ConnectMqtt(settings, "10.1.2.3"), std::string(MqttNotConnectedLabel));
    ASSERT_EQ(Home.Calls().size(), 1u);
    EXPECT_TRUE(Home.Calls()[0].starts_with("Connect "));

    // Start-up connects only with MQTT on; the dialog's button whatever the setting.
    Home.ClearCalls();
    // ConnectMqtt returns nothing and calls nothing while MQTT is off. ConnectMqttWith ignores the
    // setting and builds the text from the parameters it is given.
    settings.MQTT_Enabled = false;
    EXPECT_FALSE(Bridges.ConnectMqtt(settings, "10.1.2.3"));
    EXPECT_EQ(Home.Calls(), Lines{});
    EXPECT_EQ(
        Bridges.ConnectMqttWith({"10.9.9.9", 1884, "u", "p", "c", "", "", ""}, "10.1.2.3", 10100),
        std::string(MqttConnectedLabel));
    EXPECT_EQ(Home.Calls(),
              (Lines{R"(Connect { "Vexa": { "IP": "10.1.2.3", "Port": 10100 }, "MQTT": { )"
                     R"("IP": "10.9.9.9", "Port": 1884, "Username": "u", "Password": "p", )"
                     R"("ClientID": "c" } })",
                     "PublishConnect Connect"}));
}

// Both plug-ins are loaded and active before the unload.
TEST_F(PluginBridges, UnloadReleasesTheExchangePluginFirstAndStopsEveryCall) {
    InstallPublisher();
    InstallExchange();
    ASSERT_TRUE(Bridges.LoadPubrelay());
    Bridges.ApplySettings(Enabled(true, true));

    Bridges.Unload();
    EXPECT_FALSE(Bridges.PubrelayLoaded());
    EXPECT_FALSE(Bridges.FNT4ServerLoaded());
    const std::uint8_t data[] = {1};
    Bridges.GatewayData(0x12345678, data);
    Bridges.PublishPing();
    Bridges.Unload(); // a second unload finds nothing to do

    // ServerFree comes before Disconnect. Nothing is recorded for the block, the ping or the
    // second unload.
    EXPECT_EQ(Home.Calls(), (Lines{"ServerFree", "Disconnect"}));
}

// Relay threads hand over blocks while the main thread loads and unloads the exchange
// plug-in: a call into an unloaded library would crash, a torn line would show up here.
TEST_F(PluginBridges, DataBlocksRacingSettingsChangesAndUnload) {
    // The publisher stays loaded throughout; only the exchange plug-in comes and goes with the
    // settings.
    InstallPublisher();
    InstallExchange();
    ASSERT_TRUE(Bridges.LoadPubrelay());
    Bridges.ApplySettings(Enabled(true, true));

    constexpr int ThreadCount = 3;
    constexpr int BlocksPerThread = 300;
    std::atomic<int> started{0};
    std::vector<std::thread> relays;
    for (int t = 0; t < ThreadCount; ++t) {
        relays.emplace_back([&, t] {
            // Counting starts lets the main thread wait until every relay is running before it
            // changes settings.
            ++started;
            // Each thread sends its own index as the byte, so its lines end in 00, 01 or 02.
            const std::uint8_t data[] = {static_cast<std::uint8_t>(t)};
            for (int i = 0; i < BlocksPerThread; ++i) {
                Bridges.GatewayData(0x12345678, data);
            }
        });
    }
    while (started.load() < ThreadCount) {
        std::this_thread::yield();
    }
    // MQTT is on when i % 3 != 0 and the exchange is on when i is even. For example, i = 0 gives
    // only the exchange, and i = 19 gives MQTT alone, so the exchange plug-in is freed by the last
    // change.
    for (int i = 0; i < 20; ++i) {
        Bridges.ApplySettings(Enabled(i % 3 != 0, i % 2 == 0));
        Bridges.PublishPing();
    }
    Bridges.Unload();
    for (auto& relay : relays) {
        relay.join();
    }

    // The relays are joined only after Unload, so any block that reached a plug-in after the
    // unload would show up behind Disconnect.
    const Lines calls = Home.Calls();
    int blocks = 0;
    for (const std::string& line : calls) {
        // The exact lengths, 28 for a send line and 29 for a publish line, reject any line torn or
        // merged by concurrent writes.
        const bool known = line == "ServerFree" || line == "Disconnect" ||
                           line == "PublishPing On-Line" ||
                           (line.starts_with("SendToFennet 2 12345678 1 0") && line.size() == 28) ||
                           (line.starts_with("Publish 0000000012345678 1 0") && line.size() == 29);
        EXPECT_TRUE(known) << line;
        blocks += line.starts_with("SendToFennet") || line.starts_with("Publish ");
    }
    // Each block gives at most one line per plug-in: 2 × 3 × 300 = 1800.
    EXPECT_LE(blocks, 2 * ThreadCount * BlocksPerThread);
    // Whatever ran last, the library was released exactly once at the end.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "Disconnect");
}

} // namespace
} // namespace vexa
