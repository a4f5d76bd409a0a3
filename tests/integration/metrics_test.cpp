// The metrics endpoint of the real server, on loopback when the settings name a port; its figures
// follow the traffic; health says whether the services run; any other request is refused, and one
// that never ends its line is closed.
#include "tests/support/fake_client.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/loopback.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/packet_builders.h"
#include "tests/support/peer_connection.h"
#include "tests/support/proc_sockets.h"
#include "tests/support/server_process.h"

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

} // namespace
} // namespace vexa
