// The TLS client port of the real server: a client that comes through TLS is served as one
// on the plain client port, byte for byte (first messages, relay for every type code, slow
// readers either way), client certificates are required when an authority is set, what is
// no TLS is closed and counted, the allow-list sees the TLS peer's own address, and
// certificate files that cannot be used leave the TLS port closed and the rest running.
#include "tests/support/bulk_transfer.h"
#include "tests/support/gateway_cases.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/proc_sockets.h"
#include "tests/support/routing_fixture.h"
#include "tests/support/tls_client.h"
#include "tests/support/wrapped_streams.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <optional>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using namespace test_support;

// The certificates of every test here, made once.
class TCertificateFolder {
  public:
    static const TTestCertificates& Get() {
        static TCertificateFolder folder;
        return folder.Certificates;
    }

  private:
    TCertificateFolder() : Certificates(MakeTestCertificates(Folder.Path())) {}
    TTempFolder Folder{"vexa-tls-certs"};
    TTestCertificates Certificates;
};

class TlsPort : public TRoutingTest {
  protected:
    TServerOptions Options() const override {
        const TTestCertificates& certs = TCertificateFolder::Get();
        TServerOptions options;
        options.ExtraSettings = "TlsPort=" + std::to_string(TlsPortNumber) +
                                "\nTlsCertFile=" + certs.ServerCert.string() +
                                "\nTlsKeyFile=" + certs.ServerKey.string() +
                                "\nMetricsPort=" + std::to_string(MetricsPortNumber) + "\n" +
                                MoreSettings();
        return options;
    }
    virtual std::string MoreSettings() const { return {}; }

    void SetUp() override {
        const TTestCertificates& certs = TCertificateFolder::Get();
        ASSERT_TRUE(certs.Made) << certs.Error;
        TRoutingTest::SetUp();
        ASSERT_TRUE(Server->WaitForListening(TlsPortNumber, 20s)) << Server->Log();
        ASSERT_TRUE(Server->WaitForListening(MetricsPortNumber, 20s)) << Server->Log();
    }

    TTlsConnection Tls(const TTlsClientOptions& options = {}) {
        return Clients.Connect(TlsPortNumber, options);
    }

    // A TLS client bound to gateway `number`, tried again while the gateway is not yet
    // registered (as BindWhenRegistered on the plain port).
    TFakeClient TlsBound(std::uint32_t number, const TTlsClientOptions& options = {}) {
        TFakeClient bound;
        WaitUntil(
            [&] {
                TTlsConnection c = Tls(options);
                if (c.HandshakeDone && c.Client.Bind(number) == std::uint8_t{0}) {
                    bound = std::move(c.Client);
                    return true;
                }
                return false;
            },
            10s, 100ms);
        return bound;
    }

    std::uint64_t Metric(const std::string& name) const {
        return ScrapeMetric(MetricsPortNumber, name).value_or(~0ull);
    }

    const int TlsPortNumber = FreeLoopbackPort();
    const int MetricsPortNumber = FreeLoopbackPort();
    TTlsClients Clients;
};

