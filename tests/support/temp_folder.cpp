// The temporary folder behind tests/support/temp_folder.h.
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vexa::test_support {

TTempFolder::TTempFolder(std::string_view prefix) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        base = "/tmp";
    }
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X's inside pattern's own buffer, so pattern then names the folder
    // it made.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    Folder = std::filesystem::canonical(pattern, error);
    if (error) {
        Folder = pattern;
    }
}

TTempFolder::~TTempFolder() {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(Folder, error);
}

} // namespace vexa::test_support
