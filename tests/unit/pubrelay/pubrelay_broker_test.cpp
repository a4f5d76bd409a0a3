// Pubrelay.so as the server uses it (loaded by path, its five C entries) against a real
// mosquitto broker the test starts on 127.0.0.1: blocks arrive once and in order on their
// gateway's topic, a broker restart loses nothing that fitted in the queue, what did not
// fit is counted and reported, and credentials with JSON's special characters work.
#include "server/metrics/metrics.h"
#include "server/plugins/plugin_bridges.h"
#include "server/plugins/vexa_plugin_abi.h"
#include "tests/support/loopback.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::TMqttBroker;
using test_support::TMqttBrokerOptions;
using test_support::TMqttListener;
using test_support::WaitUntil;

constexpr auto Deadline = 30s;

// The plug-in loaded afresh for one test, with its entries; unloaded (after Disconnect,
// as the server does) when the object goes.
class TLoadedPubrelay {
  public:
    TLoadedPubrelay() : Handle(dlopen(VEXA_PUBRELAY_PLUGIN, RTLD_NOW | RTLD_LOCAL)) {
        if (!Handle) {
            return;
        }
        Connect = reinterpret_cast<TVexaMqttConnect>(dlsym(Handle, "Connect"));
        PublishConnect = reinterpret_cast<TVexaMqttPublishConnect>(dlsym(Handle, "PublishConnect"));
        PublishPing = reinterpret_cast<TVexaMqttPublishPing>(dlsym(Handle, "PublishPing"));
        Publish = reinterpret_cast<TVexaMqttPublish>(dlsym(Handle, "Publish"));
        Disconnect = reinterpret_cast<TVexaMqttDisconnect>(dlsym(Handle, "Disconnect"));
        State = reinterpret_cast<TVexaMqttState>(dlsym(Handle, "State"));
        PluginStats = reinterpret_cast<TVexaPluginStatsEntry>(dlsym(Handle, "PluginStats"));
    }
    ~TLoadedPubrelay() {
        if (Handle) {
            if (Disconnect && !Disconnected) {
                Disconnect();
            }
            dlclose(Handle);
        }
    }
    TLoadedPubrelay(const TLoadedPubrelay&) = delete;
    TLoadedPubrelay& operator=(const TLoadedPubrelay&) = delete;

    bool Complete() const {
        return Connect && PublishConnect && PublishPing && Publish && Disconnect && State;
    }
    void Publish16(const char16_t* number, const std::string& data) const {
        Publish(number, reinterpret_cast<const std::uint8_t*>(data.data()),
                static_cast<std::int32_t>(data.size()));
    }
    void Unload() {
        Disconnect();
        Disconnected = true;
    }

    void* Handle = nullptr;
    TVexaMqttConnect Connect = nullptr;
    TVexaMqttPublishConnect PublishConnect = nullptr;
    TVexaMqttPublishPing PublishPing = nullptr;
    TVexaMqttPublish Publish = nullptr;
    TVexaMqttDisconnect Disconnect = nullptr;
    TVexaMqttState State = nullptr;
    TVexaPluginStatsEntry PluginStats = nullptr; // optional
    bool Disconnected = false;
};