TEST_F(TlsPort, FirstMessagesAreAnsweredAsOnThePlainPort) {
    constexpr std::uint32_t Idd = 0x31000011;
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 11);

    // Binding messages, as on the plain port: 0 bound, 1 refused.
    for (const auto& [name, message, reply] :
         {std::tuple{"40 bytes naming the gateway", BuildBindingMessage(Idd), 0},
          std::tuple{"40 bytes naming an unknown gateway", BuildBindingMessage(0x31000099), 1},
          std::tuple{"39 bytes", BuildBindingMessage(Idd, "client", 39), 1}}) {
        SCOPED_TRACE(name);
        TTlsConnection c = Tls();
        ASSERT_TRUE(c.HandshakeDone) << c.Error;
        EXPECT_EQ(c.Client.SendFirst(message), std::optional<std::uint8_t>(reply));
        if (reply == 0) {
            const TBytes data = {0x31, 0x32};
            ASSERT_TRUE(c.Client.Send(data));
            const TBytes expected = BuildAmpPacket(WireDecimal(Idd), 1, data);
            EXPECT_EQ(gateway.Read(expected.size(), 5s), expected);
        } else {
            EXPECT_TRUE(ClosedWithoutAnswer(c.Client, 10s));
        }
    }
    {
        SCOPED_TRACE("type query");
        TTlsConnection c = Tls();
        ASSERT_TRUE(c.HandshakeDone) << c.Error;
        ASSERT_TRUE(c.Client.Send(BuildTypeQuery(Idd)));
        EXPECT_EQ(c.Client.Read(2, 5s), (TBytes{11, 0}));
        EXPECT_TRUE(ClosedWithoutAnswer(c.Client, 10s));
    }
    {
        SCOPED_TRACE("framed bind and a list request on the same connection");
        TTlsConnection c = Tls();
        ASSERT_TRUE(c.HandshakeDone) << c.Error;
        const TDecodedFrame list = c.Client.Request(BuildListFrame(0, 10));
        ASSERT_TRUE(list.Valid);
        EXPECT_EQ(list.Command, 0x8110);
        TTlsConnection framed = Tls();
        ASSERT_TRUE(framed.HandshakeDone) << framed.Error;
        const TDecodedFrame reply = framed.Client.Request(BuildBindFrame(Idd, 0, "framed"));
        ASSERT_TRUE(reply.Valid);
        EXPECT_EQ(reply.Command, 0x8102);
        EXPECT_EQ(reply.Data, TBytes{0});
    }
    EXPECT_GE(Metric("vexa_tls_clients_accepted_total"), 6u);
    EXPECT_EQ(Metric("vexa_tls_handshakes_failed_total"), 0u);
}

// The table of the plain port's relay test, with the client on the TLS port.
TEST_F(TlsPort, EachTypeUnwrapsGatewayDataAndWrapsClientData) {
    const TBytes& awkward = AwkwardBytes();
    for (const TGatewayCase& c : GatewayCases(0x32)) {
        SCOPED_TRACE(c.Name);
        TFakeGateway gateway(GatePort(), c.Identification);
        if (c.AnswerSize > 0) {
            EXPECT_EQ(gateway.Read(c.AnswerSize, 5s).size(), c.AnswerSize);
        }
        TFakeClient client = TlsBound(c.Idd);
        ASSERT_TRUE(gateway.Valid() && client.Valid());

        ASSERT_TRUE(gateway.SendData(c.Type, c.Idd, awkward));
        EXPECT_EQ(client.Read(awkward.size(), 5s), awkward);
        EXPECT_TRUE(client.ReadFor(300ms).empty());

        ASSERT_TRUE(client.Send(awkward));
        std::uint32_t number = ClientSlotNumber(c.Type, c.Idd);
        if (c.Type == 16) {
            // The number holds the server's descriptors of both connections; the client's is
            // the relay's end of the TLS front's pair, which /proc cannot tie to this client.
            // Its gateway half is checked, the client half taken from the packet.
            const int gatewaySocket =
                ServerSocketOf(Server->ProcessId(), GatePort(), gateway.LocalPort());
            const TBytes head = gateway.Read(5, 5s);
            ASSERT_EQ(head.size(), 5u);
            const std::uint32_t seen = std::uint32_t{head[1]} << 24 | std::uint32_t{head[2]} << 16 |
                                       std::uint32_t{head[3]} << 8 | head[4];
            EXPECT_EQ(seen >> 16, static_cast<std::uint32_t>(gatewaySocket));
            number = seen;
            const TBytes expected = ServerWrapping(c.Type, number, 1, awkward);
            TBytes got = head;
            const TBytes rest = gateway.Read(expected.size() - head.size(), 5s);
            got.insert(got.end(), rest.begin(), rest.end());
            EXPECT_EQ(got, expected) << HexDump(got);
        } else {
            const TBytes expected = ServerWrapping(c.Type, number, 1, awkward);
            EXPECT_EQ(gateway.Read(expected.size(), 5s), expected);
        }
        EXPECT_TRUE(gateway.ReadFor(300ms).empty());
    }
}

