// VexaServer program entry: prepares the process, finds the installation folder, and runs
// the server with its windows when a display can be used, headless otherwise or when asked.
#include "common/access_key.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/process_list.h"
#include "platform/socket.h"
#include "platform/stop_signal.h"
#include "server/core/headless_view.h"
#include "server/core/settings.h"
#include "server/headless_run.h"
#include "server/ui/windowed_run.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

void PrintUsage() {
    std::fputs("Usage: VexaServer [--home DIR] [--headless] [--init-home] [--new-access-key] "
               "[RESTART 0|1]\n"
               "  --home DIR    installation folder (default: VEXA_HOME, else the program's "
               "folder)\n"
               "  --headless    run without windows (also the case without a display)\n"
               "  --init-home   write the default settings file when it is missing, then exit\n"
               "  --new-access-key  make a new access key, write it to confign.ini and "
               "VexaViewer.ini, print it, then exit\n",
               stdout);
}

// A key of the installation's own, for the server and for the viewer beside it (both read
// it from their settings files; a running server takes it with its next settings reload).
// Other service tools must be given the printed key by hand.
int WriteNewAccessKey() {
    const auto key = vexa::NewAccessKey();
    if (!key) {
        std::fputs("VexaServer: no random source for a new access key\n", stderr);
        return 1;
    }
    const auto serverFile = vexa::Paths().Join(vexa::SettingsFileName);
    if (!vexa::StoreAccessKey(serverFile, *key)) {
        std::fprintf(stderr, "VexaServer: cannot write %s\n", serverFile.c_str());
        return 1;
    }
    const auto viewerFile = vexa::Paths().Join("VexaViewer.ini");
    vexa::TIniFile viewer(viewerFile);
    std::error_code error;
    const bool viewerReadable = viewer.Loaded() || !std::filesystem::exists(viewerFile, error);
    if (viewerReadable) {
        viewer.WriteString("VexaViewer", "AccessKey", *key);
    }
    if (!viewerReadable || !viewer.UpdateFile()) {
        std::fprintf(stderr, "VexaServer: the key is in %s but cannot be written to %s\n",
                     serverFile.c_str(), viewerFile.c_str());
        std::printf("%s\n", key->c_str());
        return 1;
    }
    std::printf("%s\n", key->c_str());
    return 0;
}

// Restart: the program replaces itself, so that the new run never sees the old one as a
// second copy and the process keeps its id for whoever watches it. It runs again from its
// own path (a newer program installed there meanwhile is the one that runs), so that the
// process keeps its name for ps, pgrep and the service manager; /proc/self/exe would name it
// "exe". Every descriptor we opened is close-on-exec or closed by now.
void RunAgain(const std::vector<std::string>& arguments, bool headless) {
    std::error_code error;
    std::filesystem::path program = vexa::OwnProgramFile();
    if (program.empty() || !std::filesystem::exists(program, error)) {
        program = "/proc/self/exe"; // the file is gone: at least the same program again
    }
    std::vector<std::string> items = {program.string(), "--home", vexa::Paths().Home().string()};
    // A server run headless by choice stays so: a display may well be there.
    if (headless) {
        items.emplace_back("--headless");
    }
    items.insert(items.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& item : items) {
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);
    // Stop signals blocked for the stop descriptor would stay blocked across exec; the new
    // run blocks them again itself. A reload asked for meanwhile stays blocked, so that it
    // waits for the new run's reload descriptor instead of ending the process.
    sigset_t reloadOnly;
    sigemptyset(&reloadOnly);
    sigaddset(&reloadOnly, SIGHUP);
    pthread_sigmask(SIG_SETMASK, &reloadOnly, nullptr);
    ::execv(program.c_str(), argv.data());
    std::perror("VexaServer: restart failed");
}

} // namespace

// Read by LeakSanitizer alone (sanitizer builds). The session-bus library that the windows
// load keeps one buffer until the process ends; that is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
    bool initHome = false;
    bool newAccessKey = false;
    bool headless = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            return 0;
        }
        if (arg == "--init-home") {
            initHome = true;
        } else if (arg == "--new-access-key") {
            newAccessKey = true;
        } else if (arg == "--headless") {
            headless = true;
        } else if (arg == "--home") {
            ++i;
        } else if (!arg.starts_with("--")) {
            positional.emplace_back(arg);
        }
    }

    // Before any thread exists: the stop signals must be blocked in every thread.
    vexa::TStopSignal stop;
    vexa::TReloadSignal reload;
    vexa::PrepareProcessForSockets();
    vexa::SetPaths(vexa::TPaths::FromCommandLine(argc, argv));

    if (newAccessKey) {
        return WriteNewAccessKey();
    }
    if (initHome) {
        const auto file = vexa::Paths().Join(vexa::SettingsFileName);
        if (std::filesystem::exists(file)) {
            return 0;
        }
        return vexa::WriteDefaultSettingsFile(file) ? 0 : 1;
    }

    std::vector<std::string> restartWith;
    std::optional<int> code;
    if (!headless) {
        code = vexa::RunWindowedIfPossible(argc, argv, stop, reload, positional, restartWith);
    }
    if (!code) {
        vexa::THeadlessView view;
        vexa::SetView(&view);
        code = vexa::RunHeadless(stop, reload, positional, restartWith);
        vexa::SetView(nullptr);
    }
    if (!restartWith.empty()) {
        RunAgain(restartWith, headless);
    }
    return *code;
}
