// The installation folder and paths below it. Everything the server reads or writes is
// relative to this folder; "\" in relative paths (as stored by older files) becomes "/".
#pragma once

#include <filesystem>
#include <string_view>

namespace vexa {

class TPaths {
  public:
    TPaths() = default;
    explicit TPaths(std::filesystem::path home);

    // --home DIR on the command line, else the VEXA_HOME environment variable, else the
    // folder of the running executable (/proc/self/exe).
    static TPaths FromCommandLine(int argc, const char* const* argv);
    static std::filesystem::path ExecutableFolder();

    const std::filesystem::path& Home() const { return HomeFolder; }
    // Home() joined with a relative path; leading separators are ignored, so "\Logmorph"
    // and "Logmorph" name the same file.
    std::filesystem::path Join(std::string_view relative) const;

  private:
    std::filesystem::path HomeFolder;
};

// The installation folder of this process, set once at start (tests set their own).
const TPaths& Paths();
void SetPaths(TPaths paths);

} // namespace vexa
