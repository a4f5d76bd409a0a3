// VexaServer program entry: prepares the process, finds the installation folder, and runs
// the server headless (the windowed front end is a separate wiring path).
#include "platform/paths.h"
#include "platform/socket.h"
#include "platform/stop_signal.h"
#include "server/core/headless_view.h"
#include "server/core/settings.h"
#include "server/headless_run.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace {

void PrintUsage() {
    std::fputs("Usage: VexaServer [--home DIR] [--headless] [--init-home] [RESTART 0|1]\n"
               "  --home DIR    installation folder (default: VEXA_HOME, else the program's "
               "folder)\n"
               "  --headless    run without windows (always the case in this build)\n"
               "  --init-home   write the default settings file when it is missing, then exit\n",
               stdout);
}

} // namespace

int main(int argc, char** argv) {
    bool initHome = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            return 0;
        }
        if (arg == "--init-home") {
            initHome = true;
        }
    }

    // Before any thread exists: the stop signals must be blocked in every thread.
    vexa::TStopSignal stop;
    vexa::PrepareProcessForSockets();
    vexa::SetPaths(vexa::TPaths::FromCommandLine(argc, argv));

    if (initHome) {
        const auto file = vexa::Paths().Join(vexa::SettingsFileName);
        if (std::filesystem::exists(file)) {
            return 0;
        }
        return vexa::WriteDefaultSettingsFile(file) ? 0 : 1;
    }

    vexa::THeadlessView view;
    vexa::SetView(&view);
    const int code = vexa::RunHeadless(stop);
    vexa::SetView(nullptr);
    return code;
}
