/*
 * Runs the server binary as a child process: the constructor prepares the folder, ports and
 * environment, Start spawns the process with stderr going to a log file there, and the wait, stop
 * and kill methods poll or collect it. Pid is the shared state: above 0 while a child is known,
 * and Reap sets it back to -1 and stores ExitCode once waitpid collects the child. Start must come
 * before any wait; Stop and Kill on an ended server only return the stored code. A server in an
 * existing folder gets no settings, ports 0 and a log name of its own.
 */
#include "tests/support/server_process.h"

#include "tests/support/loopback.h"
#include "tests/support/proc_sockets.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vexa::test_support {
TServerProcess::TServerProcess(TServerOptions options)
    : OwnHome(options.ExistingHome.empty() ? std::make_unique<TTempFolder>("vexa-server")
                                           : nullptr),
      HomeFolder(OwnHome ? OwnHome->Path() : options.ExistingHome),
      OpenFileLimit(options.OpenFileLimit), Account(options.Account) {
    // These short periods come first, so entries from the options, added after them, replace them
    // in Start, where the later entry of a name wins.
    Environment = {"VEXA_SYNC_PERIOD_MS=500", "VEXA_DISPLAY_PERIOD_MS=500"};
    Environment.insert(Environment.end(), options.Environment.begin(), options.Environment.end());
    if (!OwnHome) {
        // Two servers on one folder keep their logs apart.
        static std::atomic<int> serial{0};
        // A process-wide counter gives each such server its own log, stderr-0.log, then
        // stderr-1.log; returning here leaves both ports at 0 and writes no settings.
        LogName = "stderr-" + std::to_string(serial.fetch_add(1)) + ".log";
        return;
    }
    GatePort = FreeLoopbackPort();
    // The loop only keeps the client port from equalling the gateway port.
    do {
        OutPort = FreeLoopbackPort();
    } while (OutPort == GatePort);
    if (options.CopyLanguages) {
        std::filesystem::copy(std::filesystem::path(VEXA_SOURCE_DIR) / "resources" / "Language",
                              HomeFolder / "Language", std::filesystem::copy_options::recursive);
    }
    if (options.WriteSettings) {
        std::ofstream ini(HomeFolder / "confign.ini");
        // ExtraSettings follows verbatim, so each of its lines lands in section main.
        ini << "[main]\nPortIn=" << GatePort << "\nPortOut=" << OutPort
            << "\nPortThru=0\nListenIP=127.0.0.1\n"
            << options.ExtraSettings;
    }
}

TServerProcess::~TServerProcess() {
    // Stopped before OwnHome goes, so that nothing writes into a folder being removed.
    if (Pid > 0) {
        // SIGTERM with five seconds to exit, then SIGKILL through Stop.
        Stop(std::chrono::seconds(5));
    }
}

