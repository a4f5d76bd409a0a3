// Datagrams on the shared UDP socket, handled in the process: identification into slots
// that share the socket, acknowledgement of unknown senders, relay of data, and datagrams
// that name no gateway.
#include "common/gateway_packets.h"
#include "registration_fixture.h"
#include "server/registration/udp_datagram.h"
#include "server/registration/udp_gateways.h"
#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"
#include "tests/support/udp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

namespace vexa::test {
namespace {

using namespace std::chrono_literals;
using test_support::BuildDollarPacket;
using test_support::BytesOf;
using test_support::DollarIdentOf;
using test_support::TBytes;
using test_support::TUdpPeer;
using test_support::WireDecimal;

// Drives HandleUdpDatagram directly with datagrams built by test helpers, presenting each one as
// sent from a TUdpPeer's own bound address and port, then checks the SocketsIn slot table while
// holding TTablesGuard. SetUp opens a nonblocking datagram socket, registers it with SetSockUDP
// and sets ClientTimeOut to 240 so slot timeouts can be checked. TearDown frees every slot still
// in use before it unregisters and closes that socket, then restores the saved timeout. Replies
// such as the time answer and the acknowledgement are read back from the peer. DecodeUdpDatagram
// and TUdpGateways::UDP_Open are tested on their own, without the fixture.
class UdpGatewaysTest : public TRegistrationTest {
  protected:
    void SetUp() override {
        TRegistrationTest::SetUp();
        // ClientTimeOut is a process-wide value, so the old value is saved here and restored in
        // TearDown after the tests change it.
        SavedClientTimeOut = ClientTimeOut.load();
        ClientTimeOut.store(240);
        Shared = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(Shared, 0);
        // Registering the socket makes the slots that the handler fills record it as their
        // Sockets, which the tests compare against Shared.
        SetSockUDP(Shared);
    }
    void TearDown() override {
        {
            TTablesGuard guard;
            // Each slot still in use is reset, so the next test starts with an empty table, and no
            // slot still holds the descriptor when it is closed.
            for (int slot = 0; slot < InSlotCount; ++slot) {
                if (SocketsIn[slot].Use) {
                    InitInSocket(slot);
                }
            }
        }
        // The socket is unregistered before it is closed, so nothing registered refers to a closed
        // descriptor.
        SetSockUDP(0);
        ::close(Shared);
        ClientTimeOut.store(SavedClientTimeOut);
        TRegistrationTest::TearDown();
    }

    // Builds the sender address from the peer's local address and port, takes the table lock for
    // the call, and returns the handler's result: a slot index, or -1 for a dropped datagram.
    int Handle(const TBytes& datagram, const TUdpPeer& from) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(from.LocalPort());
        ::inet_pton(AF_INET, FromAddress(from), &address.sin_addr);
        TTablesGuard guard;
        return HandleUdpDatagram(datagram, address, HookData);
    }
    // Reads the peer's bound address with getsockname and formats it into a thread_local buffer,
    // so the pointer stays valid only until the next call on the same thread.
    static const char* FromAddress(const TUdpPeer& peer) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(peer.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
        static thread_local char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        return text;
    }

