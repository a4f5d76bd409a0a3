// Other processes: listing them by executable, reading what another copy was started with,
// and starting, stopping and waiting for companion programs. Starts programs directly
// (never through a shell) and never signals anything but one positive process id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

struct TProcessInfo {
    int Pid = 0;
    // The file the process runs, symlinks resolved; empty when it cannot be read (processes
    // of other users, kernel threads, processes that ended while being listed).
    std::filesystem::path Exe;
};

// Every process in /proc, in ascending pid order, this one included. A program whose file
// was replaced or deleted while it runs is listed under its old path (the kernel's
// " (deleted)" mark is dropped), because it is still that program running.
std::vector<TProcessInfo> ListProcesses();

// The file this process runs, as ListProcesses names it: a program whose file was replaced
// while it ran gets the path it was started from, where its replacement now is. Empty when
// /proc cannot tell.
std::filesystem::path OwnProgramFile();

// Pids of the other processes that run the given file. The path is resolved the way the
// kernel reports it (symlinks followed), so "/bin/x" finds a process started as "/usr/bin/x".
std::vector<int> ProcessesRunning(const std::filesystem::path& exe);

// Whether another process runs a file with exactly this name ("Keepwarden"); names are
// compared as they are, since file names on Linux differ by case.
bool IsProcessRunning(std::string_view exeFileName);

// Starts the program with the arguments (argv[0] is the program's path, added here; args
// are what follows it) in workingDir (the current
// folder when empty). The child gets default signal handlers, an empty signal mask and no
// descriptors but 0-2, so it neither inherits ignored SIGPIPE nor keeps our listening
// sockets open. Returns its pid, or -1 with errno set to the reason.
int StartProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& workingDir = {});

// SIGTERM to one process. Refuses pid <= 0, which kill() would read as a whole group or
// every process we may signal.
bool TerminateProcess(int pid);

// Waits at most timeoutMs for the process to end. A child started by StartProcess is reaped,
// so it leaves no zombie; any other process counts as ended once it is gone or a zombie.
// Returns whether it ended in time.
bool WaitProcess(int pid, int timeoutMs);

// Reaps the children started by StartProcess that have ended meanwhile, without waiting.
// Companions are started and forgotten; without this each one that ends stays a zombie.
void ReapFinishedChildren();

// The value of one environment variable of a process (the text after "name="), or nothing
// when the process cannot be read or has no such variable. A process still inside exec
// (just started) may briefly read as having no environment and no arguments.
std::optional<std::string> ReadProcessEnvironmentValue(int pid, std::string_view name);

// The command line of a process, argv[0] first; empty when it cannot be read.
std::vector<std::string> ProcessArguments(int pid);

// Splits NUL-separated text (/proc/<pid>/environ and cmdline) into its items. A last item
// without its NUL is kept; the bytes come from another process and are taken as they are.
std::vector<std::string> SplitNulSeparated(std::string_view bytes);

} // namespace vexa