constexpr std::size_t BulkSize = 6u << 20;
constexpr int SmallReceiveBuffer = 8 * 1024;
constexpr auto ReaderPause = 4s;
// The server stops reading a sender while its reader's connection holds more than 256 kB.
constexpr std::uint64_t QueuedBound = 1u << 20;

// A TLS client that stops reading while its gateway sends 6 MB, and a gateway that stops
// reading while its TLS client sends 6 MB: both senders are held back, nothing is lost or
// reordered, and the server holds far less than was sent meanwhile.
TEST_F(TlsPort, SlowReadersEitherWayGetEveryByteAndHoldTheSenderBack) {
    constexpr std::uint32_t ToClient = 0x33000011;
    constexpr std::uint32_t ToGateway = 0x33000111;
    TFakeGateway sending(GatePort(), DollarIdentOf(11, ToClient));
    TFakeGateway reading(GatePort(), DollarIdentOf(11, ToGateway), SmallReceiveBuffer);
    TFakeClient slowClient = TlsBound(ToClient, {.ReceiveBuffer = SmallReceiveBuffer});
    TFakeClient fastClient = TlsBound(ToGateway);
    ASSERT_TRUE(slowClient.Valid() && fastClient.Valid());

    const TBytes toClient = PatternBytes(BulkSize, 7);
    const TBytes toGateway = PatternBytes(BulkSize, 8);
    std::vector<TBulkFlow> flows(2);
    flows[0].SenderFd = sending.Fd();
    flows[0].ToSend = GatewayFramedStream(11, ToClient, toClient, 1050);
    flows[0].ReaderFd = slowClient.Fd();
    flows[0].ReadAtLeast = toClient.size();
    const std::uint32_t number = ClientSlotNumber(11, ToGateway);
    flows[1].SenderFd = fastClient.Fd();
    flows[1].ToSend = toGateway;
    flows[1].ReaderFd = reading.Fd();
    flows[1].ReadAtLeast = toGateway.size();
    flows[1].Complete = [number](std::span<const std::uint8_t> got) {
        const auto data = UnwrapServerStream(11, number, 1, got);
        return data && data->size() >= BulkSize;
    };
    TBulkTiming timing;
    timing.ReadBeforePause = 16 * 1024;
    timing.Pause = ReaderPause;
    timing.Linger = 500ms;
    timing.Deadline = 90s;
    std::optional<std::uint64_t> queuedWhileHeld;
    timing.OnSendersHeldBack = [&] {
        queuedWhileHeld = ScrapeMetric(MetricsPortNumber, "vexa_queued_bytes");
    };
    EXPECT_TRUE(RunBulkFlows(flows, timing)) << "not through by the deadline";

    for (const TBulkFlow& flow : flows) {
        EXPECT_FALSE(flow.SendFailed);
        EXPECT_EQ(flow.Sent, flow.ToSend.size());
        EXPECT_GE(flow.LongestSendWait, ReaderPause / 2)
            << "the server read on from the sender while its reader paused";
        EXPECT_FALSE(flow.ReaderEnded);
    }
    EXPECT_TRUE(flows[0].Received == toClient)
        << "got " << flows[0].Received.size() << " bytes of " << toClient.size();
    const auto unwrapped = UnwrapServerStream(11, number, 1, flows[1].Received);
    ASSERT_TRUE(unwrapped);
    EXPECT_TRUE(*unwrapped == toGateway)
        << "got " << unwrapped->size() << " bytes of " << toGateway.size();
    ASSERT_TRUE(queuedWhileHeld) << "the senders were never both held back";
    EXPECT_LT(*queuedWhileHeld, QueuedBound);
}

