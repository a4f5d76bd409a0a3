// The headless runner: the server's life on a main loop of its own, ended by SIGTERM or
// SIGINT exactly as by the menu's Exit.
#include "server/headless_run.h"

#include "server/core/main_loop.h"
#include "server/server_life.h"

namespace vexa {

int RunHeadless(TStopSignal& stop, const std::vector<std::string>& arguments,
                std::vector<std::string>& restartWith) {
    TMainLoop loop;
    TServerLife life(loop, arguments);
    loop.WatchDescriptor(stop.Descriptor(), [&] {
        if (stop.Requested()) {
            life.Exit(0);
        }
    });
    life.Begin();
    const int code = loop.Run();
    restartWith = life.RestartArguments();
    return code;
}

} // namespace vexa
