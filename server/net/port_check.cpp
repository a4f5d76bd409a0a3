// PortCheck: opens a listener the way the services do (so both agree on TIME_WAIT) and
// closes it at once; a listener that never accepted has nothing to drain.
#include "server/net/port_check.h"

#include "server/core/settings.h"
#include "server/net/listener.h"

#include <unistd.h>

namespace vexa {

namespace {
constexpr int PortCheckBacklog = 40;
}

bool PortCheck(int port, std::string_view bindAddressText) {
    if (port < 1 || port > 65535) {
        return false;
    }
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

} // namespace vexa
