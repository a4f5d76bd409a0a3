// Datagrams on the UDP port: the decoder, then the handling into the slot table (with a
// real, unbound UDP socket as the shared one and a fixed sender on loopback). Checks that
// a datagram either names a gateway that then holds a UDP slot, or leaves the table alone.
// The first byte chooses whether the rest is wrapped as a '$' packet with a right CRC.
#include "common/crc16.h"
#include "fuzz/fuzz_check.h"
#include "server/registration/udp_datagram.h"
#include "server/registration/udp_gateways.h"
#include "server/relay/gateway_side_relay.h"
#include "server/tables/tables.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

using vexa::fuzz::Check;

int SharedSocket() {
    static const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    if (size == 0 || size > 9900) {
        return 0;
    }
    std::vector<std::uint8_t> datagram(data + 1, data + size);
    if ((data[0] & 0x80) && datagram.size() >= 5) {
        // '$', number, channel 0 (or 1), length, the rest, right CRC.
        std::vector<std::uint8_t> packet(datagram.begin(), datagram.begin() + 5);
        packet[0] = '$';
        packet.push_back((data[0] & 0x40) ? 1 : 0);
        const std::size_t length = datagram.size() - 5;
        packet.push_back(static_cast<std::uint8_t>(length >> 8));
        packet.push_back(static_cast<std::uint8_t>(length));
        packet.insert(packet.end(), datagram.begin() + 5, datagram.end());
        const std::uint16_t crc = CRC16(packet);
        packet.push_back(static_cast<std::uint8_t>(crc >> 8));
        packet.push_back(static_cast<std::uint8_t>(crc));
        datagram.swap(packet);
    }
    const TUdpDatagram decoded = DecodeUdpDatagram(datagram, 120);
    if (decoded.Ident) {
        Check(decoded.Number == decoded.Ident->Number && decoded.Number > 0);
    }

    SetSockUDP(SharedSocket());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(9);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    TGatewayHookData hookData;
    TTablesGuard guard;
    const int slot = HandleUdpDatagram(datagram, from, hookData);
    if (slot >= 0) {
        Check(SocketsIn[slot].Use && SocketsIn[slot].UDP &&
              SocketsIn[slot].Sockets == SharedSocket());
        Check(SocketsIn[slot].IDD == decoded.Number);
        InitInSocket(slot);
    } else {
        Check(decoded.Number <= 0 || decoded.Number > 0x99999999LL);
    }
    return 0;
}
