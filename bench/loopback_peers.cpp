#include "bench/loopback_peers.h"

#include "bench/relay_messages.h"
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace vexa::bench {

int ConnectFrom(int port, std::uint32_t sourceHost, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // This option makes bind fix only the source address and leave the port to connect, so one
    // source address can reuse a local port towards different targets.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl((127u << 24) | sourceHost);
    sockaddr_in target{};
    if (!ParseAddress("127.0.0.1", static_cast<std::uint16_t>(port), target) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool BindOnce(int clientPort, std::uint32_t number) {
    const int fd = ConnectFrom(clientPort, 1);
    if (fd < 0) {
        return false;
    }
    const auto binding = BindingMessage(number);
    bool bound = false;
    // A partial send is a failure. So is any answer byte other than BindAccepted, a silent second
    // or a closed connection.
    if (SendBytes(fd, binding) == static_cast<long>(binding.size())) {
        pollfd ready{fd, POLLIN, 0};
        std::uint8_t answer = 0xFF;
        bound =
            ::poll(&ready, 1, 1000) > 0 && ::recv(fd, &answer, 1, 0) == 1 && answer == BindAccepted;
    }
    ::close(fd);
    return bound;
}

bool ReadIntegerOptions(int argc, char** argv,
                        std::initializer_list<std::pair<std::string_view, int*>> options) {
    // Arguments are taken in pairs from argv[1]. With argc 4, argv[3] is left over and ignored. A
    // repeated option keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        bool known = false;
        for (const auto& [optionName, value] : options) {
            if (name == optionName) {
                *value = std::atoi(argv[i + 1]);
                known = true;
            }
        }
        if (!known) {
            return false;
        }
    }
    return true;
}

} // namespace vexa::bench
