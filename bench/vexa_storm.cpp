// A storm of silent connections on the gateway port, then one real gateway: how many of the
// storm the server closed, how long the gateway took to be bound to a client, what the storm
// cost the server in CPU, and what one count of this process's open descriptors costs (the
// count the server makes while descriptors are low). A pair bound before the storm measures
// its round trip before, during and after it, and the server's CPU is sampled for five idle
// seconds once the storm has gone. Measures only; asserts nothing. Every wait is bounded;
// the connections are closed when it ends.
#include "bench/loopback_peers.h"
#include "bench/process_sample.h"
#include "bench/relay_messages.h"
#include "platform/socket.h"
#include "server/net/descriptor_reserve.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct TOptions {
    int GatewayPort = 0;
    int ClientPort = 0;
    int Connections = 1000;
    int Sources = 8; // 127.0.0.2 ...
    int WatchPid = 0;
    std::uint32_t Number = 0x77000001;
};

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Storm connections the server has ended (reset or end of stream), looked at without waiting.
int ClosedByServer(const std::vector<int>& fds) {
    std::vector<pollfd> polled;
    polled.reserve(fds.size());
    for (const int fd : fds) {
        polled.push_back({fd, POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), 0) <= 0) {
        return 0;
    }
    int closed = 0;
    for (const pollfd& p : polled) {
        closed += (p.revents & (POLLHUP | POLLERR)) != 0 ? 1 : 0;
    }
    return closed;
}

// A client bound to gateway number (its answer read), kept open; -1 when refused.
int BindKept(int clientPort, std::uint32_t number) {
    const int fd = vexa::bench::ConnectFrom(clientPort, 1);
    if (fd < 0) {
        return -1;
    }
    const auto binding = vexa::bench::BindingMessage(number);
    if (vexa::SendBytes(fd, binding) == static_cast<long>(binding.size())) {
        pollfd ready{fd, POLLIN, 0};
        std::uint8_t answer = 0xFF;
        if (::poll(&ready, 1, 1000) > 0 && ::recv(fd, &answer, 1, 0) == 1 &&
            answer == vexa::bench::BindAccepted) {
            return fd;
        }
    }
    ::close(fd);
    return -1;
}

// Reads exactly want bytes within 5 s.
bool ReadExactly(int fd, std::uint8_t* into, std::size_t want) {
    const auto start = Clock::now();
    std::size_t got = 0;
    while (got < want && MsSince(start) < 5000) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, into + got, want - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return got == want;
}

