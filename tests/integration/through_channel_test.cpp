// The through channel of the real server: one trusted address may connect to it, what it
// sends reaches every registered gateway in that gateway's framing, everything gateways
// send reaches every through connection, and a new PortThru in the settings file moves the
// listener while the server runs.
#include "tests/support/loopback.h"
#include "tests/support/routing_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace vexa {
namespace {

using namespace test_support;

// Bytes that no framing escapes, so a stuffed gateway receives them unchanged.
const TBytes Marker1 = {0x4D, 0x31};
const TBytes Marker2 = {0x4D, 0x32};

class ThroughChannel : public TRoutingTest {
  protected:
    TServerOptions Options() const override {
        TServerOptions options;
        options.ExtraSettings =
            "PortThru=" + std::to_string(ThruPort) + "\nPortThruIP=127.000.000.001\n";
        options.Environment = {"VEXA_RELOAD_PERIOD_MS=200"};
        return options;
    }

    void SetUp() override {
        ASSERT_NE(ThruPort, 0);
        TRoutingTest::SetUp();
        ASSERT_TRUE(Server->WaitForListening(ThruPort, 10s)) << Server->Log();
    }

    // A registered gateway; the identification's answer has been read off already.
    TFakeGateway Register(std::span<const std::uint8_t> identification, std::uint32_t idd, int type,
                          std::size_t answerSize = 0) {
        TFakeGateway gateway(GatePort(), identification);
        EXPECT_TRUE(gateway.Valid());
        if (answerSize > 0) {
            const TBytes answer = gateway.Read(answerSize, 5s);
            EXPECT_EQ(answer.size(), answerSize) << HexDump(answer);
        }
        EXPECT_EQ(WaitUntilRegistered(ClientPort(), idd), type);
        return gateway;
    }

    TFakeGateway RegisterType3(std::uint32_t idd) { return Register(PlainIdentOf(3, idd), idd, 3); }

    // The connection is served: a marker it sends reaches the (type 3) gateway.
    static ::testing::AssertionResult Served(const TUniqueFd& thru, TFakeGateway& gateway,
                                             const TBytes& marker) {
        if (!SendAll(thru.Get(), marker)) {
            return ::testing::AssertionFailure() << "could not send on the through connection";
        }
        const TBytes got = gateway.Read(marker.size(), 5s);
        if (got != marker) {
            return ::testing::AssertionFailure() << "gateway got " << HexDump(got);
        }
        return ::testing::AssertionSuccess();
    }

    // Rewrites every "PortThru=" line of the server's settings file.
    void WritePortThru(int port) {
        const auto path = Server->Home() / "confign.ini";
        std::ifstream in(path);
        std::ostringstream out;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("PortThru=", 0) == 0) {
                line = "PortThru=" + std::to_string(port);
            }
            out << line << '\n';
        }
        in.close();
        std::ofstream(path, std::ios::trunc) << out.str();
    }

    std::uint16_t ThruPort = FreeLoopbackPort();
};

TEST_F(ThroughChannel, AcceptsTheConfiguredAddressAndClosesAnyOther) {
    TFakeGateway gateway = RegisterType3(0x30000001);
    TUniqueFd allowed = ConnectLoopback(ThruPort);
    ASSERT_TRUE(allowed.Valid());
    EXPECT_TRUE(Served(allowed, gateway, Marker1));

    TUniqueFd other = ConnectLoopbackFrom("127.0.0.2", ThruPort);
    ASSERT_TRUE(other.Valid());
    EXPECT_TRUE(WaitForEndOfStream(other.Get(), 5s));
    // What the refused connection managed to send went nowhere.
    SendAll(other.Get(), Marker2);
    EXPECT_TRUE(gateway.ReadFor(300ms).empty());
}

