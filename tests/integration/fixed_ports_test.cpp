// Fixed-port Ethernet connections and channel ports against the real server: rows prepared
// in the table file, devices and clients on loopback.
#include "common/gateway_number.h"
#include "server/tables/table_file.h"
#include "tests/support/fake_client.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"
#include "tests/support/prepared_rows.h"
#include "tests/support/proc_sockets.h"
#include "tests/support/server_process.h"
#include "tests/support/table_file_reader.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// The server of these tests: fixed-port connections on, saves and table passes fast.
struct TPreparedServer {
    explicit TPreparedServer(const TRowImage& rows) : Server(Options()) {
        Ready = WriteTableFile(Server.Home() / TableFileName, rows) &&
                WriteTableFile(Server.Home() / TableBackupName, rows) && Server.Start() &&
                Server.WaitForRouting(60s);
    }
    static TServerOptions Options() {
        TServerOptions options;
        options.ExtraSettings = "MultiPorts=1\n";
        options.Environment = {"VEXA_SAVE_PERIOD_MS=100"};
        return options;
    }
    ~TPreparedServer() {
        const bool running = Server.Running();
        const int code = Server.Stop(30s);
        EXPECT_TRUE(running) << "the server ended during the test\n" << Server.Log();
        EXPECT_EQ(code, 0) << Server.Log();
    }
    TServerProcess Server;
    bool Ready = false;
};

bool Receives(TPeerConnection& peer, std::span<const std::uint8_t> expected,
              std::chrono::milliseconds deadline = 5s) {
    return peer.Read(expected.size(), deadline) == TBytes(expected.begin(), expected.end());
}

// True once the server holds `peer`'s connection to its channel `port`. The channel thread
// accepts and attaches a client under one hold of the tables lock, so from then on whatever
// the gateway sends reaches that client.
bool Attached(const TServerProcess& server, int port, const TPeerConnection& peer) {
    return WaitUntil([&] { return ServerSocketOf(server.ProcessId(), port, peer.LocalPort()) > 0; },
                     10s);
}

bool ConnectedFlag(const std::filesystem::path& home, std::int64_t idd, int use,
                   std::chrono::milliseconds deadline = 20s) {
    return WaitForSavedRow(home, idd, deadline,
                           [use](const TGateDesc& row) { return row.Use == use; })
        .has_value();
}

TEST(FixedPorts, EthernetRowRelaysTransparentlyOneDeviceAtATime) {
    const int port = FreeLoopbackPort();
    const int channel = FreeLoopbackPort();
    const auto idd = static_cast<std::uint32_t>(EthernetRowNumber(port));
    TPreparedServer prepared(RowsWith({EthernetRow(91, port, 0, channel)}));
    ASSERT_TRUE(prepared.Ready) << prepared.Server.Log();
    TServerProcess& server = prepared.Server;
    ASSERT_TRUE(server.WaitForListening(port, 20s)) << server.Log();
    EXPECT_FALSE(IsListening(channel)) << "no channel while the device is away";

    TPeerConnection device(port);
    ASSERT_TRUE(device.Valid());
    ASSERT_TRUE(ConnectedFlag(server.Home(), idd, 1)) << server.Log();
    TFakeClient client = BindWhenRegistered(server.ClientPort(), idd);
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(server.WaitForListening(channel, 20s)) << "channel #2 opens with the device";
    TPeerConnection channelClient(channel);
    ASSERT_TRUE(channelClient.Valid());
    ASSERT_TRUE(Attached(server, channel, channelClient)) << server.Log();

    // Nothing is framed either way; the device's data reaches both clients.
    const TBytes up = {0x01, 0xFD, 0x02, 0xC0, '$'};
    ASSERT_TRUE(device.Send(up));
    EXPECT_TRUE(Receives(client, up));
    EXPECT_TRUE(Receives(channelClient, up));
    const TBytes down = {0x26, 0xFE, 0x00, 0x0D};
    ASSERT_TRUE(client.Send(down));
    EXPECT_TRUE(Receives(device, down));

    // A second device waits in the backlog while the first is connected.
    TPeerConnection second(port);
    ASSERT_TRUE(second.Valid());
    ASSERT_TRUE(second.Send(BytesOf("early")));
    EXPECT_TRUE(client.ReadFor(1s).empty()) << "the second device is not served";

    // The first leaves: its clients go, the listener takes the waiting device at once.
    device.Close();
    EXPECT_TRUE(client.ReadUntilClosed(10s).Closed);
    TFakeClient next = BindWhenRegistered(server.ClientPort(), idd);
    ASSERT_TRUE(next.Valid());
    const TBytes later = BytesOf("second device");
    bool reached = false;
    for (int attempt = 0; attempt < 50 && !reached; ++attempt) {
        ASSERT_TRUE(second.Send(later));
        const TBytes got = next.ReadFor(200ms);
        reached = got.size() >= later.size() &&
                  std::search(got.begin(), got.end(), later.begin(), later.end()) != got.end();
    }
    EXPECT_TRUE(reached) << server.Log();
    EXPECT_TRUE(server.WaitForListening(port, 1s)) << "the server port keeps listening";
}

