// Another copy of the server is one that runs our executable file for our installation
// folder: copies installed in other folders, or started for another --home, are separate
// servers and may run side by side.
#include "server/second_copy.h"

#include "platform/process_list.h"

#include <string_view>
#include <system_error>
#include <unistd.h>

namespace vexa {
namespace {

// Puts a home folder in one form so that two spellings of the same folder compare equal: links are
// resolved where the path exists, or the path is only normalised when that fails, and a trailing
// separator is dropped, so "/opt/vexa/" becomes "/opt/vexa" while "/" stays as it is.
std::filesystem::path Tidy(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, error);
    std::filesystem::path result = error ? folder.lexically_normal() : canonical;
    if (!result.has_filename() && result.has_relative_path()) {
        result = result.parent_path();
    }
    return result;
}

} // namespace

std::filesystem::path HomeFromArguments(const std::vector<std::string>& arguments,
                                        const std::string& homeVariable,
                                        const std::filesystem::path& workingDir,
                                        const std::filesystem::path& exeFolder) {
    constexpr std::string_view option = "--home";
    std::string home;
    // Index 0 is the program name and is skipped. The last usable option wins: for {"prog",
    // "--home", "a", "--home=/b"} the home is "/b".
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view arg = arguments[i];
        if (arg == option) {
            // A bare --home with no following argument, or with an empty one, is ignored and does
            // not consume the next argument.
            if (i + 1 < arguments.size() && !arguments[i + 1].empty()) {
                home = arguments[i + 1];
                ++i;
            }
        } else if (arg.size() > option.size() + 1 && arg.starts_with(option) &&
                   arg[option.size()] == '=') {
            home = std::string(arg.substr(option.size() + 1));
        }
    }
    if (home.empty()) {
        home = homeVariable;
    }
    if (home.empty()) {
        return Tidy(exeFolder);
    }
    std::filesystem::path path(home);
    if (path.is_relative()) {
        // Relative homes are taken from the process's own working folder, not from ours.
        path = workingDir / path;
    }
    return Tidy(path);
}

std::filesystem::path HomeOfProcess(int pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(proc / "exe", error);
    // A process whose links or arguments cannot be read gives an empty path.
    if (error) {
        return {};
    }
    const auto cwd = std::filesystem::read_symlink(proc / "cwd", error);
    if (error) {
        return {};
    }
    const auto arguments = ProcessArguments(pid);
    if (arguments.empty()) {
        return {};
    }
    const auto variable = ReadProcessEnvironmentValue(pid, "VEXA_HOME");
    return HomeFromArguments(arguments, variable.value_or(""), cwd, exe.parent_path());
}

int OtherCopyOfServer(const std::filesystem::path& home) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return 0;
    }
    const auto ours = Tidy(home);
    for (const int pid : ProcessesRunning(self)) {
        // Our own process is skipped, and the first other match is the one returned.
        if (pid != ::getpid() && HomeOfProcess(pid) == ours) {
            return pid;
        }
    }
    return 0;
}

} // namespace vexa
