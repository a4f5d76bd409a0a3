// The texts of an import module: language files "<Prefix>*.lng" in the folder "Language"
// beside the module (UTF-8 INI: section "Main" key "Lng" the language's name, "Interface"
// the captions, "Messages" the numbered texts). A text that is missing reads as its section
// followed by its key ("Messages7"), so a missing file shows what is missing rather than
// nothing.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

struct TModuleLanguage {
    std::filesystem::path File;
    std::string Name; // "Unknown" when the file names none
};

// Every "<prefix>*.lng" in folder, in name order.
std::vector<TModuleLanguage> ModuleLanguages(const std::filesystem::path& folder,
                                             std::string_view prefix);

class TModuleTexts {
  public:
    // The first language of the folder whose name is language; false (every text then falls
    // back) when there is none or it cannot be read.
    bool Load(const std::filesystem::path& folder, std::string_view prefix,
              std::string_view language);
    // The value of key in section area, or area followed by key.
    std::string Get(std::string_view area, std::string_view key) const;
    std::string Interface(std::string_view key) const { return Get("Interface", key); }
    std::string Message(int code) const { return Get("Messages", std::to_string(code)); }
    bool Loaded() const { return !Values.empty(); }

  private:
    std::map<std::string, std::string, std::less<>> Values; // "area\nkey" -> text
};

} // namespace vexa
