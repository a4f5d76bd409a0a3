// Listeners the operator set up whose ports another program holds: each is said once, with
// its port (and the row's number), on stderr and in the message panel, and the metrics
// endpoint counts what fails now; a port set free is taken at the next try and drops out of
// the count.
#include "common/gateway_number.h"
#include "server/core/language.h"
#include "server/tables/table_file.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/loopback.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/packet_builders.h"
#include "tests/support/prepared_rows.h"
#include "tests/support/server_process.h"
#include "tests/support/udp_peer.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

std::string Failing(const std::string& kind) {
    return "vexa_listeners_failing{kind=\"" + kind + "\"}";
}

TEST(ListenerFailures, EveryListenerThatCannotOpenIsSaidAndCounted) {
    constexpr std::uint32_t Gateway = 0x12345678;
    TLoopbackListener fixedHolder = ListenLoopback();
    TLoopbackListener channelHolder = ListenLoopback();
    TLoopbackListener thruHolder = ListenLoopback();
    TUdpPeer udpHolder;
    ASSERT_TRUE(fixedHolder.Fd.Valid() && channelHolder.Fd.Valid() && thruHolder.Fd.Valid() &&
                udpHolder.Valid());
    const int metrics = FreeLoopbackPort();

    TGateDesc registered{};
    registered.IDD = Gateway;
    registered.Ver = 15;
    registered.PortNum1 = channelHolder.Port;
    const TGateDesc fixed = EthernetRow(91, fixedHolder.Port);
    const auto rows = RowsWith({registered, fixed});
    TServerOptions options;
    options.ExtraSettings =
        "MultiPorts=1\nUDP_Enabled=1\nUDP_Port=" + std::to_string(udpHolder.LocalPort()) +
        "\nPortThru=" + std::to_string(thruHolder.Port) +
        "\nMetricsPort=" + std::to_string(metrics) + "\n";
    TServerProcess server(options);
    ASSERT_TRUE(WriteTableFile(server.Home() / TableFileName, rows) &&
                WriteTableFile(server.Home() / TableBackupName, rows));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForRouting(60s)) << server.Log();

    const std::string language = (server.Home() / "Language" / "Russian.lng").string();
    const auto said = [&](int message, int port, const std::string& number) {
        std::string text = GetMessage(language, message) + std::to_string(port);
        if (!number.empty()) {
            text += " (" + number + ")";
        }
        return server.WaitForLog("VexaServer: " + text, 20s) &&
               server.WaitForLog("panel 8: " + text, 5s);
    };
    EXPECT_TRUE(said(70, fixedHolder.Port, IddText(static_cast<std::uint64_t>(fixed.IDD))))
        << server.Log();
    EXPECT_TRUE(said(71, udpHolder.LocalPort(), "")) << server.Log();
    EXPECT_TRUE(said(72, thruHolder.Port, "")) << server.Log();

    // A channel port is wanted only while its gateway is connected.
    auto gateway = std::make_unique<TFakeGateway>(server.GatewayPort(), DollarIdentOf(15, Gateway));
    ASSERT_TRUE(gateway->Valid());
    EXPECT_TRUE(said(69, channelHolder.Port, IddText(Gateway))) << server.Log();

    for (const char* kind : {"channel", "fixed", "udp", "thru"}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(WaitUntil([&] { return ScrapeMetric(metrics, Failing(kind)) == 1u; }, 10s));
        EXPECT_EQ(ScrapeMetric(metrics,
                               "vexa_listener_failures_total{kind=\"" + std::string(kind) + "\"}"),
                  1u)
            << "said once, however often it is tried";
    }

    // Set free, the ports are taken at the next try (every second for rows' ports).
    fixedHolder.Fd.Reset();
    channelHolder.Fd.Reset();
    EXPECT_TRUE(server.WaitForListening(fixedHolder.Port, 20s)) << server.Log();
    EXPECT_TRUE(server.WaitForListening(channelHolder.Port, 20s)) << server.Log();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ScrapeMetric(metrics, Failing("fixed")) == 0u &&
                   ScrapeMetric(metrics, Failing("channel")) == 0u;
        },
        10s));
    EXPECT_EQ(server.Stop(30s), 0) << server.Log();
}

} // namespace
} // namespace vexa
