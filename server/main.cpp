// VexaServer program entry: prepares the process, finds the installation folder, and runs
// the server headless (the windowed front end is a separate wiring path).
#include "platform/paths.h"
#include "platform/socket.h"
#include "platform/stop_signal.h"
#include "server/core/headless_view.h"
#include "server/core/settings.h"
#include "server/headless_run.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <pthread.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

void PrintUsage() {
    std::fputs("Usage: VexaServer [--home DIR] [--headless] [--init-home] [RESTART 0|1]\n"
               "  --home DIR    installation folder (default: VEXA_HOME, else the program's "
               "folder)\n"
               "  --headless    run without windows (always the case in this build)\n"
               "  --init-home   write the default settings file when it is missing, then exit\n",
               stdout);
}

// Restart: the program replaces itself, so that the new run never sees the old one as a
// second copy and the process keeps its id for whoever watches it. Every descriptor we
// opened is close-on-exec or closed by now.
void RunAgain(const std::vector<std::string>& arguments) {
    std::vector<std::string> items = {"/proc/self/exe", "--home", vexa::Paths().Home().string()};
    items.insert(items.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& item : items) {
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);
    // Signals blocked for the stop descriptor would stay blocked across exec; the new run
    // blocks them again itself.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::perror("VexaServer: restart failed");
}

} // namespace

int main(int argc, char** argv) {
    bool initHome = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            return 0;
        }
        if (arg == "--init-home") {
            initHome = true;
        } else if (arg == "--home") {
            ++i;
        } else if (!arg.starts_with("--")) {
            positional.emplace_back(arg);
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
    std::vector<std::string> restartWith;
    const int code = vexa::RunHeadless(stop, positional, restartWith);
    vexa::SetView(nullptr);
    if (!restartWith.empty()) {
        RunAgain(restartWith);
    }
    return code;
}
