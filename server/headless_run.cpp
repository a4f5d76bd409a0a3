// The headless runner: the server's life on a main loop of its own, ended by SIGTERM or
// SIGINT exactly as by the menu's Exit; SIGHUP stands for the settings dialog it lacks.
#include "server/headless_run.h"

#include "server/core/main_loop.h"
#include "server/server_life.h"

namespace vexa {

int RunHeadless(TStopSignal& stop, TReloadSignal& reload, const std::vector<std::string>& arguments,
                std::vector<std::string>& restartWith) {
    TMainLoop loop;
    TServerLife life(loop, arguments);
    loop.WatchDescriptor(stop.Descriptor(), [&] {
        if (stop.Requested()) {
            life.Exit(0);
        }
    });
    loop.WatchDescriptor(reload.Descriptor(), [&] {
        if (reload.Take()) {
            life.ApplySettingsFile();
        }
    });
#ifdef VEXA_TEST_HOOKS
    // Tests of the restart (builds with the tests only): the menu's Restart on a serving
    // server, asked for by VEXA_TEST_RESTART_AFTER_MS (looked at that often once the
    // services run); a run that a restart started does not restart again.
    if (const int after = TimerPeriodMs("VEXA_TEST_RESTART_AFTER_MS", 0);
        after > 0 && (arguments.empty() || arguments[0] != "RESTART")) {
        const int timer = loop.AddTimer(after, false, [&, asked = false]() mutable {
            if (!asked && life.ServicesRunning()) {
                asked = true;
                life.Restart();
            }
        });
        loop.SetEnabled(timer, true);
    }
#endif
    life.Begin();
    const int code = loop.Run();
    restartWith = life.RestartArguments();
    return code;
}

} // namespace vexa