// What the plug-in writes to the process's stderr (the server's log) while it lives.
class TStderrCapture {
  public:
    TStderrCapture() : File(Folder / "stderr.log") {
        std::fflush(stderr);
        Saved = ::dup(2);
        const int fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~TStderrCapture() {
        std::fflush(stderr);
        ::dup2(Saved, 2);
        ::close(Saved);
        std::fputs(Text().c_str(), stderr);
    }
    TStderrCapture(const TStderrCapture&) = delete;
    TStderrCapture& operator=(const TStderrCapture&) = delete;

    std::string Text() const {
        std::ifstream in(File);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool WaitFor(const std::string& text) const {
        return WaitUntil([&] { return Text().find(text) != std::string::npos; }, Deadline);
    }

  private:
    test_support::TTempFolder Folder{"vexa-stderr"};
    std::filesystem::path File;
    int Saved = -1;
};

// The server's own configuration text, with the publisher's optional fields added.
std::u16string Config(int port, const std::string& user = {}, const std::string& password = {},
                      const std::u16string& extra = {}) {
    std::u16string text = MqttConfigText(
        "10.0.0.1", 10000, {"127.0.0.1", port, user, password, "vexa-test", "", "", ""});
    if (!extra.empty()) {
        text.insert(text.size() - 4, u", " + extra);
    }
    return text;
}

std::string Topic(const char* number) {
    return std::string("vexa/vexa-test/gateway/") + number + "/data";
}
const std::string StatusTopic = "vexa/vexa-test/status";

// A block that names its gateway and place and holds the bytes that text would not.
std::string Block(int gateway, int index) {
    std::string block = std::to_string(gateway) + ":" + std::to_string(index) + ":";
    block += '\0';
    block += '\xFF';
    return block;
}

#define SKIP_WITHOUT_BROKER()                                                                      \
    if (TMqttBroker::Program().empty()) {                                                          \
        GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps.sh installs it)";        \
    }

// The listener's persistent subscription is made, then the broker goes: it is away when the
// publisher first tries it, and once back it delivers to the listener what it gets.
void SubscribeAndStop(TMqttBroker& broker, std::optional<TMqttListener>& listener) {
    ASSERT_TRUE(broker.Start()) << broker.Log();
    listener.emplace(broker.Port());
    ASSERT_TRUE(listener->WaitSubscribed(Deadline));
    broker.Stop();
}

TEST(PubrelayBroker, EveryBlockOfThreeGatewaysArrivesOnceInOrderOnItsTopic) {
    SKIP_WITHOUT_BROKER();
    TMqttBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    TMqttListener listener(broker.Port());
    ASSERT_TRUE(listener.WaitSubscribed(Deadline)) << broker.Log();
    TLoadedPubrelay plugin;
    ASSERT_TRUE(plugin.Complete()) << dlerror();

    // A ping before the first Connect has nothing to report and is not kept.
    plugin.PublishPing(u"On-Line");
    ASSERT_EQ(plugin.Connect(Config(broker.Port()).c_str()), 1) << broker.Log();
    EXPECT_EQ(plugin.State(), 1);
    plugin.PublishConnect(u"Connect");
    // One relay thread per gateway, all at once, as the server's threads call.
    constexpr int Blocks = 300;
    const char16_t* numbers[] = {u"0000000012345678", u"00000000ABCDEF01", u"0000000000000001"};
    std::vector<std::thread> threads;
    for (int g = 0; g < 3; ++g) {
        threads.emplace_back([&, g] {
            for (int i = 0; i < Blocks; ++i) {
                plugin.Publish16(numbers[g], Block(g, i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    plugin.PublishPing(u"On-Line");

    ASSERT_TRUE(listener.WaitForCount(3 * Blocks + 2, Deadline))
        << listener.Messages().size() << "\n"
        << broker.Log();
    const char* topics[] = {"12345678", "ABCDEF01", "00000001"};
    for (int g = 0; g < 3; ++g) {
        std::vector<std::string> expected;
        for (int i = 0; i < Blocks; ++i) {
            expected.push_back(Block(g, i));
        }
        EXPECT_EQ(listener.PayloadsOf(Topic(topics[g])), expected) << topics[g];
    }
    EXPECT_EQ(listener.PayloadsOf(StatusTopic), (std::vector<std::string>{"Connect", "On-Line"}));
    EXPECT_EQ(listener.Messages().size(), 3u * Blocks + 2);
}

TEST(PubrelayBroker, ABrokerRestartMidStreamLosesNothingThatFitted) {
    SKIP_WITHOUT_BROKER();
    TMqttBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    TMqttListener listener(broker.Port());
    ASSERT_TRUE(listener.WaitSubscribed(Deadline));
    TLoadedPubrelay plugin;
    ASSERT_TRUE(plugin.Complete());
    ASSERT_EQ(plugin.Connect(Config(broker.Port(), {}, {}, u"\"RetryMaxSeconds\": 1").c_str()), 1);

    constexpr int Blocks = 900;
    const auto publish = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            plugin.Publish16(u"0000000012345678", Block(0, i));
        }
    };
    publish(0, 300);
    // The broker goes while blocks are still on their way, and stays away for a while.
    broker.Stop();
    publish(300, 600);
    EXPECT_TRUE(WaitUntil([&] { return plugin.State() == 2; }, Deadline));
    ASSERT_TRUE(broker.Start()) << broker.Log();
    publish(600, Blocks);

    // At least once: a block the broker took just before it went may come twice, but every
    // block comes, and they first come in order.
    std::vector<std::string> firstArrivals;
    WaitUntil(
        [&] {
            firstArrivals.clear();
            std::set<std::string> seen;
            for (const std::string& payload : listener.PayloadsOf(Topic("12345678"))) {
                if (seen.insert(payload).second) {
                    firstArrivals.push_back(payload);
                }
            }
            return firstArrivals.size() >= Blocks;
        },
        Deadline, 50ms);
    std::vector<std::string> expected;
    for (int i = 0; i < Blocks; ++i) {
        expected.push_back(Block(0, i));
    }
    EXPECT_EQ(firstArrivals, expected) << broker.Log();
    EXPECT_TRUE(WaitUntil([&] { return plugin.State() == 1; }, Deadline));
}

// The plug-in's figures as the server's endpoint takes them.
std::optional<TVexaPluginStats> StatsOf(const TLoadedPubrelay& plugin) {
    TVexaPluginStats stats{};
    stats.Size = sizeof stats;
    if (!plugin.PluginStats || plugin.PluginStats(&stats) == 0) {
        return std::nullopt;
    }
    return stats;
}

// What does not fit is counted, reported and never silent; the figures entry and the
// endpoint's lines say the same, as the queue fills and as the broker comes back.
TEST(PubrelayBroker, WhatDoesNotFitIsCountedReportedAndNeverSilent) {
    SKIP_WITHOUT_BROKER();
    TMqttBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    TMqttListener listener(broker.Port());
    ASSERT_TRUE(listener.WaitSubscribed(Deadline));
    TStderrCapture log;
    TLoadedPubrelay plugin;
    ASSERT_TRUE(plugin.Complete() && plugin.PluginStats);
    ASSERT_EQ(
        plugin.Connect(
            Config(broker.Port(), {}, {}, u"\"QueueLimit\": 10, \"RetryMaxSeconds\": 1").c_str()),
        1);
    const auto connected = StatsOf(plugin);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->Size, sizeof(TVexaPluginStats));
    EXPECT_EQ(connected->Connected, 1);
    plugin.PublishConnect(u"Connect");
    ASSERT_TRUE(listener.WaitForCount(1, Deadline));

    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return plugin.State() == 2; }, Deadline));
    constexpr int Published = 50;
    for (int i = 0; i < Published; ++i) {
        plugin.Publish16(u"0000000012345678", Block(0, i));
    }
    const auto away = StatsOf(plugin);
    ASSERT_TRUE(away);
    EXPECT_EQ(away->Connected, 0);
    EXPECT_EQ(away->DroppedTotal, 40u);
    // The ten that fitted, and perhaps the drop report already (status messages have room
    // of their own).
    EXPECT_GE(away->QueueMessages, 10u);
    EXPECT_LE(away->QueueMessages, 11u);
    EXPECT_GE(away->QueueBytes, 10 * Block(0, 0).size());
    const std::uint64_t publishedBefore = away->PublishedTotal;

    // The endpoint's lines say the same.
    TMetricsSnapshot snapshot;
    snapshot.Publisher = away;
    const std::string text = MetricsText(snapshot);
    EXPECT_EQ(test_support::MetricValue(text, "vexa_mqtt_dropped_total"), 40u) << text;
    EXPECT_EQ(test_support::MetricValue(text, "vexa_mqtt_connected"), 0u) << text;
    EXPECT_EQ(test_support::MetricValue(text, "vexa_mqtt_queue_messages"), away->QueueMessages)
        << text;

    // A caller that knows only the first two fields gets those, and nothing written beyond.
    TVexaPluginStats older{};
    std::memset(&older, 0xAB, sizeof older);
    older.Size = offsetof(TVexaPluginStats, QueueBytes);
    ASSERT_NE(plugin.PluginStats(&older), 0);
    EXPECT_EQ(older.Size, offsetof(TVexaPluginStats, QueueBytes));
    EXPECT_EQ(older.Connected, 0);
    EXPECT_GE(older.QueueMessages, 10u);
    std::uint64_t untouched = 0;
    std::memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(older.QueueBytes, untouched);
    EXPECT_EQ(older.PublishedTotal, untouched);
    // Too short for even the first field: nothing to tell.
    TVexaPluginStats tiny{};
    tiny.Size = sizeof tiny.Size;
    EXPECT_EQ(plugin.PluginStats(&tiny), 0);

    EXPECT_TRUE(log.WaitFor("40 messages dropped so far")) << log.Text();
    ASSERT_TRUE(broker.Start()) << broker.Log();

    // The report reaches the status topic, and what it counts is exactly what is missing.
    std::vector<std::string> reports;
    WaitUntil(
        [&] {
            reports.clear();
            for (const std::string& status : listener.PayloadsOf(StatusTopic)) {
                if (status.starts_with("Dropped ")) {
                    reports.push_back(status);
                }
            }
            return !reports.empty() && reports.back() == "Dropped 40";
        },
        Deadline, 50ms);
    ASSERT_FALSE(reports.empty()) << log.Text();
    EXPECT_EQ(reports.back(), "Dropped 40");
    ASSERT_TRUE(
        WaitUntil([&] { return listener.PayloadsOf(Topic("12345678")).size() >= 10; }, Deadline));
    const auto arrived = listener.PayloadsOf(Topic("12345678"));
    std::vector<std::string> kept;
    for (int i = 0; i < 10; ++i) {
        kept.push_back(Block(0, i));
    }
    EXPECT_EQ(arrived, kept);
    EXPECT_EQ(std::stoi(reports.back().substr(8)), Published - static_cast<int>(arrived.size()));
    // The queue emptied into the broker and counts as published.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto now = StatsOf(plugin);
            return now && now->Connected == 1 && now->QueueMessages == 0;
        },
        Deadline))
        << log.Text();
    const auto back = StatsOf(plugin);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->QueueBytes, 0u);
    EXPECT_GE(back->PublishedTotal, publishedBefore + 10);
    EXPECT_EQ(back->DroppedTotal, 40u);

    // Unloaded with the broker away: what is still queued is reported, not lost silently.
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return plugin.State() == 2; }, Deadline));
    for (int i = 0; i < 3; ++i) {
        plugin.Publish16(u"0000000012345678", Block(1, i));
    }
    plugin.Unload();
    EXPECT_NE(log.Text().find("3 messages not delivered at shutdown"), std::string::npos)
        << log.Text();
}

