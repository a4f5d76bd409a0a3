#include "tests/support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vexa::test_support {

TUdpPeer::TUdpPeer(const char* sourceAddress) {
    TUniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays 0 from the value-initialisation, which makes bind pick a free port; an
    // unparsable address makes inet_pton return 0.
    if (!fd.Valid() || ::inet_pton(AF_INET, sourceAddress, &address.sin_addr) != 1 ||
        ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return;
    }
    socklen_t length = sizeof address;
    // bind does not report the chosen port, so it is read back from the bound socket.
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    Port = ntohs(address.sin_port);
    Socket = std::move(fd);
}

bool TUdpPeer::SendTo(int port, std::span<const std::uint8_t> bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(Socket.Get(), bytes.data(), bytes.size(), 0,
                    reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<long>(bytes.size());
}

std::optional<TBytes> TUdpPeer::Receive(std::chrono::milliseconds deadline) {
    if (!WaitReadable(Socket.Get(), deadline)) {
        return std::nullopt;
    }
    // 65536 bytes is more than any UDP payload, so one recv takes a whole datagram without cutting
    // it short.
    TBytes buffer(65536);
    const long n = ::recv(Socket.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

} // namespace vexa::test_support
