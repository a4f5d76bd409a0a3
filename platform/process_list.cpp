// The process list from /proc and companion programs started with posix_spawn. Everything
// read from /proc belongs to another process and is treated as untrusted, bounded text;
// nothing here ever runs a shell or signals anything but one positive pid.
#include "platform/process_list.h"

#include "platform/file_util.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vexa {
namespace {

constexpr std::string_view DeletedMark = " (deleted)";
// /proc/<pid>/environ and cmdline are bounded by the kernel's argument limits; anything
// larger than this is not a command line we want to hold.
constexpr std::size_t MaxProcTextBytes = 4u << 20;
constexpr auto WaitStep = std::chrono::milliseconds(10);

// Children started here and not yet reaped. Only these are ever passed to waitpid, so a
// child that some other part of the program waits for is never reaped behind its back.
struct TChildren {
    std::mutex Lock;
    std::vector<int> Pids;
};

TChildren& Children() {
    static TChildren children;
    return children;
}

void RememberChild(int pid) {
    TChildren& children = Children();
    std::lock_guard lock(children.Lock);
    children.Pids.push_back(pid);
}

bool IsOurChild(int pid) {
    TChildren& children = Children();
    std::lock_guard lock(children.Lock);
    return std::find(children.Pids.begin(), children.Pids.end(), pid) != children.Pids.end();
}

void ForgetChild(int pid) {
    TChildren& children = Children();
    std::lock_guard lock(children.Lock);
    std::erase(children.Pids, pid);
}

// Reaps one remembered child when it has ended. True when it is gone for good (reaped now,
// or no longer our child to wait for).
bool TryReap(int pid) {
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            ForgetChild(pid);
            return true;
        }
        if (result == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        // ECHILD: reaped elsewhere or SIGCHLD is ignored; either way nothing is left to wait for.
        ForgetChild(pid);
        return true;
    }
}

std::filesystem::path ProcFile(int pid, const char* name) {
    return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

// A process that is gone or a zombie has ended; a zombie that is not ours is its parent's
// business to reap.
bool HasEnded(int pid) {
    const auto stat = ReadTextFile(ProcFile(pid, "stat"), 4096);
    if (!stat) {
        return true;
    }
    // "pid (comm) S ...": comm may itself hold blanks and parentheses, so the state is the
    // first field after the last ')'.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) {
        return false;
    }
    const char state = (*stat)[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

std::optional<int> PidFromName(std::string_view name) {
    int pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

std::filesystem::path ExeOf(int pid) {
    std::error_code error;
    std::string exe = std::filesystem::read_symlink(ProcFile(pid, "exe"), error).string();
    if (error) {
        return {};
    }
    if (exe.ends_with(DeletedMark)) {
        exe.resize(exe.size() - DeletedMark.size());
    }
    return exe;
}

std::optional<std::vector<std::string>> ReadNulSeparated(int pid, const char* name) {
    const auto bytes = ReadTextFile(ProcFile(pid, name), MaxProcTextBytes);
    if (!bytes) {
        return std::nullopt;
    }
    return SplitNulSeparated(*bytes);
}

} // namespace

std::vector<std::string> SplitNulSeparated(std::string_view bytes) {
    std::vector<std::string> items;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\0');
        items.emplace_back(bytes.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        bytes.remove_prefix(end + 1);
    }
    return items;
}

std::filesystem::path OwnProgramFile() {
    return ExeOf(static_cast<int>(::getpid()));
}

std::vector<TProcessInfo> ListProcesses() {
    std::vector<TProcessInfo> processes;
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc", error);
    if (error) {
        return processes;
    }
    for (const auto& entry : entries) {
        if (const auto pid = PidFromName(entry.path().filename().native())) {
            processes.push_back({*pid, ExeOf(*pid)});
        }
    }
    std::sort(processes.begin(), processes.end(),
              [](const TProcessInfo& a, const TProcessInfo& b) { return a.Pid < b.Pid; });
    return processes;
}

std::vector<int> ProcessesRunning(const std::filesystem::path& exe) {
    std::vector<int> pids;
    if (exe.empty()) {
        return pids;
    }
    std::error_code error;
    std::filesystem::path wanted = std::filesystem::weakly_canonical(exe, error);
    if (error) {
        wanted = exe.lexically_normal();
    }
    const int self = static_cast<int>(::getpid());
    for (const TProcessInfo& process : ListProcesses()) {
        if (process.Pid != self && process.Exe == wanted) {
            pids.push_back(process.Pid);
        }
    }
    return pids;
}

bool IsProcessRunning(std::string_view exeFileName) {
    if (exeFileName.empty()) {
        return false;
    }
    const int self = static_cast<int>(::getpid());
    for (const TProcessInfo& process : ListProcesses()) {
        if (process.Pid != self && !process.Exe.empty() &&
            process.Exe.filename().native() == exeFileName) {
            return true;
        }
    }
    return false;
}

int StartProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& workingDir) {
    std::vector<std::string> argvText;
    argvText.reserve(args.size() + 1);
    argvText.push_back(program.string());
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argvText.size() + 1);
    for (std::string& arg : argvText) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // A program that is not there is not spawned: the spawn would fail all the same, but only
    // after copying and then closing our whole descriptor table (tens of thousands of
    // connections), and the watchdog asks for a missing companion every few seconds.
    const std::filesystem::path resolved =
        program.is_relative() && !workingDir.empty() ? workingDir / program : program;
    if (::access(resolved.c_str(), X_OK) != 0) {
        return -1;
    }

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int error = posix_spawnattr_init(&attr);
    if (error != 0) {
        errno = error;
        return -1;
    }
    error = posix_spawn_file_actions_init(&actions);
    if (error != 0) {
        posix_spawnattr_destroy(&attr);
        errno = error;
        return -1;
    }

    // Ignored signals survive exec: without this a companion would inherit our ignored
    // SIGPIPE, and a signal mask of whichever thread starts it.
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    error = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&attr, &emptyMask);
    }
    if (error == 0) {
        error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (error == 0 && !workingDir.empty()) {
        error = posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    }
    // A companion that inherited a listening socket would hold our port after we exit.
    if (error == 0) {
        error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }

    pid_t pid = -1;
    if (error == 0) {
        error = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        errno = error;
        return -1;
    }
    RememberChild(static_cast<int>(pid));
    return static_cast<int>(pid);
}

bool TerminateProcess(int pid) {
    if (pid <= 0) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

bool WaitProcess(int pid, int timeoutMs) {
    if (pid <= 0) {
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const bool ended = IsOurChild(pid) ? TryReap(pid) : HasEnded(pid);
        if (ended) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(WaitStep, deadline - now));
    }
}

void ReapFinishedChildren() {
    std::vector<int> pids;
    {
        TChildren& children = Children();
        std::lock_guard lock(children.Lock);
        pids = children.Pids;
    }
    for (const int pid : pids) {
        TryReap(pid);
    }
}

std::optional<std::string> ReadProcessEnvironmentValue(int pid, std::string_view name) {
    if (pid <= 0 || name.empty() || name.find('=') != std::string_view::npos) {
        return std::nullopt;
    }
    const auto items = ReadNulSeparated(pid, "environ");
    if (!items) {
        return std::nullopt;
    }
    // The first definition counts, as getenv() in that process would see it.
    for (const std::string& item : *items) {
        if (item.size() > name.size() && item[name.size()] == '=' && item.starts_with(name)) {
            return item.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

std::vector<std::string> ProcessArguments(int pid) {
    if (pid <= 0) {
        return {};
    }
    return ReadNulSeparated(pid, "cmdline").value_or(std::vector<std::string>{});
}

} // namespace vexa
