// The process list and companion programs, with /bin/sleep and /usr/bin/touch as companions.
#include "platform/file_util.h"
#include "platform/process_list.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

// The kernel fills in a new program's arguments and environment just after the parent
// resumes from posix_spawn; until then /proc shows them empty.
constexpr auto ExecDeadline = 5s;

// A started /bin/sleep that is always terminated and reaped, even when a check fails.
class TSleeper {
  public:
    TSleeper() : Pid(StartProcess("/bin/sleep", {"30"})) {
        if (Pid > 0) {
            WaitUntil([this] { return ProcessArguments(Pid).size() == 2; }, ExecDeadline);
        }
    }
    ~TSleeper() {
        if (Pid > 0) {
            TerminateProcess(Pid);
            WaitProcess(Pid, 5000);
        }
    }
    TSleeper(const TSleeper&) = delete;
    TSleeper& operator=(const TSleeper&) = delete;
    const int Pid;
};

bool Contains(const std::vector<int>& pids, int pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(ProcessList, ThisProcessIsListedWithItsExecutable) {
    const auto processes = ListProcesses();
    const auto self = std::find_if(processes.begin(), processes.end(),
                                   [](const TProcessInfo& p) { return p.Pid == ::getpid(); });
    ASSERT_NE(self, processes.end());
    EXPECT_EQ(self->Exe, std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_EQ(self->Exe.filename(), "vexa_platform_tests");
    EXPECT_TRUE(
        std::is_sorted(processes.begin(), processes.end(),
                       [](const TProcessInfo& a, const TProcessInfo& b) { return a.Pid < b.Pid; }));

    // Looking for our own file never finds ourselves: "another copy" means another process.
    EXPECT_FALSE(Contains(ProcessesRunning(self->Exe), ::getpid()));
}

TEST(ProcessList, StartedProgramIsFoundTerminatedAndReaped) {
    TSleeper sleeper;
    ASSERT_GT(sleeper.Pid, 0);

    // /bin is a link on merged-/usr systems; the kernel reports the resolved path.
    EXPECT_TRUE(Contains(ProcessesRunning("/bin/sleep"), sleeper.Pid));
    EXPECT_TRUE(Contains(ProcessesRunning("/usr/bin/../bin/sleep"), sleeper.Pid));
    EXPECT_TRUE(IsProcessRunning("sleep"));
    EXPECT_FALSE(IsProcessRunning("SLEEP"));
    EXPECT_FALSE(IsProcessRunning("slee"));
    EXPECT_EQ(ProcessArguments(sleeper.Pid), (std::vector<std::string>{"/bin/sleep", "30"}));

    // Still running: a short wait ends without it.
    EXPECT_FALSE(WaitProcess(sleeper.Pid, 30));

    ASSERT_TRUE(TerminateProcess(sleeper.Pid));
    ASSERT_TRUE(WaitProcess(sleeper.Pid, 10000));
    // Reaped, not a zombie: the pid is gone from /proc.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(sleeper.Pid)));
    EXPECT_FALSE(Contains(ProcessesRunning("/bin/sleep"), sleeper.Pid));
}

TEST(ProcessList, StartRunsInTheWorkingFolderWithTheArguments) {
    test_support::TTempFolder folder;
    const int pid = StartProcess("/usr/bin/touch", {"made here", "-"}, folder.Path());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitProcess(pid, 10000));
    // The blank stays inside one argument: no shell splits it.
    EXPECT_TRUE(std::filesystem::exists(folder / "made here"));
    EXPECT_FALSE(std::filesystem::exists(folder / "made"));
}

TEST(ProcessList, StartOfAMissingProgramFails) {
    test_support::TTempFolder folder;
    errno = 0;
    EXPECT_EQ(StartProcess(folder / "Keepwarden", {}), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(StartProcess("/bin/sleep", {"1"}, folder / "missing"), -1);
}

TEST(ProcessList, ChildInheritsNeitherIgnoredSignalsNorDescriptors) {
    // The server ignores SIGPIPE and opens sockets; its companions must not inherit either.
    test_support::TTempFolder folder;
    const auto openFile = folder / "held-open";
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    // Deliberately without O_CLOEXEC, as a descriptor some library opened carelessly.
    const int fd = ::open(openFile.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 3);

    TSleeper sleeper;
    ::close(fd);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_GT(sleeper.Pid, 0);

    // The child may open files of its own while it starts (locale data); ours must not be
    // among its descriptors.
    const std::string proc = "/proc/" + std::to_string(sleeper.Pid);
    int descriptors = 0;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code error;
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), error), openFile)
            << entry.path().filename();
        ++descriptors;
    }
    EXPECT_GE(descriptors, 3);

    const auto status = ReadTextFile(proc + "/status");
    ASSERT_TRUE(status.has_value());
    const std::size_t at = status->find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    const unsigned long long ignored = std::strtoull(status->c_str() + at + 8, nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status->substr(at, 30);
}

TEST(ProcessList, EnvironmentOfAnotherProcessIsReadable) {
    ASSERT_EQ(::setenv("VEXA_HOME", "/srv/other copy", 1), 0);
    TSleeper sleeper;
    ::unsetenv("VEXA_HOME");
    ASSERT_GT(sleeper.Pid, 0);

    EXPECT_TRUE(
        WaitUntil([&] { return ReadProcessEnvironmentValue(sleeper.Pid, "PATH").has_value(); },
                  ExecDeadline));
    EXPECT_EQ(ReadProcessEnvironmentValue(sleeper.Pid, "VEXA_HOME"), "/srv/other copy");
    EXPECT_EQ(ReadProcessEnvironmentValue(sleeper.Pid, "VEXA_HOM"), std::nullopt);
    EXPECT_EQ(ReadProcessEnvironmentValue(sleeper.Pid, "VEXA_HOME=/srv"), std::nullopt);
    EXPECT_EQ(ReadProcessEnvironmentValue(sleeper.Pid, ""), std::nullopt);
}

TEST(ProcessList, GoneProcessesReadAsNothing) {
    // Pids above pid_max never exist.
    const int gone = 1 << 30;
    EXPECT_EQ(ReadProcessEnvironmentValue(gone, "PATH"), std::nullopt);
    EXPECT_TRUE(ProcessArguments(gone).empty());
    EXPECT_TRUE(ProcessArguments(-1).empty());
    EXPECT_TRUE(WaitProcess(gone, 0));
    EXPECT_FALSE(WaitProcess(0, 0));
    EXPECT_FALSE(TerminateProcess(gone));
}

TEST(ProcessList, NulSeparatedTextSplits) {
    using namespace std::string_literals;
    struct TCase {
        std::string Bytes;
        std::vector<std::string> Expected;
    };
    const TCase cases[] = {
        {""s, {}},
        {"a\0"s, {"a"}},
        {"a\0b\0"s, {"a", "b"}},
        {"a\0b"s, {"a", "b"}}, // cut short: the last item is kept
        {"\0\0"s, {"", ""}},   // empty arguments are arguments
        {"x=1\0\xff\0"s, {"x=1", "\xff"}},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(SplitNulSeparated(c.Bytes), c.Expected);
    }
}

TEST(ProcessList, FinishedChildrenAreReapedWithoutWaiting) {
    const int pid = StartProcess("/bin/true", {});
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    // /bin/true ends at once, but a loaded machine may take a while.
    EXPECT_TRUE(WaitUntil(
        [&] {
            ReapFinishedChildren();
            return !std::filesystem::exists(proc);
        },
        10s));
}

} // namespace
} // namespace vexa