    int Shared = -1;
    int SavedClientTimeOut = 0;
    TGatewayHookData HookData;
};

TEST_F(UdpGatewaysTest, TwoGatewaysTakeTwoSlotsSharingTheSocket) {
    TUdpPeer first("127.0.0.1");
    TUdpPeer second("127.0.0.2");
    // Two different IDDs from two different addresses must get two different slots, and both slots
    // keep the one shared socket.
    const int a = Handle(DollarIdentOf(15, 0x12345678), first);
    const int b = Handle(DollarIdentOf(15, 0x12345679), second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_NE(a, b);
    TTablesGuard guard;
    for (const int slot : {a, b}) {
        const TSocketsIn& gate = SocketsIn[slot];
        EXPECT_TRUE(gate.Use && gate.UDP && gate.Identified && !gate.Pending);
        EXPECT_EQ(gate.Sockets, Shared);
        EXPECT_EQ(gate.Ver, 15);
        EXPECT_EQ(gate.TimeOutSec, 61);
        // TimeOut is kept in days, so the difference times 86400 gives seconds, which must be
        // within one second of the 240 set in SetUp.
        EXPECT_NEAR((gate.TimeOut - Now()) * 86400.0, 240.0, 1.0);
    }
    EXPECT_EQ(SocketsIn[a].IDD, 0x12345678);
    EXPECT_EQ(ntohs(SocketsIn[b].Addr.sin_port), second.LocalPort());
    // Freeing one gateway leaves the socket to the other.
    InitInSocket(a);
    // F_GETFD succeeds only on an open descriptor, so freeing slot a did not close the shared
    // socket.
    EXPECT_NE(::fcntl(Shared, F_GETFD), -1);
    EXPECT_EQ(SocketsIn[b].Sockets, Shared);
}

TEST_F(UdpGatewaysTest, TimeBitGetsATimeReplyAtTheSender) {
    TUdpPeer gateway;
    test_support::TDollarIdent ident;
    ident.Kind = 15;
    ident.Idd = 0x12345678;
    ident.ModeByte = 0x30; // mode 1, time asked
    ASSERT_GE(Handle(test_support::BuildDollarIdent(ident), gateway), 0);
    const auto reply = gateway.Receive(2s);
    ASSERT_TRUE(reply);
    const auto packet = test_support::ParseAmpPacket(*reply);
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->CrcOk);
    EXPECT_EQ(packet->Command, 0x20);
    // The reply's number field is the decimal reading of the IDD, not its raw value.
    EXPECT_EQ(packet->Number, WireDecimal(0x12345678));
}

TEST_F(UdpGatewaysTest, DataFromAKnownGatewayMovesItsAddressAndReachesItsClient) {
    TUdpPeer gateway("127.0.0.1");
    const int slot = Handle(DollarIdentOf(15, 0x12345678), gateway);
    ASSERT_GE(slot, 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    {
        TTablesGuard guard;
        SocketsIn[slot].ClientSockets[0] = pair[0];
    }
    TUdpPeer moved("127.0.0.3");
    const TBytes data = {0x01, 0x02, 0x03};
    // A data packet with the same number sent from a new address resolves to the existing slot and
    // is not treated as a new gateway.
    EXPECT_EQ(Handle(BuildDollarPacket(WireDecimal(0x12345678), 1, data), moved), slot);
    TBytes received(16);
    // MSG_DONTWAIT makes this read fail unless Handle has already written the three bytes to the
    // client socket before it returned.
    const long n = ::recv(pair[1], received.data(), received.size(), MSG_DONTWAIT);
    ASSERT_EQ(n, 3);
    received.resize(3);
    EXPECT_EQ(received, data);
    {
        TTablesGuard guard;
        EXPECT_EQ(ntohs(SocketsIn[slot].Addr.sin_port), moved.LocalPort());
        EXPECT_EQ(SocketsIn[slot].Addr.sin_addr.s_addr, htonl(0x7F000003));
        // The slot stops referring to the pair before the pair is closed, so TearDown's reset does
        // not see these descriptors.
        SocketsIn[slot].ClientSockets[0] = 0;
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(UdpGatewaysTest, DataFromAnUnknownGatewayIsAcknowledgedAndGetsASlot) {
    TUdpPeer gateway;
    const int slot =
        Handle(BuildDollarPacket(WireDecimal(0x00000042), 1, TBytes{0xAA, 0xBB}), gateway);
    ASSERT_GE(slot, 0);
    const auto ack = gateway.Receive(2s);
    ASSERT_TRUE(ack);
    const auto expected = BuildUdpAck(0x42);
    EXPECT_EQ(*ack, TBytes(expected.begin(), expected.end()));
    TTablesGuard guard;
    EXPECT_EQ(SocketsIn[slot].Ver, 15);
    EXPECT_EQ(SocketsIn[slot].IDD, 0x42);
    EXPECT_TRUE(SocketsIn[slot].UDP);
}

TEST_F(UdpGatewaysTest, DatagramsThatNameNoGatewayAreDropped) {
    TUdpPeer gateway;
    // The cases are an empty datagram, a two-byte fragment, plain text, a packet numbered 0, and a
    // number that has no decimal reading.
    const TBytes cases[] = {
        {},
        {0x24, 0x00},
        BytesOf("hello, world"),
        BuildDollarPacket(0, 1, TBytes{1, 2, 3}),          // number 0
        BuildDollarPacket(0xABCDEF12, 1, TBytes{1, 2, 3}), // no decimal reading
    };
    for (const TBytes& datagram : cases) {
        EXPECT_EQ(Handle(datagram, gateway), -1) << test_support::HexDump(datagram);
    }
    TTablesGuard guard;
    for (int slot = 0; slot < InSlotCount; ++slot) {
        // Dropped datagrams must leave every slot unused, so none of the cases takes a slot as a
        // side effect.
        ASSERT_FALSE(SocketsIn[slot].Use) << slot;
    }
}

TEST_F(UdpGatewaysTest, ATcpConnectionOfTheSameGatewayIsClosedWhenItTurnsToUdp) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    {
        TTablesGuard guard;
        // Slot 0 is filled by hand as a TCP gateway: it holds its own socket and is indexed under
        // the IDD through NoteInIDD.
        SocketsIn[0].Use = true;
        SetInSocket(0, pair[0]);
        SocketsIn[0].IDD = 0x12345678;
        NoteInIDD(0, 0x12345678);
        SocketsIn[0].Ver = 15;
    }
    TUdpPeer gateway;
    // The UDP identification with the same IDD reuses slot 0 and does not take a new slot.
    EXPECT_EQ(Handle(DollarIdentOf(15, 0x12345678), gateway), 0);
    TTablesGuard guard;
    EXPECT_EQ(SocketsIn[0].Sockets, Shared);
    // The old connection is on its way to the closer: its peer sees the end.
    EXPECT_TRUE(test_support::WaitForEndOfStream(pair[1], 15s));
    ::close(pair[1]);
}

TEST(UdpDatagram, IdentificationNeedsAWholePacketOfAUdpKind) {
    struct TCase {
        const char* Name;
        TBytes Datagram;
        std::uint8_t Kind; // 0: not an identification
        std::int64_t Number;
    };
    test_support::TDollarIdent raw;
    raw.Kind = 19;
    raw.Idd = 0x00001234;
    TBytes badCrc = DollarIdentOf(15, 0x12345678);
    // Flipping every bit of the last byte breaks the CRC while the rest of the packet stays well
    // formed.
    badCrc.back() ^= 0xFF;
    const TCase cases[] = {
        {"type 15", DollarIdentOf(15, 0x12345678), 15, 0x12345678},
        {"type 17", DollarIdentOf(17, 0x12345678), 17, 0x12345678},
        {"type 18", DollarIdentOf(18, 0x12345678), 18, 0x12345678},
        {"raw number", test_support::BuildDollarIdent(raw), 19, 0x00001234},
        {"type 11 is no UDP kind", DollarIdentOf(11, 0x12345678), 0, 0x12345678},
        {"wrong CRC", badCrc, 0, 0x12345678},
    };
    for (const TCase& c : cases) {
        const TUdpDatagram decoded = DecodeUdpDatagram(c.Datagram, 120);
        // Ident is empty for anything that is not an identification, and that case is mapped to 0
        // to match Kind.
        EXPECT_EQ(decoded.Ident ? decoded.Ident->Kind : 0, c.Kind) << c.Name;
        // The number is decoded even when the packet is not accepted as an identification, for
        // example for type 11 or a bad CRC.
        EXPECT_EQ(decoded.Number, c.Number) << c.Name;
    }
}

// ListenIP is read for the UDP socket as for the TCP listeners: an address with leading
// zeros ("127.000.000.001", the way the settings write addresses) is the same address, not
// a reason to leave UDP closed while everything else opens.
TEST(UdpOpen, BindsWhereTheTcpListenersDoWithLeadingZeros) {
    int port = 0;
    {
        // An ephemeral port is bound and then released when the probe goes out of scope, giving a
        // port that is probably free for UDP_Open.
        const TUdpPeer probe;
        ASSERT_TRUE(probe.Valid());
        port = probe.LocalPort();
    }
    TUdpGateways udp;
    ASSERT_TRUE(udp.UDP_Open(port, "127.000.000.001"));
    EXPECT_TRUE(udp.Open());
    TUdpGateways other;
    EXPECT_FALSE(other.UDP_Open(port, "127.0.0.1")) << "the same address and port, taken";
    // The octet 256 is out of range, so this address cannot be parsed and the open fails.
    EXPECT_FALSE(other.UDP_Open(port, "127.0.0.256"));
    udp.UDP_Close();
}

} // namespace
} // namespace vexa::test
