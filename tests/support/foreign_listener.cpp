// The child only waits on a pipe and exits when it closes: after fork() in a process with
// threads it may call nothing but async-signal-safe functions.
#include "tests/support/foreign_listener.h"

#include "tests/support/loopback.h"

#include <sys/wait.h>
#include <unistd.h>

namespace vexa::test_support {

TForeignListener::TForeignListener() {
    TLoopbackListener listener = ListenLoopback();
    int pipeFds[2] = {-1, -1};
    if (!listener.Fd.Valid() || ::pipe(pipeFds) != 0) {
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[1]);
        char byte = 0;
        while (::read(pipeFds[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(pipeFds[0]);
    if (child < 0) {
        ::close(pipeFds[1]);
        return;
    }
    Child = child;
    Release = pipeFds[1];
    ListenPort = listener.Port;
    // listener's descriptor closes here: from now on only the child holds the port.
}

TForeignListener::~TForeignListener() {
    if (Release >= 0) {
        ::close(Release);
    }
    if (Child > 0) {
        int status = 0;
        ::waitpid(Child, &status, 0);
    }
}

} // namespace vexa::test_support
