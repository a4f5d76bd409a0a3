// The installation folder: where it comes from and how stored relative paths join it.
#include "platform/paths.h"
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace vexa {
namespace {

// Sets or clears VEXA_HOME for one test and puts the old value back.
class TEnvGuard {
  public:
    // Saves the current VEXA_HOME first. A null value removes the variable, so a case can test the
    // unset state.
    explicit TEnvGuard(const char* value) {
        if (const char* old = std::getenv("VEXA_HOME")) {
            Old = old;
        }
        if (value) {
            ::setenv("VEXA_HOME", value, 1);
        } else {
            ::unsetenv("VEXA_HOME");
        }
    }
    // Puts the saved value back, or removes the variable if it was unset before the guard.
    ~TEnvGuard() {
        if (Old) {
            ::setenv("VEXA_HOME", Old->c_str(), 1);
        } else {
            ::unsetenv("VEXA_HOME");
        }
    }

  private:
    // Empty when VEXA_HOME was unset, which is a different state from set to an empty string.
    std::optional<std::string> Old;
};

// Prepends a fixed program path as argv[0], so each case lists only real options. The vector is a
// copy, which lets insert leave the case's own list untouched.
TPaths FromArgs(std::vector<const char*> args) {
    args.insert(args.begin(), "/opt/vexa/VexaServer");
    return TPaths::FromCommandLine(static_cast<int>(args.size()), args.data());
}

// Order of sources: a --home option in either form, where the later one wins and a trailing slash
// is dropped, then VEXA_HOME, then the executable's folder. An empty variable counts as unset, and
// arguments such as RESTART or --homeless are not the option.
TEST(Paths, HomeComesFromOptionThenEnvironmentThenExecutable) {
    struct TCase {
        std::vector<const char*> Args;
        const char* Env;
        std::optional<std::filesystem::path> Expected; // nothing: the executable's folder
    };
    const std::vector<TCase> cases = {
        {{"--home", "/srv/a"}, nullptr, "/srv/a"},
        {{"--home=/srv/b"}, nullptr, "/srv/b"},
        {{"--headless", "--home", "/srv/a"}, "/srv/env", "/srv/a"},
        {{"--home=/srv/b/"}, "/srv/env", "/srv/b"},
        {{"--home", "/srv/a", "--home=/srv/c"}, nullptr, "/srv/c"},
        {{"RESTART"}, "/srv/env", "/srv/env"},
        // An option without a value is no folder; the next source is used.
        {{"--home"}, "/srv/env", "/srv/env"},
        {{"--home="}, "/srv/env", "/srv/env"},
        {{"--homeless"}, "/srv/env", "/srv/env"},
        {{}, "", std::nullopt},
        {{}, nullptr, std::nullopt},
    };
    for (const TCase& c : cases) {
        TEnvGuard env(c.Env);
        const TPaths paths = FromArgs(c.Args);
        // The fallback folder comes from the running test binary, not from the argv[0] that
        // FromArgs supplies.
        const auto expected = c.Expected.value_or(TPaths::ExecutableFolder());
        EXPECT_EQ(paths.Home(), expected)
            << (c.Args.empty() ? "" : c.Args[0]) << " env=" << (c.Env ? c.Env : "(unset)");
    }
}

// The folder is that of the running program, which is why the fallback cases above expect the test
// binary's folder.
TEST(Paths, ExecutableFolderHoldsThisProgram) {
    const auto folder = TPaths::ExecutableFolder();
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(folder / "vexa_platform_tests"));
}

TEST(Paths, RelativeHomeBecomesAbsolute) {
    // A relative home is made absolute against the current folder and normalised, so
    // "some/where/../inst" becomes current/some/inst.
    const TPaths paths(std::filesystem::path("some/where/../inst"));
    EXPECT_EQ(paths.Home(), std::filesystem::current_path() / "some/inst");
}

// Backslashes become slashes and leading separators are dropped, so the result always stays under
// home. A trailing separator is kept, and an empty path or a lone separator gives home itself.
TEST(Paths, JoinTakesStoredWindowsStylePaths) {
    const TPaths paths(std::filesystem::path("/opt/vexa"));
    struct TCase {
        const char* Relative;
        const char* Expected;
    };
    const TCase cases[] = {
        {"\\Logmorph", "/opt/vexa/Logmorph"},
        {"Logmorph", "/opt/vexa/Logmorph"},
        {"Temp\\WDTime.tmp", "/opt/vexa/Temp/WDTime.tmp"},
        {"/Plugins/Sigwatch/Gsmprobe", "/opt/vexa/Plugins/Sigwatch/Gsmprobe"},
        {"\\\\/Log\\MainTab\\", "/opt/vexa/Log/MainTab/"},
        {"", "/opt/vexa"},
        {"\\", "/opt/vexa"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(paths.Join(c.Relative), std::filesystem::path(c.Expected)) << c.Relative;
    }
}

TEST(Paths, InstalledPathsOutliveTheirReplacement) {
    test_support::TTempFolder first;
    test_support::TTempFolder second;
    // SetPaths installs one value for the whole process, and Paths returns a reference to it.
    SetPaths(TPaths(first.Path()));
    const TPaths& held = Paths();
    EXPECT_EQ(held.Home(), first.Path());

    // A thread may still hold the old paths while a test installs new ones.
    SetPaths(TPaths(second.Path()));
    EXPECT_EQ(Paths().Home(), second.Path());
    // The reference taken before the replacement still works and still joins against the first
    // folder.
    EXPECT_EQ(held.Join("Temp"), first.Path() / "Temp");
}

} // namespace
} // namespace vexa