bool TServerProcess::Start(const std::vector<std::string>& extraArguments) {
    std::vector<std::string> arguments = {VEXA_SERVER_BINARY, "--headless", "--home",
                                          HomeFolder.string()};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    // Wrappers are prepended, so with both set the command is setpriv, then the shell, then the
    // server. In sh -c the first word after the script becomes $0 and the rest $@, so exec "$0"
    // "$@" runs the server with its arguments unchanged.
    if (OpenFileLimit > 0) {
        // posix_spawn cannot set a limit in the child; the shell sets it (soft and hard) and
        // then becomes the server, so the process id stays the server's.
        arguments.insert(arguments.begin(),
                         {"/bin/sh", "-c",
                          "ulimit -n " + std::to_string(OpenFileLimit) + " && exec \"$0\" \"$@\""});
    }
    if (!Account.empty()) {
        const passwd* account = ::getpwnam(Account.c_str());
        if (!account) {
            // An unknown account makes Start fail before anything is spawned.
            return false;
        }
        arguments.insert(arguments.begin(),
                         {"/usr/bin/setpriv", "--reuid=" + std::to_string(account->pw_uid),
                          "--regid=" + std::to_string(account->pw_gid), "--init-groups", "--"});
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        // argv points into the strings of arguments, which must live until posix_spawn has run.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string logPath = (HomeFolder / LogName).string();
    // stderr is the log, truncated at each start, so a restart of this object begins a fresh log;
    // stdout is discarded.
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The test runner may block signals in its threads; the server must start clean.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // Our entries replace inherited ones of the same name (later entries win).
    std::vector<std::string> variables;
    for (char** item = environ; item && *item; ++item) {
        variables.emplace_back(*item);
    }
    for (const std::string& entry : Environment) {
        // The name keeps its '=', so "VEXA_X=" does not also remove an inherited "VEXA_X2=".
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(variables, [&](const std::string& v) { return v.starts_with(name); });
        variables.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn searches no PATH, so argv[0] must be a full path; it returns its error instead
    // of setting errno.
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        return false;
    }
    Pid = pid;
    // Clears the code of an earlier run so it is not reported for this one.
    ExitCode = -1;
    return true;
}

void TServerProcess::Kill() {
    if (Pid > 0) {
        ::kill(Pid, SIGKILL);
        Reap(true);
    }
}

bool TServerProcess::Reap(bool block) {
    if (Pid <= 0) {
        return true;
    }
    int status = 0;
    // With WNOHANG a running child gives 0, which differs from Pid, so Reap reports false;
    // blocking waits for the end.
    const pid_t done = ::waitpid(Pid, &status, block ? 0 : WNOHANG);
    if (done != Pid) {
        return false;
    }
    // A death by signal, such as SIGKILL or a crash, stores -1, so only a normal exit gives a code
    // of 0 or more.
    ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    Pid = -1;
    return true;
}

bool TServerProcess::Running() {
    // Running reaps as a side effect: the first call after the child ends collects it and stores
    // ExitCode.
    return Pid > 0 && !Reap(false);
}

std::string TServerProcess::Log() const {
    std::ifstream file(HomeFolder / LogName);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

bool TServerProcess::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) {
    // The wait also ends when the process does, so a dead server is not waited on for the whole
    // timeout; the last check tells found from ended.
    return WaitUntil([&] { return Log().find(text) != std::string::npos || !Running(); },
                     timeout) &&
           Log().find(text) != std::string::npos;
}

bool TServerProcess::WaitForListening(int port, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return IsListening(port) || !Running(); }, timeout, 50ms) &&
           IsListening(port);
}

bool TServerProcess::WaitForRouting(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // One end time spans both waits; the client port gets whatever time remains, at least zero.
    if (!WaitForListening(GatePort, timeout)) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return WaitForListening(OutPort, std::max(left, std::chrono::milliseconds(0)));
}

int TServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
    WaitUntil([&] { return !Running(); }, timeout);
    // Pid still above 0 means the child did not end within the time.
    return Pid > 0 ? -1 : ExitCode;
}

int TServerProcess::Stop(std::chrono::milliseconds timeout) {
    if (Pid <= 0) {
        return ExitCode;
    }
    ::kill(Pid, SIGTERM);
    // Pid at or below 0 with a code of -1 means the process died by a signal during the wait: no
    // SIGKILL is sent and -1 is returned.
    if (WaitForExit(timeout) >= 0 || Pid <= 0) {
        return ExitCode;
    }
    ::kill(Pid, SIGKILL);
    Reap(true);
    return -1;
}

std::filesystem::path FolderOthersCannotPass() {
    for (auto folder = std::filesystem::path(VEXA_SERVER_BINARY).parent_path();
         folder != folder.root_path(); folder = folder.parent_path()) {
        struct stat info {};
        // Walks upward from the binary's folder and returns the first folder that cannot be read
        // or lacks the others-execute bit other accounts need to pass it; the root is never
        // checked.
        if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
            return folder;
        }
    }
    return {};
}

} // namespace vexa::test_support