TEST(PubrelayBroker, CredentialsWithAQuoteAndABackslashWorkEndToEnd) {
    SKIP_WITHOUT_BROKER();
    const std::string password = "pa\"ss\\wörd";
    TMqttBroker broker({"vexa \"op\"", password, false});
    ASSERT_TRUE(broker.Start()) << broker.Log();
    TMqttListener listener(broker.Port(), "vexa \"op\"", password);
    ASSERT_TRUE(listener.WaitSubscribed(Deadline)) << broker.Log();

    {
        // A wrong password is refused by the broker: not connected, still trying.
        TLoadedPubrelay plugin;
        ASSERT_TRUE(plugin.Complete());
        EXPECT_EQ(plugin.Connect(Config(broker.Port(), "vexa \"op\"", "pa\"ss\\word").c_str()), 0);
        EXPECT_EQ(plugin.State(), 2);
    }
    TLoadedPubrelay plugin;
    ASSERT_TRUE(plugin.Complete());
    ASSERT_EQ(plugin.Connect(Config(broker.Port(), "vexa \"op\"", password).c_str()), 1)
        << broker.Log();
    plugin.Publish16(u"0000000012345678", "secret data");
    ASSERT_TRUE(listener.WaitForCount(1, Deadline));
    EXPECT_EQ(listener.PayloadsOf(Topic("12345678")), std::vector<std::string>{"secret data"});
}

