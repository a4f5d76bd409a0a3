// INI files on SimpleIni: UTF-8 text, section and key names compared without regard to
// case (as the settings files were always read). Reading never fails: a missing file or
// key gives the default. Writing goes through a crash-safe rename.
#pragma once

#define SI_CONVERT_ICU
#include <SimpleIni.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// Integer text as the settings files have always held it: optional blanks, an optional
// sign, decimal digits, or hexadecimal after "$" or "0x". Anything else is not a number.
std::optional<std::int64_t> ParseIntText(std::string_view text);
std::optional<std::int32_t> ParseInt32Text(std::string_view text);

class TIniFile {
  public:
    TIniFile();
    // Loads the file when it exists; Loaded() tells whether it could be read.
    explicit TIniFile(std::filesystem::path path);

    bool Loaded() const { return IsLoaded; }
    const std::filesystem::path& Path() const { return FilePath; }
    // Replaces the content with the given text (tests and fuzzing read files this way).
    bool LoadFromText(std::string_view text);

    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    std::vector<std::string> SectionKeys(std::string_view section) const;

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    // The key's text as an int32; the default when absent or not a number.
    std::int32_t ReadInteger(std::string_view section, std::string_view key,
                             std::int32_t defaultValue) const;
    // True when the key reads as a non-zero integer; the default when absent or not a number.
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, std::int64_t value);
    void WriteBool(std::string_view section, std::string_view key, bool value);
    void DeleteKey(std::string_view section, std::string_view key);

    std::string ToText() const;
    // Writes the content to Path() (or to the given path) crash-safely.
    bool UpdateFile() const;
    bool SaveAs(const std::filesystem::path& path) const;

  private:
    std::filesystem::path FilePath;
    CSimpleIniA Ini;
    bool IsLoaded = false;
};

} // namespace vexa
