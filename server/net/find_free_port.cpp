// Automatic channel ports: one pass over the rows marks the ports in use, then the search
// walks the marks. Never opens or probes a socket; the port is only reserved by the row
// that stores it.
#include "server/net/find_free_port.h"

#include "common/gateway_number.h"
#include "server/core/settings.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <bitset>

namespace vexa {
namespace {

constexpr std::int64_t HighestPort = 65535;

// The first port in [from, to] not marked used, or 0.
std::uint32_t FirstFree(const std::bitset<HighestPort + 1>& used, std::int64_t from,
                        std::int64_t to) {
    from = std::max<std::int64_t>(from, 1);
    to = std::min(to, HighestPort);
    for (std::int64_t port = from; port <= to; ++port) {
        if (!used[static_cast<std::size_t>(port)]) {
            return static_cast<std::uint32_t>(port);
        }
    }
    return 0;
}

} // namespace

std::uint32_t FindFreePort(std::int64_t autoPortBegin) {
    // A port some listener of ours already wants would never open as a channel (or would
    // take the other one's port): both channel ports of every row, the server ports of the
    // fixed-port rows and the server's own ports.
    std::bitset<HighestPort + 1> used;
    const int count = Count();
    for (int row = 1; row <= count; ++row) {
        const TGateDesc& desc = RegTable[row];
        used.set(desc.PortNum1);
        used.set(desc.PortNum2);
        if (const auto serverPort = FixedRowPort(desc.Ver, desc.IDD);
            serverPort && *serverPort >= 0 && *serverPort <= HighestPort) {
            used.set(static_cast<std::size_t>(*serverPort));
        }
    }
    const auto settings = CurrentSettings();
    for (const int port : ServerOwnPorts(*settings)) {
        used.set(static_cast<std::size_t>(port));
    }
    const std::int64_t autoPortNumber = settings->AutoPortNumber;
    std::uint32_t port = FirstFree(used, autoPortBegin, HighestPort);
    if (port == 0) {
        port = FirstFree(used, autoPortNumber, autoPortBegin - 1);
    }
    LastAutoPort = port != 0 ? port : static_cast<std::uint32_t>(autoPortNumber);
    return port;
}

} // namespace vexa
