/*
 * Lists a module's language files and loads the one whose Main/Lng names the wanted language into
 * a flat map from section and key to text. ModuleLanguages gives the candidates in path order,
 * Load takes the first whose name matches, and Get reads the map, falling back to the section
 * followed by the key.
 */
#include "modules/frame/module_texts.h"

// The files are UTF-8 and read as such: no conversion of the text.
#define SI_NO_CONVERSION
#include <SimpleIni.h>
#include <algorithm>

namespace vexa {
namespace {

std::string KeyOf(std::string_view area, std::string_view key) {
    std::string joined(area);
    // A newline cannot occur in a line-based INI name, so "ab" with "c" and "a" with "bc" get
    // different keys.
    joined += '\n';
    joined += key;
    return joined;
}

bool ReadIni(const std::filesystem::path& file, CSimpleIniA& ini) {
    // SimpleIni then treats the file as UTF-8; LoadFile reports errors as negative values.
    ini.SetUnicode(true);
    return ini.LoadFile(file.c_str()) >= 0;
}

} // namespace

std::vector<TModuleLanguage> ModuleLanguages(const std::filesystem::path& folder,
                                             std::string_view prefix) {
    std::vector<TModuleLanguage> languages;
    std::error_code error;
    // The error_code overload turns a missing or unreadable folder into an empty list instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(error) || name.size() < prefix.size() + 4 ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".lng") != 0) {
            continue;
        }
        CSimpleIniA ini;
        const char* lng =
            ReadIni(entry.path(), ini) ? ini.GetValue("Main", "Lng", nullptr) : nullptr;
        languages.push_back({entry.path(), lng ? lng : "Unknown"});
    }
    // Sorting by path makes the first match in Load independent of directory order.
    std::sort(languages.begin(), languages.end(),
              [](const TModuleLanguage& a, const TModuleLanguage& b) { return a.File < b.File; });
    return languages;
}

bool TModuleTexts::Load(const std::filesystem::path& folder, std::string_view prefix,
                        std::string_view language) {
    // Clearing first means a failed load leaves every text falling back and Loaded false.
    Values.clear();
    for (const TModuleLanguage& candidate : ModuleLanguages(folder, prefix)) {
        if (candidate.Name != language) {
            continue;
        }
        CSimpleIniA ini;
        if (!ReadIni(candidate.File, ini)) {
            // An unreadable file ends the search; later files naming the same language are not
            // tried.
            return false;
        }
        CSimpleIniA::TNamesDepend sections;
        ini.GetAllSections(sections);
        for (const auto& section : sections) {
            CSimpleIniA::TNamesDepend keys;
            ini.GetAllKeys(section.pItem, keys);
            for (const auto& key : keys) {
                const char* value = ini.GetValue(section.pItem, key.pItem, "");
                // Quoted values keep their blanks at either end.
                std::string text = value ? value : "";
                if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
                    // A value written as "\" a \"" is kept as " a ".
                    text = text.substr(1, text.size() - 2);
                }
                Values[KeyOf(section.pItem, key.pItem)] = std::move(text);
            }
        }
        return true;
    }
    return false;
}

std::string TModuleTexts::Get(std::string_view area, std::string_view key) const {
    const auto found = Values.find(KeyOf(area, key));
    if (found != Values.end()) {
        return found->second;
    }
    std::string fallback(area);
    // Message 7 missing gives "Messages" followed by "7", that is "Messages7".
    fallback += key;
    return fallback;
}

} // namespace vexa
