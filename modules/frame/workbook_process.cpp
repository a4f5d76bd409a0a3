// The reader process: the workbook's bytes go in on descriptor 3 (a memory file), the
// encoded result comes out on its standard output. A reader that crashes, hangs, runs out of
// its memory limit or says too much ends in a failure with a reason.
#include "modules/frame/spreadsheet.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vexa {
namespace {

// Set from static initialisers of other files too: built on first use.
struct TProgramSetting {
    // Guards Program, which SetWorkbookReaderProgram and WorkbookReaderProgram may touch from
    // different threads.
    std::mutex Lock;
    std::filesystem::path Program;
};

// A function-local static is built on the first call. That lets another file's static initialiser
// set the program before this file's own statics would be ready.
TProgramSetting& ProgramSetting() {
    static TProgramSetting setting;
    return setting;
}

// Maps a format to the reader's command-line word. Unknown yields an empty string, but
// ReadWorkbookAs refuses Unknown before any reader is started.
const char* FormatArgument(TWorkbookFormat format) {
    switch (format) {
    case TWorkbookFormat::Xlsx:
        return "xlsx";
    case TWorkbookFormat::Ods:
        return "ods";
    case TWorkbookFormat::Xls:
        return "xls";
    case TWorkbookFormat::Unknown:
        break;
    }
    return "";
}

// Owns one descriptor and closes it on destruction or Reset; -1 means none. Copying is deleted so
// one descriptor is never closed twice.
class TFd {
  public:
    explicit TFd(int fd = -1) : Fd(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    void Reset(int fd = -1) {
        if (Fd >= 0) {
            ::close(Fd);
        }
        Fd = fd;
    }
    int Get() const { return Fd; }

  private:
    int Fd;
};

// Loops because write may take only part of the buffer. EINTR is retried, and a zero or failed
// write returns false. An empty span returns true at once.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Runs the reader on the memory file and collects what it says.
TOpenResult RunReader(int input, TWorkbookFormat format) {
    // O_CLOEXEC keeps both pipe ends out of the child, except for the copy that dup2 places on
    // descriptor 1, since that copy does not carry the flag.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return WorkbookFailure(TWorkbookFault::NoResources, "no pipe for the reader");
    }
    TFd readEnd(pipeFds[0]);
    TFd writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    // The memory file becomes descriptor 3 in the child. Its offset is shared with this process,
    // which left it at the end, so the reader seeks back itself.
    posix_spawn_file_actions_adddup2(&actions, input, 3);
    const std::string program = WorkbookReaderProgram().string();
    std::string formatText = FormatArgument(format);
    // argv needs non-const char*, so both strings are copied into writable buffers that outlive
    // the spawn call.
    std::string programText = program;
    char* argv[] = {programText.data(), formatText.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed right after spawning, so read reports end of file once the
    // child exits instead of waiting for the deadline.
    writeEnd.Reset();
    if (spawned != 0) {
        return WorkbookFailure(TWorkbookFault::NoReader,
                               "the workbook reader cannot be started: " + program);
    }

    std::vector<std::uint8_t> output;
    bool tooMuch = false;
    bool late = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ReaderDeadlineMs);
    std::uint8_t buffer[65536];
    // Each pass polls with only the time still left, so the whole read is held to
    // ReaderDeadlineMs. For example, with a 10000 ms deadline and 3000 ms gone, poll waits at most
    // 7000 ms.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        pollfd wait{readEnd.Get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A poll result of 0 means the deadline passed. A poll error other than EINTR ends the
        // loop without marking it late, and the exit status then decides the result.
        if (ready <= 0) {
            late = ready == 0;
            break;
        }
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // The check comes before appending, so output never exceeds MaxReaderOutput.
        if (output.size() + static_cast<std::size_t>(n) > MaxReaderOutput) {
            tooMuch = true;
            break;
        }
        output.insert(output.end(), buffer, buffer + n);
    }
    // The child is killed before it is reaped, so waitpid cannot block on a reader that is stuck
    // or still writing.
    if (late || tooMuch) {
        ::kill(child, SIGKILL);
    }
    readEnd.Reset();
    int status = 0;
    // The child is reaped on every path, including after a kill, and EINTR is retried.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (late) {
        return WorkbookFailure(TWorkbookFault::ReaderLate, "the workbook reader took too long");
    }
    if (tooMuch) {
        return WorkbookFailure(TWorkbookFault::TooLarge, "the workbook is too large");
    }
    // A nonzero exit, or death by a signal such as one raised at a CPU limit, is reported as
    // damage.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return WorkbookFailure(TWorkbookFault::Damaged, "the workbook reader stopped on it");
    }
    return DecodeOpenResult(output);
}

} // namespace

void SetWorkbookReaderProgram(const std::filesystem::path& program) {
    TProgramSetting& setting = ProgramSetting();
    std::scoped_lock guard(setting.Lock);
    setting.Program = program;
}

std::filesystem::path WorkbookReaderProgram() {
    TProgramSetting& setting = ProgramSetting();
    std::scoped_lock guard(setting.Lock);
    // An explicit setting wins over the environment variable, which in turn wins over the program
    // placed beside the running executable.
    if (!setting.Program.empty()) {
        return setting.Program;
    }
    // A module has its own copy of this setting: a host that keeps the reader elsewhere
    // (tests, an unusual layout) says where in the environment.
    if (const char* fromEnvironment = std::getenv("VEXA_WORKBOOK_READER");
        fromEnvironment && *fromEnvironment) {
        return fromEnvironment;
    }
    std::error_code error;
    // If read_symlink fails it yields an empty path, and the result becomes the relative name
    // "VexaWorkbookReader".
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path() / "VexaWorkbookReader";
}

TOpenResult ReadWorkbookAs(std::span<const std::uint8_t> bytes, TWorkbookFormat format) {
    // The size is checked here as well as in OpenWorkbook, because callers may pass bytes
    // directly.
    if (bytes.size() > MaxFileBytes) {
        return WorkbookFailure(TWorkbookFault::TooLarge, "the file is too large");
    }
    if (format == TWorkbookFormat::Unknown) {
        return WorkbookFailure(TWorkbookFault::NotWorkbook, "not a workbook (.xlsx, .ods or .xls)");
    }
    // An anonymous memory file, unlike a pipe, lets the reader seek. MFD_CLOEXEC leaves only the
    // child's copy on descriptor 3 open across exec.
    TFd input(::memfd_create("workbook", MFD_CLOEXEC));
    if (input.Get() < 0 || !WriteAll(input.Get(), bytes)) {
        return WorkbookFailure(TWorkbookFault::NoResources, "no memory file for the workbook");
    }
    return RunReader(input.Get(), format);
}

TOpenResult OpenWorkbook(const std::filesystem::path& file) {
    std::error_code error;
    // The size is read first so that an oversized file is refused before a buffer is allocated for
    // it.
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) {
        return WorkbookFailure(TWorkbookFault::FileUnreadable, error.message());
    }
    if (size > MaxFileBytes) {
        return WorkbookFailure(TWorkbookFault::TooLarge, "the file is too large");
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in ||
        !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return WorkbookFailure(TWorkbookFault::FileUnreadable, "the file cannot be read");
    }
    // The format is detected from the bytes themselves, not from the file's name.
    return ReadWorkbookAs(bytes, DetectWorkbookFormat(bytes));
}

} // namespace vexa