TEST(ChannelPorts, RegisteredGatewayServesTwoChannelsWhileItIsConnected) {
    constexpr std::uint32_t Idd = 0x12345678;
    const int first = FreeLoopbackPort();
    const int second = FreeLoopbackPort();
    TGateDesc row{};
    row.IDD = Idd;
    row.Ver = 15;
    row.PortNum1 = static_cast<std::uint16_t>(first);
    row.PortNum2 = static_cast<std::uint16_t>(second);
    TPreparedServer prepared(RowsWith({row}));
    ASSERT_TRUE(prepared.Ready) << prepared.Server.Log();
    TServerProcess& server = prepared.Server;
    // No listener may open in this time: a wait for something not to happen is a sleep.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(ConnectLoopback(static_cast<std::uint16_t>(first)).Valid())
        << "refused while the gateway is away";

    auto gateway = std::make_unique<TFakeGateway>(server.GatewayPort(), DollarIdentOf(15, Idd));
    ASSERT_TRUE(gateway->Valid());
    ASSERT_TRUE(server.WaitForListening(first, 20s)) << server.Log();
    ASSERT_TRUE(server.WaitForListening(second, 5s)) << server.Log();
    (void)gateway->ReadFor(300ms); // the answer to the identification

    TPeerConnection one(first);
    TPeerConnection two(second);
    ASSERT_TRUE(one.Valid() && two.Valid());
    ASSERT_TRUE(Attached(server, first, one) && Attached(server, second, two)) << server.Log();
    const TBytes data = BytesOf("meter data");
    ASSERT_TRUE(gateway->SendData(15, Idd, data));
    EXPECT_TRUE(Receives(one, data));
    EXPECT_TRUE(Receives(two, data));
    // Each channel's client reaches the gateway with its own channel byte.
    const std::uint32_t number = ClientSlotNumber(15, Idd);
    const TBytes fromOne = BytesOf("one");
    ASSERT_TRUE(one.Send(fromOne));
    EXPECT_TRUE(Receives(*gateway, ServerWrapping(15, number, 1, fromOne)));
    const TBytes fromTwo = BytesOf("two");
    ASSERT_TRUE(two.Send(fromTwo));
    EXPECT_TRUE(Receives(*gateway, ServerWrapping(15, number, 2, fromTwo)));

    // A newer client on channel #1 replaces the older one; channel #2 stays.
    TPeerConnection replacement(first);
    ASSERT_TRUE(replacement.Valid());
    EXPECT_TRUE(one.ReadUntilClosed(10s).Closed);
    ASSERT_TRUE(Attached(server, first, replacement)) << server.Log();
    ASSERT_TRUE(gateway->SendData(15, Idd, data));
    EXPECT_TRUE(Receives(replacement, data));
    EXPECT_TRUE(Receives(two, data));

    // The gateway leaves: once its row shows it offline the channels close.
    gateway.reset();
    EXPECT_TRUE(WaitUntil([&] { return !IsListening(first) && !IsListening(second); }, 20s));
    EXPECT_FALSE(ConnectLoopback(static_cast<std::uint16_t>(second)).Valid());
}

} // namespace
} // namespace vexa