// One 64-byte message from the client to the gateway and back; -1 when it did not come back.
double RoundTripMs(int gateway, int client) {
    std::uint8_t message[64];
    for (std::size_t i = 0; i < sizeof message; ++i) {
        message[i] = static_cast<std::uint8_t>('a' + i % 26);
    }
    const auto start = Clock::now();
    std::uint8_t echoed[64];
    if (vexa::SendBytes(client, message) != static_cast<long>(sizeof message) ||
        !ReadExactly(gateway, echoed, sizeof echoed) ||
        vexa::SendBytes(gateway, echoed) != static_cast<long>(sizeof echoed) ||
        !ReadExactly(client, echoed, sizeof echoed)) {
        return -1;
    }
    return MsSince(start);
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
    if (!vexa::bench::ReadIntegerOptions(argc, argv,
                                         {{"--gateway-port", &options.GatewayPort},
                                          {"--client-port", &options.ClientPort},
                                          {"--connections", &options.Connections},
                                          {"--sources", &options.Sources},
                                          {"--watch-pid", &options.WatchPid}})) {
        return false;
    }
    return options.GatewayPort > 0 && options.ClientPort > 0 && options.Connections > 0 &&
           options.Sources > 0 && options.Sources < 250;
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: vexa_storm --gateway-port P --client-port Q "
                             "[--connections N] [--sources K] [--watch-pid PID]\n");
        return 2;
    }
    vexa::PrepareProcessForSockets();
    // The pair that was there before the storm.
    const std::uint32_t pairNumber = options.Number + 1;
    const int pairGateway = vexa::bench::ConnectFrom(options.GatewayPort, 1);
    const auto pairIdent = vexa::bench::IdentificationMessage(pairNumber);
    int pairClient = -1;
    if (pairGateway >= 0 &&
        vexa::SendBytes(pairGateway, pairIdent) == static_cast<long>(pairIdent.size())) {
        const auto bindStart = Clock::now();
        while (pairClient < 0 && MsSince(bindStart) < 10000) {
            pairClient = BindKept(options.ClientPort, pairNumber);
            if (pairClient < 0) {
                ::usleep(100000);
            }
        }
    }
    const double tripBefore = pairClient >= 0 ? RoundTripMs(pairGateway, pairClient) : -1;
    const vexa::bench::TProcessSample before = vexa::bench::SampleProcess(options.WatchPid);
    const auto stormStart = Clock::now();
    std::vector<int> storm;
    storm.reserve(static_cast<std::size_t>(options.Connections));
    int refused = 0;
    for (int i = 0; i < options.Connections && MsSince(stormStart) < 120000; ++i) {
        const int fd = vexa::bench::ConnectFrom(
            options.GatewayPort, 2 + static_cast<std::uint32_t>(i % options.Sources));
        if (fd < 0) {
            ++refused;
            continue;
        }
        storm.push_back(fd);
    }
    const double stormMs = MsSince(stormStart);
    const double tripDuring = pairClient >= 0 ? RoundTripMs(pairGateway, pairClient) : -1;
    ::usleep(2000000); // the server's accepts catch up with the backlog
    const int closedBeforeGateway = ClosedByServer(storm);

    const auto gatewayStart = Clock::now();
    const int gateway = vexa::bench::ConnectFrom(options.GatewayPort, 1);
    const auto ident = vexa::bench::IdentificationMessage(options.Number);
    double boundMs = -1;
    if (gateway >= 0 && vexa::SendBytes(gateway, ident) == static_cast<long>(ident.size())) {
        while (MsSince(gatewayStart) < 60000) {
            if (vexa::bench::BindOnce(options.ClientPort, options.Number)) {
                boundMs = MsSince(gatewayStart);
                break;
            }
            ::usleep(100000);
        }
    }
    const vexa::bench::TProcessSample after = vexa::bench::SampleProcess(options.WatchPid);

    // The count the server makes while low, here over this process's own descriptors.
    constexpr int CountRuns = 20;
    const auto countStart = Clock::now();
    int counted = 0;
    for (int i = 0; i < CountRuns; ++i) {
        counted = vexa::TDescriptorReserve::CountOpenDescriptors();
    }
    const double countMs = MsSince(countStart) / CountRuns;

    std::printf("storm: %zu silent connections in %.0f ms (%d refused); closed by the server "
                "2 s later: %d\n",
                storm.size(), stormMs, refused, closedBeforeGateway);
    std::printf("gateway: bound to a client %.0f ms after it connected%s\n", boundMs,
                boundMs < 0 ? " (never, within 60 s)" : "");
    if (before.Valid && after.Valid) {
        std::printf("server: %.2f s CPU from the first storm connection to the binding; RSS "
                    "%llu kB\n",
                    after.CpuSeconds - before.CpuSeconds,
                    static_cast<unsigned long long>(after.RssKb));
    }
    std::printf("count of %d open descriptors: %.2f ms\n", counted, countMs);
    for (const int fd : storm) {
        ::close(fd);
    }
    // The storm is gone: the server settles, then five seconds of its CPU while only the pair
    // (idle) and the new gateway are left.
    ::usleep(3000000);
    const double tripAfter = pairClient >= 0 ? RoundTripMs(pairGateway, pairClient) : -1;
    const vexa::bench::TProcessSample idleStart = vexa::bench::SampleProcess(options.WatchPid);
    ::usleep(5000000);
    const vexa::bench::TProcessSample idleEnd = vexa::bench::SampleProcess(options.WatchPid);
    std::printf("pair bound before the storm: round trip %.2f ms before, %.2f ms during, "
                "%.2f ms after (-1: did not come back)\n",
                tripBefore, tripDuring, tripAfter);
    if (idleStart.Valid && idleEnd.Valid) {
        std::printf("server after the storm: %.2f %% of a core over 5 s\n",
                    (idleEnd.CpuSeconds - idleStart.CpuSeconds) / 5.0 * 100.0);
    }
    if (pairClient >= 0) {
        ::close(pairClient);
    }
    if (pairGateway >= 0) {
        ::close(pairGateway);
    }
    if (gateway >= 0) {
        ::close(gateway);
    }
    return 0;
}
