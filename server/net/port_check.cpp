// PortCheck: opens a listener the way the services do (so both agree on TIME_WAIT) and
// closes it at once; a listener that never accepted has nothing to drain.
#include "server/net/port_check.h"

#include "server/core/settings.h"
#include "server/net/listener.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace vexa {

namespace {
constexpr int PortCheckBacklog = 40;
}

bool PortCheck(int port, std::string_view bindAddressText) {
    if (port < 1 || port > 65535) {
        return false;
    }
    // The listener gets SO_REUSEADDR just like the service listeners, so a port whose earlier
    // connections sit in TIME_WAIT passes here exactly when a service could bind it.
    const int fd = OpenListenerWithBacklog(port, bindAddressText, PortCheckBacklog, false);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool PortCheck(int port) {
    return PortCheck(port, CurrentSettings()->ListenIP);
}

bool PortHeldByThisProcess(int port) {
    if (port < 1 || port > 65535) {
        return false;
    }
    // Lists this process's descriptors; if the listing cannot be opened the answer is false, the
    // same as when no listener is found.
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return false;
    }
    // The listing's own descriptor is skipped, and names that are not numbers, such as . and ..,
    // fail from_chars.
    const int own = ::dirfd(folder);
    bool held = false;
    while (const dirent* entry = ::readdir(folder)) {
        int fd = -1;
        const std::string_view name = entry->d_name;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() ||
            fd == own) {
            continue;
        }
        // A descriptor closed or reused meanwhile fails a call or is simply another socket.
        int type = 0;
        int listening = 0;
        socklen_t length = sizeof type;
        // Only stream sockets in the listening state count: a connected socket on the same port is
        // passed over, and so is a descriptor that is not a socket, because getsockopt fails on
        // it.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
            continue;
        }
        length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
            listening == 0) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t addressLength = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
            continue;
        }
        int boundPort = -1;
        // IPv4 and IPv6 listeners are matched by port alone, whatever their address; other
        // families leave boundPort at -1, which never equals a port in 1..65535.
        if (address.ss_family == AF_INET) {
            sockaddr_in v4{};
            std::memcpy(&v4, &address, sizeof v4);
            boundPort = ntohs(v4.sin_port);
        } else if (address.ss_family == AF_INET6) {
            sockaddr_in6 v6{};
            std::memcpy(&v6, &address, sizeof v6);
            boundPort = ntohs(v6.sin6_port);
        }
        // The first match ends the scan, and the directory is closed after it.
        if (boundPort == port) {
            held = true;
            break;
        }
    }
    ::closedir(folder);
    return held;
}

} // namespace vexa
