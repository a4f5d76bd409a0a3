// A fresh folder under the system temp folder for one test, removed with everything in it
// when the test ends. Never points anywhere but a folder it created itself.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vexa::test {

class TTempFolder {
  public:
    TTempFolder() {
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error) {
            base = "/tmp";
        }
        std::string pattern = (base / "vexa-platform-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        Folder = pattern;
    }
    ~TTempFolder() {
        std::error_code error;
        std::filesystem::remove_all(Folder, error);
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::filesystem::path& Path() const { return Folder; }
    std::filesystem::path operator/(const std::string& name) const { return Folder / name; }

  private:
    std::filesystem::path Folder;
};

} // namespace vexa::test
