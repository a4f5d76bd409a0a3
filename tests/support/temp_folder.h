// A fresh folder under the system temp folder for one test (or one server process), made by
// mkdtemp and removed with everything in it when the object goes. Never points anywhere but
// a folder it created itself, so its removal cannot reach files of anything else.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vexa::test_support {

class TTempFolder {
  public:
    // The folder's name starts with `prefix`; std::runtime_error when it cannot be made.
    explicit TTempFolder(std::string_view prefix = "vexa-test");
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    // Absolute and free of links, so that it compares equal to paths the kernel reports.
    const std::filesystem::path& Path() const { return Folder; }
    std::filesystem::path operator/(const std::string& name) const { return Folder / name; }

  private:
    std::filesystem::path Folder;
};

} // namespace vexa::test_support
