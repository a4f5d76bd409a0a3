// A fresh installation folder for one test: SetPaths points at it while the test runs and
// it is removed with everything in it afterwards. Never points at the real installation.
#pragma once

#include "platform/file_util.h"
#include "platform/paths.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace vexa::test {

class TLogTestFolder : public test_support::TTempFolder {
  public:
    TLogTestFolder() { SetPaths(TPaths(Path())); }

    // Writes a file below the folder, creating its folders.
    void Put(const std::string& relative, std::string_view content) const {
        const std::filesystem::path file = Path() / relative;
        std::filesystem::create_directories(file.parent_path());
        if (!WriteFileAtomic(file, content)) {
            throw std::runtime_error("cannot write " + file.string());
        }
    }
    // The file's content, or an empty optional when it cannot be read.
    std::optional<std::string> Get(const std::string& relative) const {
        return ReadTextFile(Path() / relative);
    }
};

} // namespace vexa::test