// What is no TLS client is closed and counted; a silent connection at its handshake
// deadline. A TLS client is served as before afterwards.
TEST_F(TlsPort, WhatIsNoTlsIsClosedAndCounted) {
    const std::uint64_t failedBefore = Metric("vexa_tls_handshakes_failed_total");
    const struct {
        const char* Name;
        TBytes Bytes;
    } cases[] = {
        {"a plain binding message", BuildBindingMessage(0x34000011)},
        {"an HTTP request", BytesOf("GET / HTTP/1.0\r\n\r\n")},
        {"random bytes", PatternBytes(3000, 99)},
        {"a record header that promises more than it brings", {0x16, 0x03, 0x01, 0x00, 0x05, 1}},
        {"nothing at all", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPeerConnection peer(TlsPortNumber);
        ASSERT_TRUE(peer.Valid());
        if (!c.Bytes.empty()) {
            ASSERT_TRUE(peer.Send(c.Bytes));
        }
        // A silent peer, or one that stops in the middle of a record, meets the 10-second
        // handshake deadline.
        const TCloseResult result = peer.ReadUntilClosed(15s);
        EXPECT_TRUE(result.Closed);
        // At most a TLS alert comes back, never a reply of the client port.
        EXPECT_TRUE(result.Bytes.empty() || result.Bytes[0] == 0x15) << HexDump(result.Bytes);
    }
    EXPECT_TRUE(WaitUntil(
        [&] { return Metric("vexa_tls_handshakes_failed_total") == failedBefore + 5; }, 5s))
        << Metric("vexa_tls_handshakes_failed_total");
    EXPECT_EQ(Metric("vexa_tls_clients"), 0u);

    TTlsConnection after = Tls();
    ASSERT_TRUE(after.HandshakeDone) << after.Error;
    EXPECT_EQ(after.Client.SendFirst(BuildBindingMessage(0x34000099)),
              std::optional<std::uint8_t>(1));
    EXPECT_TRUE(Server->Running());
}

// Every client makes a full handshake: a session the server handed out (a TLS 1.2 ticket
// among them) is never taken back, so the server keeps no key that opens past sessions.
TEST_F(TlsPort, NoSessionIsResumed) {
    const struct {
        const char* Name;
        int MaxVersion;
        const char* Protocol;
    } cases[] = {{"TLS 1.2", TLS1_2_VERSION, "TLSv1.2"}, {"TLS 1.3", TLS1_3_VERSION, "TLSv1.3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TTlsResumption attempt = TryTlsResumption(TlsPortNumber, c.MaxVersion);
        ASSERT_EQ(attempt.Error, "");
        EXPECT_EQ(attempt.Protocol, c.Protocol);
        EXPECT_FALSE(attempt.TicketGiven);
        EXPECT_FALSE(attempt.Resumed);
    }
}

// Idle TLS clients, bound or in their handshake, do not wake the TLS front beyond its
// once-a-second sweep of deadlines.
TEST_F(TlsPort, IdleConnectionsDoNotKeepTheFrontBusy) {
    std::vector<TFakeGateway> gateways;
    std::vector<TFakeClient> bound;
    for (std::uint32_t i = 0; i < 5; ++i) {
        gateways.emplace_back(GatePort(), DollarIdentOf(11, 0x38000011 + i));
        bound.push_back(TlsBound(0x38000011 + i));
        ASSERT_TRUE(bound.back().Valid());
    }
    // Connected, its handshake done, and nothing sent yet.
    TTlsConnection halfDone = Tls();
    ASSERT_TRUE(halfDone.HandshakeDone) << halfDone.Error;
    TPeerConnection silent(TlsPortNumber); // never starts its handshake
    ASSERT_TRUE(silent.Valid());
    std::this_thread::sleep_for(500ms);

    const std::string passes = "vexa_thread_passes_total{thread=\"TlsFront\"}";
    const std::uint64_t before = Metric(passes);
    std::this_thread::sleep_for(3s);
    const std::uint64_t after = Metric(passes);
    ASSERT_NE(before, ~0ull) << "no pass count for the TLS front";
    // Three sweeps, and a few wakes around the scrapes; a loop that spins makes thousands.
    EXPECT_LE(after - before, 12u);
}

// At a small open-file limit, a storm of connections to the TLS port that never finish
// their handshake is refused once descriptors run low, so that gateways and plain clients
// still get in; once the handshake deadline has passed, TLS clients get in again.
class TlsPortStorm : public TlsPort {
  protected:
    TServerOptions Options() const override {
        TServerOptions options = TlsPort::Options();
        options.OpenFileLimit = 300;
        return options;
    }
};

TEST_F(TlsPortStorm, SilentTlsConnectionsLeaveTheReserveToGatewaysAndClients) {
    const std::uint64_t refusedBefore = Metric("vexa_accepts_refused_total");
    std::vector<TUniqueFd> silent;
    for (int i = 0; i < 400; ++i) {
        silent.push_back(ConnectLoopback(static_cast<std::uint16_t>(TlsPortNumber)));
    }
    ASSERT_TRUE(WaitUntil([&] { return Metric("vexa_accepts_refused_total") > refusedBefore; }, 5s))
        << "no TLS connection was refused";
    const auto stillOpen = std::count_if(silent.begin(), silent.end(), [](const TUniqueFd& fd) {
        return fd.Valid() && !ClosedByPeer(fd.Get());
    });
    EXPECT_GT(stillOpen, 100) << "refused before descriptors ran low";

    constexpr std::uint32_t Idd = 0x39000011;
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd));
    TFakeClient client = BindWhenRegistered(ClientPort(), Idd);
    ASSERT_TRUE(client.Valid()) << "the plain client found no descriptor\n" << Server->Log();
    const TBytes data = {0x61};
    ASSERT_TRUE(client.Send(data));
    const TBytes expected = BuildAmpPacket(WireDecimal(Idd), 1, data);
    EXPECT_EQ(gateway.Read(expected.size(), 5s), expected);

    // The silent ones meet their handshake deadline and make room.
    EXPECT_TRUE(WaitUntil([&] { return Metric("vexa_tls_clients") == 0; }, 20s))
        << Metric("vexa_tls_clients");
    silent.clear();
    TTlsConnection later = Tls();
    ASSERT_TRUE(later.HandshakeDone) << later.Error;
    ASSERT_TRUE(later.Client.Send(BuildTypeQuery(Idd)));
    EXPECT_EQ(later.Client.Read(2, 5s), (TBytes{11, 0}));
}

