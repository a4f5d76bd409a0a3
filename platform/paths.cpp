// The installation folder: where it comes from at start and how relative paths stored by
// older files ("\Temp\WDTime.tmp") land below it. Never reads the current directory as home
// unless nothing else is known.
#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>

namespace vexa {
namespace {

constexpr std::string_view HomeOption = "--home";

// A relative or untidy folder would silently change meaning after a chdir, and a trailing
// separator would make Home().filename() empty (the folder name is shown to the operator).
std::filesystem::path TidyFolder(std::filesystem::path folder) {
    if (folder.empty()) {
        return folder;
    }
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    if (!error) {
        folder = std::move(absolute);
    }
    folder = folder.lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

// Every TPaths ever installed stays alive until the process ends, so a reference handed
// out by Paths() can never dangle, even when a test installs another one while a thread
// still holds the old one. Installs are rare (start-up and tests), so the growth is nil.
struct TPathsStore {
    std::mutex Lock;
    std::deque<TPaths> Installed;
    std::atomic<const TPaths*> Current{nullptr};
};

TPathsStore& Store() {
    static TPathsStore store;
    return store;
}

const TPaths& Install(TPaths paths) {
    TPathsStore& store = Store();
    std::lock_guard lock(store.Lock);
    const TPaths& installed = store.Installed.emplace_back(std::move(paths));
    store.Current.store(&installed, std::memory_order_release);
    return installed;
}

} // namespace

TPaths::TPaths(std::filesystem::path home) : HomeFolder(TidyFolder(std::move(home))) {}

TPaths TPaths::FromCommandLine(int argc, const char* const* argv) {
    // The last --home wins, as with most command-line options; an option without a value
    // is ignored rather than taking the next option as a folder name.
    std::string home;
    for (int i = 1; argv && i < argc; ++i) {
        if (!argv[i]) {
            continue;
        }
        const std::string_view arg = argv[i];
        if (arg == HomeOption) {
            if (i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '\0') {
                home = argv[i + 1];
                ++i;
            }
        } else if (arg.size() > HomeOption.size() + 1 && arg.starts_with(HomeOption) &&
                   arg[HomeOption.size()] == '=') {
            home = std::string(arg.substr(HomeOption.size() + 1));
        }
    }
    if (home.empty()) {
        if (const char* env = std::getenv("VEXA_HOME"); env && *env) {
            home = env;
        }
    }
    if (home.empty()) {
        return TPaths(ExecutableFolder());
    }
    return TPaths(std::filesystem::path(home));
}

std::filesystem::path TPaths::ExecutableFolder() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && exe.has_parent_path()) {
        return exe.parent_path();
    }
    // Without /proc there is no better guess than where we were started from.
    std::filesystem::path current = std::filesystem::current_path(error);
    return error ? std::filesystem::path(".") : current;
}

std::filesystem::path TPaths::Join(std::string_view relative) const {
    std::string tail(relative);
    std::replace(tail.begin(), tail.end(), '\\', '/');
    const std::size_t start = tail.find_first_not_of('/');
    if (start == std::string::npos) {
        return HomeFolder;
    }
    return HomeFolder / tail.substr(start);
}

const TPaths& Paths() {
    TPathsStore& store = Store();
    if (const TPaths* current = store.Current.load(std::memory_order_acquire)) {
        return *current;
    }
    // Nothing installed yet: the folder of the executable, as the program always used.
    std::lock_guard lock(store.Lock);
    if (const TPaths* current = store.Current.load(std::memory_order_relaxed)) {
        return *current;
    }
    const TPaths& installed = store.Installed.emplace_back(TPaths::ExecutableFolder());
    store.Current.store(&installed, std::memory_order_release);
    return installed;
}

void SetPaths(TPaths paths) {
    Install(std::move(paths));
}

} // namespace vexa
