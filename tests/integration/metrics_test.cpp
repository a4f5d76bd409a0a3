// The metrics endpoint of the real server, on loopback when the settings name a port; its figures
// follow the traffic; health says whether the services run; any other request is refused, and one
// that never ends its line is closed.
#include "tests/support/fake_client.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/loopback.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/packet_builders.h"
#include "tests/support/peer_connection.h"
#include "tests/support/proc_sockets.h"
#include "tests/support/server_process.h"
#include "tests/support/wait_until.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr std::uint32_t GatewayNumber = 0x12345678;

TEST(Metrics, FiguresFollowTheTrafficAndOnlyKnownRequestsAreAnswered) {
    const int port = FreeLoopbackPort();
    TServerOptions options;
    options.ExtraSettings = "MetricsPort=" + std::to_string(port) + "\n";
    TServerProcess server(options);
    ASSERT_TRUE(server.Start() && server.WaitForRouting(60s)) << server.Log();
    ASSERT_TRUE(server.WaitForListening(port, 20s)) << server.Log();

    const std::string before = HttpGet(port, "GET /metrics HTTP/1.0\r\n\r\n");
    ASSERT_EQ(before.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << before;
    EXPECT_EQ(MetricValue(before, "vexa_services_running"), 1u) << before;
    EXPECT_EQ(MetricValue(before, "vexa_gateways_online"), 0u) << before;
    const std::uint64_t bytesBefore = MetricValue(before, "vexa_bytes_in_total").value_or(~0ull);
    // No publisher installed: no lines of its own. The watched threads' pass times are there.
    EXPECT_EQ(before.find("vexa_mqtt"), std::string::npos) << before;
    EXPECT_NE(before.find("\nvexa_thread_pass_seconds_count{thread=\""), std::string::npos)
        << before;
    EXPECT_NE(before.find("\nvexa_thread_pass_running_seconds{thread=\""), std::string::npos)
        << before;

    TFakeGateway gateway(server.GatewayPort(), DollarIdentOf(11, GatewayNumber));
    ASSERT_TRUE(gateway.Valid());
    TFakeClient client = BindWhenRegistered(server.ClientPort(), GatewayNumber);
    ASSERT_TRUE(client.Valid()) << server.Log();
    const TBytes data(1000, 'a');
    ASSERT_TRUE(gateway.Send(data));
    ASSERT_EQ(client.Read(data.size(), 5s), data);

    // The row comes with the next synchronisation pass.
    std::string after;
    for (int i = 0; i < 100 && MetricValue(after, "vexa_gateways") != 1u; ++i) {
        std::this_thread::sleep_for(100ms);
        after = HttpGet(port, "GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    EXPECT_EQ(MetricValue(after, "vexa_gateways"), 1u) << after;
    EXPECT_EQ(MetricValue(after, "vexa_gateways_online"), 1u) << after;
    EXPECT_EQ(MetricValue(after, "vexa_clients"), 1u) << after;
    EXPECT_GE(MetricValue(after, "vexa_bytes_in_total").value_or(0), bytesBefore + data.size())
        << after;

    EXPECT_NE(HttpGet(port, "GET /health HTTP/1.0\r\n\r\n").find("\r\n\r\nrunning\n"),
              std::string::npos);
    for (const char* other : {"POST /metrics HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n",
                              "GET /metricsx HTTP/1.0\r\n\r\n"}) {
        EXPECT_EQ(HttpGet(port, other).rfind("HTTP/1.0 404", 0), 0u) << other;
    }
    // A request that never ends its line is closed at its deadline without an answer, and
    // the endpoint answers the next one.
    TPeerConnection slow(port);
    ASSERT_TRUE(slow.Send(BytesOf("GET /metr")));
    const TCloseResult closed = slow.ReadUntilClosed(10s);
    EXPECT_TRUE(closed.Closed);
    EXPECT_TRUE(closed.Bytes.empty());
    EXPECT_EQ(HttpGet(port, "GET /health HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_EQ(server.Stop(30s), 0) << server.Log();
}

#ifdef VEXA_TEST_HOOKS
// The value of one thread's line of a labelled family, as a number of seconds or a count.
std::optional<double> ThreadValue(const std::string& text, const std::string& name,
                                  const std::string& thread) {
    const std::string key = "\n" + name + "{thread=\"" + thread + "\"} ";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::stod(text.substr(at + key.size()));
}

// The relay loop and the UDP reader carry one name in the process list; each has a series
// of its own.
TEST(Metrics, TheRelayLoopAndTheUdpReaderAreTwoSeries) {
    const int port = FreeLoopbackPort();
    TServerOptions options;
    options.ExtraSettings = "MetricsPort=" + std::to_string(port) +
                            "\nUDP_Enabled=1\nUDP_Port=" + std::to_string(FreeLoopbackPort()) +
                            "\n";
    TServerProcess server(options);
    ASSERT_TRUE(server.Start() && server.WaitForRouting(60s)) << server.Log();
    ASSERT_TRUE(server.WaitForListening(port, 20s)) << server.Log();
    std::string scrape;
    ASSERT_TRUE(WaitUntil(
        [&] {
            scrape = HttpGet(port, "GET /metrics HTTP/1.0\r\n\r\n");
            return scrape.find("{thread=\"UdpReader\"}") != std::string::npos;
        },
        20s))
        << scrape;
    EXPECT_NE(scrape.find("\nvexa_thread_passes_total{thread=\"ReciveInStream\"} "),
              std::string::npos)
        << scrape;
    EXPECT_NE(scrape.find("\nvexa_thread_passes_total{thread=\"UdpReader\"} "), std::string::npos)
        << scrape;
}

// A relay thread caught in its pass (a test fault of the server's): its running pass grows
// from scrape to scrape while its pass count stands still.
TEST(Metrics, AStuckThreadShowsItsRunningPass) {
    const int port = FreeLoopbackPort();
    TServerOptions options;
    options.ExtraSettings = "MetricsPort=" + std::to_string(port) + "\n";
    options.Environment.push_back("VEXA_TEST_STALL_THREAD=ReciveInStream:1000");
    TServerProcess server(options);
    ASSERT_TRUE(server.Start() && server.WaitForRouting(60s)) << server.Log();
    ASSERT_TRUE(server.WaitForListening(port, 20s)) << server.Log();

    const auto scrape = [&] { return HttpGet(port, "GET /metrics HTTP/1.0\r\n\r\n"); };
    const char* Thread = "ReciveInStream";
    std::string first;
    ASSERT_TRUE(WaitUntil(
        [&] {
            first = scrape();
            // A pass's own wait for work may run up to about a second: well past that, the
            // thread is caught.
            return ThreadValue(first, "vexa_thread_pass_running_seconds", Thread).value_or(0) >=
                   3.0;
        },
        30s))
        << first;
    std::this_thread::sleep_for(500ms);
    const std::string second = scrape();
    EXPECT_GE(ThreadValue(second, "vexa_thread_pass_running_seconds", Thread).value_or(0),
              ThreadValue(first, "vexa_thread_pass_running_seconds", Thread).value_or(0) + 0.5)
        << second;
    EXPECT_EQ(ThreadValue(second, "vexa_thread_passes_total", Thread),
              ThreadValue(first, "vexa_thread_passes_total", Thread))
        << second;
    EXPECT_EQ(ThreadValue(second, "vexa_thread_pass_seconds_count", Thread),
              ThreadValue(first, "vexa_thread_pass_seconds_count", Thread))
        << second;
    EXPECT_EQ(server.Stop(30s), 0) << server.Log();
}
#endif

// The real publisher installed and a broker that goes away while a gateway sends: the
// endpoint shows the queue and the lost connection, then the queue emptied into the broker.
TEST(Metrics, ThePublishersQueueAndConnectionFollowTheBroker) {
#ifndef VEXA_PUBRELAY_PLUGIN
    GTEST_FAIL() << "VEXA_PUBRELAY_PLUGIN is not defined: tests/integration/CMakeLists.txt "
                    "passes the publisher's path to this program";
#else
    if (TMqttBroker::Program().empty()) {
        GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps.sh installs it)";
    }
    TMqttBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    const int port = FreeLoopbackPort();
    TServerOptions options;
    options.ExtraSettings =
        "MetricsPort=" + std::to_string(port) +
        "\nMQTT_Enabled=1\nMQTT_IP=127.0.0.1\nMQTT_Port=" + std::to_string(broker.Port()) +
        "\nMQTT_ClientID=vexa-metrics\n";
    TServerProcess server(options);
    const auto target = server.Home() / "Plugins" / "Pubrelay" / "Pubrelay.so";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(VEXA_PUBRELAY_PLUGIN, target);
    ASSERT_TRUE(server.Start() && server.WaitForRouting(60s)) << server.Log();
    ASSERT_TRUE(server.WaitForListening(port, 20s)) << server.Log();

    const auto scrape = [&] { return HttpGet(port, "GET /metrics HTTP/1.0\r\n\r\n"); };
    std::string text;
    ASSERT_TRUE(WaitUntil(
        [&] {
            text = scrape();
            return MetricValue(text, "vexa_mqtt_connected") == 1u;
        },
        30s))
        << text << server.Log();

    constexpr std::uint32_t Number = 0x12345678;
    TFakeGateway gateway(server.GatewayPort(), DollarIdentOf(11, Number));
    ASSERT_TRUE(gateway.Valid());
    TFakeClient client = BindWhenRegistered(server.ClientPort(), Number);
    ASSERT_TRUE(client.Valid()) << server.Log();
    const TBytes first = {0x01, 0x02, 0x03};
    ASSERT_TRUE(gateway.SendData(11, Number, first));
    EXPECT_EQ(client.Read(first.size(), 5s), first);
    ASSERT_TRUE(WaitUntil(
        [&] {
            text = scrape();
            return MetricValue(text, "vexa_mqtt_queue_messages") == 0u &&
                   MetricValue(text, "vexa_mqtt_published_total").value_or(0) >= 1;
        },
        30s))
        << text;
    const std::uint64_t publishedBefore =
        MetricValue(text, "vexa_mqtt_published_total").value_or(0);

    broker.Stop();
    ASSERT_TRUE(WaitUntil(
        [&] {
            text = scrape();
            return MetricValue(text, "vexa_mqtt_connected") == 0u;
        },
        30s))
        << text << server.Log();
    constexpr int Blocks = 5;
    const TBytes block = {0x55, 0xAA, 0x00, 0xFF};
    for (int i = 0; i < Blocks; ++i) {
        ASSERT_TRUE(gateway.SendData(11, Number, block));
        EXPECT_EQ(client.Read(block.size(), 5s), block);
    }
    // The relay hands the blocks over just after the client has them.
    EXPECT_TRUE(WaitUntil(
        [&] {
            text = scrape();
            return MetricValue(text, "vexa_mqtt_queue_messages").value_or(0) >= Blocks;
        },
        10s))
        << text;
    EXPECT_EQ(MetricValue(text, "vexa_mqtt_connected"), 0u) << text;
    EXPECT_GE(MetricValue(text, "vexa_mqtt_queue_bytes").value_or(0), Blocks * block.size())
        << text;
    EXPECT_EQ(MetricValue(text, "vexa_mqtt_dropped_total"), 0u) << text;

    ASSERT_TRUE(broker.Start()) << broker.Log();
    ASSERT_TRUE(WaitUntil(
        [&] {
            text = scrape();
            return MetricValue(text, "vexa_mqtt_connected") == 1u &&
                   MetricValue(text, "vexa_mqtt_queue_messages") == 0u;
        },
        60s))
        << text << server.Log();
    EXPECT_GE(MetricValue(text, "vexa_mqtt_published_total").value_or(0), publishedBefore + Blocks)
        << text;
    EXPECT_EQ(MetricValue(text, "vexa_mqtt_queue_bytes"), 0u) << text;
    EXPECT_EQ(server.Stop(30s), 0) << server.Log();
    EXPECT_EQ(server.Log().find("Sanitizer"), std::string::npos) << server.Log();
#endif
}

} // namespace
} // namespace vexa