// The TLS files of the configuration: the broker's certificate is checked against the
// authority, and the broker wants this client's certificate.
TEST(PubrelayBroker, ConnectsWithTheTlsFilesOfTheConfiguration) {
    SKIP_WITHOUT_BROKER();
    TMqttBroker broker({{}, {}, false, true});
    ASSERT_GT(broker.TlsPort(), 0) << "the test authority could not be made (openssl)";
    ASSERT_TRUE(broker.Start()) << broker.Log();
    TMqttListener listener(broker.Port());
    ASSERT_TRUE(listener.WaitSubscribed(Deadline)) << broker.Log();
    const auto tlsConfig = [&](const std::string& ca, const std::string& cert,
                               const std::string& key) {
        return MqttConfigText("10.0.0.1", 10000,
                              {"127.0.0.1", broker.TlsPort(), "", "", "vexa-test", ca, cert, key});
    };

    {
        // Without its own certificate this client is turned away during the handshake.
        TLoadedPubrelay plugin;
        ASSERT_TRUE(plugin.Complete());
        EXPECT_EQ(plugin.Connect(tlsConfig(broker.CAFile(), "", "").c_str()), 0);
        EXPECT_EQ(plugin.State(), 2);
    }
    TLoadedPubrelay plugin;
    ASSERT_TRUE(plugin.Complete());
    ASSERT_EQ(
        plugin.Connect(
            tlsConfig(broker.CAFile(), broker.ClientCertFile(), broker.ClientKeyFile()).c_str()),
        1)
        << broker.Log();
    plugin.Publish16(u"0000000012345678", "over TLS");
    ASSERT_TRUE(listener.WaitForCount(1, Deadline));
    EXPECT_EQ(listener.PayloadsOf(Topic("12345678")), std::vector<std::string>{"over TLS"});
}