TEST_F(ThroughChannel, BytesReachEachGatewayInItsFraming) {
    TFakeGateway type3 = RegisterType3(0x30000003);
    TDollarIdent ident15;
    ident15.Kind = 15;
    ident15.Idd = 0x12345678;
    ident15.ModeByte = 0x20; // no time request
    ident15.Text = "897010112345678901";
    TFakeGateway type15 = Register(BuildDollarIdent(ident15), 0x12345678, 15);
    TFakeGateway type21 = Register(BuildKind21Ident("2B3C"), 0x32B3C, 21, 20);

    TUniqueFd thru = ConnectLoopback(ThruPort);
    ASSERT_TRUE(thru.Valid());
    ASSERT_TRUE(Served(thru, type3, Marker1));
    // The other gateways received the marker too; take it off before the real check.
    EXPECT_EQ(type15.Read(Marker1.size() + 10, 5s).size(), Marker1.size() + 10);
    EXPECT_EQ(type21.Read(WrapType21(Marker1).size(), 5s), WrapType21(Marker1));

    const TBytes sample = {0x01, 0xFD, 0x02};
    ASSERT_TRUE(SendAll(thru.Get(), sample));
    const TBytes stuffed = {0x01, 0xFD, 0xED, 0x02};
    EXPECT_EQ(type3.Read(stuffed.size(), 5s), stuffed);
    const TBytes packet = {0x26, 0x00, 0xBC, 0x61, 0x4E, 0x01, 0x00,
                           0x03, 0x01, 0xFD, 0x02, 0x2C, 0xB2};
    const TBytes at15 = type15.Read(packet.size(), 5s);
    EXPECT_EQ(at15, packet) << HexDump(at15);
    const TBytes at21First = type21.Read(WrapType21(sample).size(), 5s);
    EXPECT_EQ(at21First, WrapType21(sample)) << HexDump(at21First);

    ASSERT_TRUE(SendAll(thru.Get(), TBytes{0xC0}));
    const TBytes frame = {0xC0, 0x00, 0x00, 0x01, 0x00, 0x09, 0xC3, 0xE0, 0xC1};
    const TBytes at21 = type21.Read(frame.size(), 5s);
    EXPECT_EQ(at21, frame) << HexDump(at21);
}

TEST_F(ThroughChannel, GatewayDataReachesEveryThroughConnection) {
    TFakeGateway first = RegisterType3(0x30000011);
    TFakeGateway second = RegisterType3(0x30000012);
    TUniqueFd thru1 = ConnectLoopback(ThruPort);
    TUniqueFd thru2 = ConnectLoopback(ThruPort);
    ASSERT_TRUE(thru1.Valid() && thru2.Valid());
    ASSERT_TRUE(Served(thru1, first, Marker1));
    ASSERT_TRUE(Served(thru2, first, Marker2));

    // Each gateway's data, unframed, in the order the gateways sent it; a stuffed byte
    // arrives as the byte itself.
    const TBytes a = {0x10, 0xFD, 0x11};
    const TBytes b = {0x20, 0x21};
    ASSERT_TRUE(first.SendData(3, 0x30000011, a));
    for (const TUniqueFd* thru : {&thru1, &thru2}) {
        EXPECT_EQ(ReadWithDeadline(thru->Get(), a.size(), 5s), a);
    }
    ASSERT_TRUE(second.SendData(3, 0x30000012, b));
    for (const TUniqueFd* thru : {&thru1, &thru2}) {
        EXPECT_EQ(ReadWithDeadline(thru->Get(), b.size(), 5s), b);
    }
}

TEST_F(ThroughChannel, ANewPortInTheSettingsFileMovesTheListener) {
    TFakeGateway gateway = RegisterType3(0x30000021);
    TUniqueFd kept = ConnectLoopback(ThruPort);
    ASSERT_TRUE(kept.Valid());
    ASSERT_TRUE(Served(kept, gateway, Marker1));

    std::uint16_t moved = 0;
    do {
        moved = FreeLoopbackPort();
    } while (moved == ThruPort || moved == GatePort() || moved == ClientPort());
    WritePortThru(moved);
    ASSERT_TRUE(Server->WaitForListening(moved, 10s)) << Server->Log();
    EXPECT_TRUE(WaitUntil([&] { return !ConnectLoopback(ThruPort).Valid(); }, 5s));

    TUniqueFd fresh = ConnectLoopback(moved);
    ASSERT_TRUE(fresh.Valid());
    ASSERT_TRUE(Served(fresh, gateway, Marker2));

    // The connection made on the old port stays and still receives.
    const TBytes data = {0x55, 0x66};
    ASSERT_TRUE(gateway.SendData(3, 0x30000021, data));
    EXPECT_EQ(ReadWithDeadline(kept.Get(), data.size(), 5s), data);
    EXPECT_EQ(ReadWithDeadline(fresh.Get(), data.size(), 5s), data);
}

} // namespace
} // namespace vexa
