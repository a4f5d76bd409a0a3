// UDP gateways against the real server: slots that share one socket, clients that reach
// their gateway where its last datagram came from, and silent gateways dropped at their
// deadline; and a reader that rests while nothing comes.
#include "tests/support/fake_client.h"
#include "tests/support/loopback.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/packet_builders.h"
#include "tests/support/routing_fixture.h"
#include "tests/support/server_process.h"
#include "tests/support/udp_peer.h"

#include <gtest/gtest.h>
#include <thread>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

class UdpGateways : public TRoutingTest {
  protected:
    TServerOptions Options() const override {
        TServerOptions options;
        UdpPort = FreeLoopbackPort();
        // Identified UDP gateways (and clients) live TimeoutOut seconds without traffic.
        options.ExtraSettings =
            "UDP_Enabled=1\nUDP_Port=" + std::to_string(UdpPort) + "\nTimeoutOut=6\n";
        return options;
    }
    mutable int UdpPort = 0;
};

TEST_F(UdpGateways, GatewaysShareTheSocketAndClientsReachTheirLastAddress) {
    constexpr std::uint32_t First = 0x11111111;
    constexpr std::uint32_t Second = 0x22222222;
    TUdpPeer one("127.0.0.1");
    TUdpPeer two("127.0.0.2");
    ASSERT_TRUE(one.Valid() && two.Valid());
    ASSERT_TRUE(one.SendTo(UdpPort, DollarIdentOf(15, First)));
    ASSERT_TRUE(two.SendTo(UdpPort, DollarIdentOf(15, Second)));
    EXPECT_EQ(WaitUntilRegistered(ClientPort(), First), 15);
    EXPECT_EQ(WaitUntilRegistered(ClientPort(), Second), 15);

    TFakeClient client = BindWhenRegistered(ClientPort(), Second);
    ASSERT_TRUE(client.Valid());
    const std::uint32_t number = ClientSlotNumber(15, Second);
    const TBytes hello = BytesOf("hello");
    ASSERT_TRUE(client.Send(hello));
    const auto got = two.Receive(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ServerWrapping(15, number, 1, hello));

    // The gateway's data comes from a new address now; its client follows it there.
    TUdpPeer moved("127.0.0.3");
    const TBytes data = BytesOf("reading");
    ASSERT_TRUE(moved.SendTo(UdpPort, BuildDollarPacket(WireDecimal(Second), 1, data)));
    EXPECT_EQ(client.Read(data.size(), 5s), data);
    const TBytes again = BytesOf("again");
    ASSERT_TRUE(client.Send(again));
    const auto there = moved.Receive(5s);
    ASSERT_TRUE(there);
    EXPECT_EQ(*there, ServerWrapping(15, number, 1, again));

    // The first gateway stays silent and is dropped at its deadline; the shared socket
    // stays open for the other, kept alive by its data.
    bool dropped = false;
    for (int i = 0; i < 40 && !dropped; ++i) {
        ASSERT_TRUE(moved.SendTo(UdpPort, BuildDollarPacket(WireDecimal(Second), 1, data)));
        // The pace of the keep-alive data, which is part of the case.
        std::this_thread::sleep_for(500ms);
        dropped = QueryType(ClientPort(), First) == std::optional<std::uint16_t>(0);
    }
    EXPECT_TRUE(dropped) << Server->Log();
    TFakeClient later = BindWhenRegistered(ClientPort(), Second);
    ASSERT_TRUE(later.Valid());
    ASSERT_TRUE(later.Send(again));
    std::optional<TBytes> reached;
    // Datagrams of the keep-alive loop may still be on their way to the old client.
    for (int i = 0; i < 5 && !reached; ++i) {
        reached = moved.Receive(2s);
    }
    ASSERT_TRUE(reached);
    EXPECT_EQ(*reached, ServerWrapping(15, number, 1, again));
}

// The socket's reader waits for datagrams and its once-a-second sweep; idle, it wakes about
// once a second, never for each part of the millisecond before a sweep.
TEST(UdpGatewaysIdle, TheReaderWakesAboutOnceASecond) {
    const int metrics = FreeLoopbackPort();
    TServerOptions options;
    options.ExtraSettings = "UDP_Enabled=1\nUDP_Port=" + std::to_string(FreeLoopbackPort()) +
                            "\nMetricsPort=" + std::to_string(metrics) + "\n";
    TServerProcess server(options);
    ASSERT_TRUE(server.Start() && server.WaitForRouting(60s)) << server.Log();
    ASSERT_TRUE(server.WaitForListening(metrics, 20s)) << server.Log();
    // The relay loop has the reader's name too; both wait about a second when idle.
    const std::string name = "vexa_thread_passes_total{thread=\"ReciveInStream\"}";
    const auto before = ScrapeMetric(metrics, name);
    ASSERT_TRUE(before.has_value());
    std::this_thread::sleep_for(3s);
    const auto after = ScrapeMetric(metrics, name);
    ASSERT_TRUE(after.has_value());
    EXPECT_LE(*after - *before, 20u) << "passes in 3 s of an idle server";
    EXPECT_EQ(server.Stop(30s), 0) << server.Log();
}

} // namespace
} // namespace vexa