TEST(PubrelayBroker, AConnectToAnotherBrokerTakesTheQueuedBlocksAlong) {
    SKIP_WITHOUT_BROKER();
    TMqttBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    TMqttListener listener(broker.Port());
    ASSERT_TRUE(listener.WaitSubscribed(Deadline));
    TLoadedPubrelay plugin;
    ASSERT_TRUE(plugin.Complete());

    // Nothing listens on the first port: not connected, and the blocks wait.
    TMqttBroker absent;
    EXPECT_EQ(plugin.Connect(Config(absent.Port()).c_str()), 0);
    EXPECT_EQ(plugin.State(), 2);
    for (int i = 0; i < 5; ++i) {
        plugin.Publish16(u"0000000012345678", Block(0, i));
    }
    // The settings dialog's button with the right broker.
    ASSERT_EQ(plugin.Connect(Config(broker.Port()).c_str()), 1);
    ASSERT_TRUE(listener.WaitForCount(5, Deadline));
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        expected.push_back(Block(0, i));
    }
    EXPECT_EQ(listener.PayloadsOf(Topic("12345678")), expected);
}

// The usual order at boot: the server and its publisher come up before the broker. The
// first connection is tried again as a lost one is, and what waited for it arrives.
TEST(PubrelayBroker, TheFirstConnectionIsMadeOnceTheBrokerComesUp) {
    SKIP_WITHOUT_BROKER();
    TMqttBroker broker;
    std::optional<TMqttListener> listener;
    ASSERT_NO_FATAL_FAILURE(SubscribeAndStop(broker, listener));

    TStderrCapture log;
    TLoadedPubrelay plugin;
    ASSERT_TRUE(plugin.Complete());
    EXPECT_EQ(plugin.Connect(Config(broker.Port(), {}, {}, u"\"RetryMaxSeconds\": 1").c_str()), 0);
    EXPECT_EQ(plugin.State(), 2);
    plugin.PublishConnect(u"Connect");
    for (int i = 0; i < 5; ++i) {
        plugin.Publish16(u"0000000012345678", Block(0, i));
    }
    // Long enough for several attempts to fail before the broker is there.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(plugin.State(), 2);

    ASSERT_TRUE(broker.Start()) << broker.Log();
    EXPECT_TRUE(WaitUntil([&] { return plugin.State() == 1; }, Deadline)) << log.Text();
    ASSERT_TRUE(listener->WaitForCount(6, Deadline)) << log.Text() << broker.Log();
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        expected.push_back(Block(0, i));
    }
    EXPECT_EQ(listener->PayloadsOf(Topic("12345678")), expected);
    EXPECT_EQ(listener->PayloadsOf(StatusTopic), std::vector<std::string>{"Connect"});
}

