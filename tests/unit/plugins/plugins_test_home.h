// A temporary installation folder for one test: Paths() points at it while the test runs,
// the recording plug-ins write their log into it, and everything is removed afterwards.
// Never points Paths() anywhere but a folder it created itself.
#pragma once

#include "platform/paths.h"
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace vexa::test {

class TTestHome {
  public:
    TTestHome() : Previous(Paths()) {
        SetPaths(TPaths(Folder.Path()));
        // Set while no plug-in thread runs; the plug-ins read it at every call.
        ::setenv("VEXA_TEST_PLUGIN_LOG", LogPath().c_str(), 1);
    }
    ~TTestHome() {
        ::unsetenv("VEXA_TEST_PLUGIN_LOG");
        SetPaths(Previous);
    }
    TTestHome(const TTestHome&) = delete;
    TTestHome& operator=(const TTestHome&) = delete;

    const std::filesystem::path& Path() const { return Folder.Path(); }
    std::filesystem::path LogPath() const { return Folder / "plugin-calls.log"; }

    // Copies a built file to a path below the folder, creating its folders.
    std::filesystem::path Install(const std::filesystem::path& source,
                                  const std::string& relative) const {
        const auto target = Folder / relative;
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(source, target,
                                   std::filesystem::copy_options::overwrite_existing);
        return target;
    }

    // The plug-ins' log so far, one call per line.
    std::vector<std::string> Calls() const {
        std::vector<std::string> lines;
        std::ifstream in(LogPath());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    void ClearCalls() const {
        std::error_code error;
        std::filesystem::remove(LogPath(), error);
    }

  private:
    TPaths Previous;
    test_support::TTempFolder Folder{"vexa-plugins"};
};

} // namespace vexa::test