class TlsClientCertificates : public TlsPort {
  protected:
    std::string MoreSettings() const override {
        return "TlsClientCA=" + TCertificateFolder::Get().ClientCA.string() + "\n";
    }
};

TEST_F(TlsClientCertificates, OnlyACertificateOfTheAuthorityBinds) {
    constexpr std::uint32_t Idd = 0x35000011;
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd));
    ASSERT_EQ(WaitUntilRegistered(ClientPort(), Idd), 11);
    const TTestCertificates& certs = TCertificateFolder::Get();
    const std::uint64_t failedBefore = Metric("vexa_tls_handshakes_failed_total");

    for (const auto& [name, options] :
         {std::pair{"no certificate", TTlsClientOptions{}},
          std::pair{"a certificate of another authority",
                    TTlsClientOptions{.CertFile = certs.OtherCert, .KeyFile = certs.OtherKey}}}) {
        SCOPED_TRACE(name);
        TTlsConnection c = Tls(options);
        // With TLS 1.3 our side may finish before the server has looked at the
        // certificate; the server's refusal then ends the connection before any reply.
        if (c.HandshakeDone) {
            c.Client.Send(BuildBindingMessage(Idd));
            EXPECT_TRUE(ClosedWithoutAnswer(c.Client, 10s));
        }
    }
    EXPECT_TRUE(WaitUntil(
        [&] { return Metric("vexa_tls_handshakes_failed_total") == failedBefore + 2; }, 5s));
    EXPECT_EQ(Metric("vexa_clients"), 0u) << "a refused client took a slot";
    EXPECT_TRUE(gateway.ReadFor(300ms).empty());

    TFakeClient client = TlsBound(Idd, {.CertFile = certs.ClientCert, .KeyFile = certs.ClientKey});
    ASSERT_TRUE(client.Valid());
    const TBytes data = {0x41, 0x42, 0x43};
    ASSERT_TRUE(client.Send(data));
    const TBytes expected = BuildAmpPacket(WireDecimal(Idd), 1, data);
    EXPECT_EQ(gateway.Read(expected.size(), 5s), expected);
}