// A broker that is back while the publisher pauses between attempts still gets what waited,
// when the plug-in is unloaded before the next attempt was due.
TEST(PubrelayBroker, AtUnloadWhatWaitedGoesToABrokerThatIsBack) {
    SKIP_WITHOUT_BROKER();
    TMqttBroker broker;
    std::optional<TMqttListener> listener;
    ASSERT_NO_FATAL_FAILURE(SubscribeAndStop(broker, listener));

    TStderrCapture log;
    TLoadedPubrelay plugin;
    ASSERT_TRUE(plugin.Complete());
    EXPECT_EQ(plugin.Connect(Config(broker.Port(), {}, {}, u"\"RetryMaxSeconds\": 60").c_str()), 0);
    for (int i = 0; i < 3; ++i) {
        plugin.Publish16(u"0000000012345678", Block(0, i));
    }
    // Three attempts failed: the next one is at least 4 seconds away.
    ASSERT_TRUE(log.WaitFor("a new one in 4s")) << log.Text();
    ASSERT_TRUE(broker.Start()) << broker.Log();
    plugin.Unload();

    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        expected.push_back(Block(0, i));
    }
    ASSERT_TRUE(listener->WaitForCount(3, Deadline)) << log.Text() << broker.Log();
    EXPECT_EQ(listener->PayloadsOf(Topic("12345678")), expected);
    EXPECT_EQ(log.Text().find("not delivered at shutdown"), std::string::npos) << log.Text();
}

// A peer on the broker's port that answers with a packet no broker sends makes the MQTT
// library's own network thread give up; the publisher starts a new client by itself, and
// the block it kept meanwhile arrives once the real broker is back.
TEST(PubrelayBroker, AfterAnErrorTheLibraryGivesUpOnItStartsAgainByItself) {
    SKIP_WITHOUT_BROKER();
    TMqttBroker broker;
    std::optional<TMqttListener> listener;
    ASSERT_NO_FATAL_FAILURE(SubscribeAndStop(broker, listener));

    auto nonsense = test_support::ListenLoopback(static_cast<std::uint16_t>(broker.Port()), true);
    ASSERT_TRUE(nonsense.Fd.Valid());
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (!stop) {
            auto connection = test_support::AcceptWithDeadline(nonsense.Fd.Get(), 100ms);
            if (connection.Valid()) {
                const char reply[] = {0, 0}; // packet type 0 does not exist
                (void)::send(connection.Get(), reply, sizeof reply, MSG_NOSIGNAL);
                test_support::WaitReadable(connection.Get(), 500ms);
            }
        }
    });
    TStderrCapture log;
    TLoadedPubrelay plugin;
    ASSERT_TRUE(plugin.Complete());
    EXPECT_EQ(plugin.Connect(Config(broker.Port(), {}, {}, u"\"RetryMaxSeconds\": 1").c_str()), 0);
    plugin.Publish16(u"0000000012345678", "kept through the nonsense");
    EXPECT_TRUE(log.WaitFor("a new one in")) << log.Text();
    stop = true;
    peer.join();
    nonsense.Fd.Reset();

    ASSERT_TRUE(broker.Start()) << broker.Log();
    EXPECT_TRUE(WaitUntil([&] { return plugin.State() == 1; }, Deadline)) << log.Text();
    ASSERT_TRUE(
        WaitUntil([&] { return !listener->PayloadsOf(Topic("12345678")).empty(); }, Deadline))
        << log.Text() << broker.Log();
    EXPECT_EQ(listener->PayloadsOf(Topic("12345678")).front(), "kept through the nonsense");
}

TEST(PubrelayBroker, ARefusedConfigurationTextConnectsNothing) {
    TStderrCapture log;
    TLoadedPubrelay plugin;
    ASSERT_TRUE(plugin.Complete());
    // What the server sent before it escaped its values.
    EXPECT_EQ(
        plugin.Connect(u"{ \"MQTT\": { \"IP\": \"h\", \"Port\": 1, \"Password\": \"a\"b\" } }"), 0);
    EXPECT_EQ(plugin.State(), 0);
    EXPECT_NE(log.Text().find("configuration text is refused"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("a\"b"), std::string::npos) << "the password must not be logged";
}

} // namespace
} // namespace vexa