class TlsAllowList : public TlsPort {
  protected:
    std::string MoreSettings() const override { return "ClientAllow=127.0.0.2\n"; }
};

// The allow-list sees the TLS peer's own address, and so does the gateway's row.
TEST_F(TlsAllowList, RefusesOtherPeersAndShowsTheAdmittedPeersAddress) {
    constexpr std::uint32_t Idd = 0x36000011;
    TFakeGateway gateway(GatePort(), DollarIdentOf(11, Idd));
    ASSERT_TRUE(WaitForStatus(GatePort(), Idd, 1));
    const std::uint64_t refusedBefore = Metric("vexa_access_refused_total");

    TTlsConnection refused = Tls();
    EXPECT_FALSE(refused.HandshakeDone) << "a peer outside ClientAllow got through";
    EXPECT_EQ(Metric("vexa_access_refused_total"), refusedBefore + 1);
    EXPECT_EQ(Metric("vexa_tls_handshakes_failed_total"), 0u)
        << "refused before its handshake, so no handshake failed";

    TFakeClient client = TlsBound(Idd, {.SourceAddress = "127.0.0.2"});
    ASSERT_TRUE(client.Valid());
    const TBytes data = {0x51};
    ASSERT_TRUE(client.Send(data));
    const TBytes expected = BuildAmpPacket(WireDecimal(Idd), 1, data);
    EXPECT_EQ(gateway.Read(expected.size(), 5s), expected);
    // The client columns are copied into the row at the next minute.
    ASSERT_TRUE(WaitForStatus(GatePort(), Idd, 3, 75s));
    const auto info = GatewayInfo(GatePort(), Idd);
    ASSERT_TRUE(info);
    EXPECT_EQ(RowText(info->Row, RowClientIPOffset), "127.0.0.2");
}

// Files that cannot be used: the TLS port stays closed and says why; the client port runs.
TEST(TlsPortFiles, UnusableFilesLeaveTheTlsPortClosedAndTheRestRunning) {
    const TTestCertificates& certs = TCertificateFolder::Get();
    ASSERT_TRUE(certs.Made) << certs.Error;
    const struct {
        const char* Name;
        std::string Settings;
        const char* Said;
    } cases[] = {
        {"missing certificate", "TlsCertFile=nowhere.pem\nTlsKeyFile=nowhere.key\n",
         "nowhere.pem cannot be used"},
        {"key of another certificate",
         "TlsCertFile=" + certs.ServerCert.string() + "\nTlsKeyFile=" + certs.ClientKey.string() +
             "\n",
         "client.key cannot be used"},
        {"no key named", "TlsCertFile=" + certs.ServerCert.string() + "\n", "TlsKeyFile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int tlsPort = FreeLoopbackPort();
        TServerOptions options;
        options.ExtraSettings = "TlsPort=" + std::to_string(tlsPort) + "\n" + c.Settings;
        TServerProcess server(options);
        ASSERT_TRUE(server.Start() && server.WaitForRouting(60s)) << server.Log();
        const std::string said = "TLS: port " + std::to_string(tlsPort) + " not opened";
        EXPECT_TRUE(server.WaitForLog(said, 20s)) << server.Log();
        EXPECT_NE(server.Log().find(c.Said), std::string::npos) << server.Log();
        EXPECT_FALSE(server.WaitForListening(tlsPort, 500ms));
        EXPECT_EQ(QueryType(server.ClientPort(), 0x37000011), std::optional<std::uint16_t>(0));
        EXPECT_EQ(server.Stop(30s), 0) << server.Log();
    }
}

} // namespace
} // namespace vexa
