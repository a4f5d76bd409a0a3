// Language files: list, selection, messages and captions. Messages come from a parsed copy
// of the file that is read again whenever the file on disk changes; a file that cannot be
// read gives the fallback texts. Nothing here may block on a special file or trust a value
// as a printf format.
#include "server/core/language.h"

#include "platform/file_util.h"
#include "platform/text_format.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace vexa {
namespace {

// A language file holds a few kilobytes; the bound keeps a stray large file from being read
// (and parsed again on every message).
constexpr std::size_t MaxLanguageFileBytes = 1u << 20;

constexpr std::string_view InterfaceKeys[] = {
    // Main menu.
    "N1", "Start", "Stop", "N13", "H1", "X1", "N7", "N12", "N19", "N24", "N25", "N26", "N8", "Cfg",
    "N16", "N17", "N10", "N15", "N11",
    // Grid context menu.
    "MT", "LC", "N22", "N21", "N3",
    // Tray menu.
    "N2", "N5", "N9",
    // Grid search panel.
    "AGS1", "AGS2", "AGS3", "AGS4", "AGS5", "AGS6", "AGS7", "AGS8", "AGS9",
    // Grid column headers.
    "S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9", "S10", "S11", "S12", "S13", "S14",
    "S15", "S16", "S17", "S18", "S19", "S20", "S21",
    // Settings dialog: caption, cancel button, the six pages in the order shown.
    "F2", "B72", "T2", "T0", "T1", "T4", "T5", "T6",
    // Settings dialog: labels, check boxes, the update choice.
    "L1", "L2", "L3", "L4", "L5", "L7", "L8", "L9", "L10", "L11", "L12", "L13", "L14", "L15", "L16",
    "L17", "L18", "L19", "L20", "CB1", "CB2", "CB3", "CB5", "CB6", "CB7", "CB8", "CB9", "CB12",
    "CB13", "CB14", "CB15", "CB16", "RG1", "RG1_1", "RG1_2",
    // Terminal window.
    "F4", "RG41", "B41", "B42", "CB41",
    // Connection chart window.
    "F6", "L61", "L63", "L65", "L66", "B63",
    // Connection dialog.
    "L111", "L115", "L116", "L113", "L114", "RG111", "RG112", "RG111_1", "RG111_2", "RG112_1",
    "RG112_2", "B112",
    // Our own: the tray menu's "Show" and "Restart" items, the main menu's language menu and
    // the export's CSV item.
    "TrayShow", "TrayRestart", "LangMenu", "C1",
    // Our own too: the language's locale; the connection dialog's captions and refusals; the
    // settings dialog's direct connections and MQTT button; the chart's axes, titles, marks
    // and archive message; the warning window's caption.
    "Locale", "ConnNew", "ConnEdit", "ConnNoPort", "ConnSamePorts", "ConnRange", "ConnComRange",
    "ConnInUse", "ConnFull", "ConnGone", "ConnNoType", "DirectPorts", "MqttConnect",
    "ChartPresence", "ChartTime", "ChartTitle", "ChartNoData", "ChartMark", "ChartNoArchive",
    "WarnCaption",
    // The viewer's, read by it from the same files.
    "VFile", "VReload", "VSettings", "VExit", "VView", "VSearch", "VHelp", "VAbout", "VS1", "VS2",
    "VS3", "VS4", "VS5", "VS6", "VS7", "VS8", "VS9", "VS10", "VS11", "VS12", "VS13", "VS14", "VS15",
    "VS16", "VS17", "VP0", "VP1", "VP2", "VP3", "VP4", "VP5", "VP6", "VP7", "VP8", "VP9", "VP10",
    "VP11", "VOnline", "VLoaded", "VPortLabel", "VCancel", "VErrorTitle", "VError", "VAGS1",
    "VAGS2", "VAGS3", "VAGS8"};

// 47 is our own: the file filter of the CSV export, which would otherwise share 48 with the
// about window's heading. 50 to 52 are our own too: the failures of the table save and of
// the day change, and the MQTT publisher's state. 53 to 57 as well: the exit question of a
// window without a tray, the title of the descriptions' save, the export's failure and
// progress texts, and what the update item says when no updater is installed. 59 to 62:
// unreadable table files kept aside, and the monthly backup made late or not written. 68 to
// 72: the state of services that wait for their retry, and the listeners that cannot be
// opened (channel, fixed server, UDP and through-channel ports). 85 to 90 as well: a port
// the server itself holds (gateway, client), a port field without a port, and the MQTT
// connection's three states.
constexpr int MessageNumbers[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                  19, 20, 21, 22, 23, 24, 26, 30, 34, 35, 36, 40, 41, 42, 43, 44,
                                  45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60,
                                  61, 62, 68, 69, 70, 71, 72, 85, 86, 87, 88, 89, 90};

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string FallbackMessage(int code) {
    return "Message " + std::to_string(code);
}

bool HasExtensionIgnoringCase(const std::string& name, std::string_view extension) {
    if (name.size() <= extension.size()) {
        return false;
    }
    const std::string_view tail = std::string_view(name).substr(name.size() - extension.size());
    return std::equal(tail.begin(), tail.end(), extension.begin(), [](char a, char b) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

} // namespace

// Special files (a FIFO would block the open) and files above the bound are unreadable.
bool LoadLanguageFile(const std::filesystem::path& path, TIniFile& ini) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    const auto text = ReadTextFile(path, MaxLanguageFileBytes);
    return text && ini.LoadFromText(*text);
}

TLanguageList BuildLanguageList(const std::filesystem::path& languageFolder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::directory_iterator it(languageFolder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code typeError;
        if (it->is_regular_file(typeError) &&
            HasExtensionIgnoringCase(it->path().filename().string(), LanguageFileExtension)) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename() < b.filename(); });

    TLanguageList list;
    list.reserve(files.size());
    for (const auto& file : files) {
        TIniFile ini;
        const bool loaded = LoadLanguageFile(file, ini);
        list.push_back({file.string(), loaded ? ReadLanguageName(ini, UnknownLanguageName)
                                              : std::string(UnknownLanguageName)});
    }
    return list;
}

std::optional<TLanguageSet> SelectLanguage(const TLanguageList& list, std::string_view name,
                                           bool firstWhenNone) {
    const auto found = std::find_if(
        list.begin(), list.end(), [name](const TLanguageSet& set) { return set.LngName == name; });
    if (found != list.end()) {
        return *found;
    }
    if (firstWhenNone && !list.empty()) {
        return list.front();
    }
    return std::nullopt;
}

int LanguageListIndex(const TLanguageList& list, std::string_view name) {
    for (std::size_t i = list.size(); i > 0; --i) {
        if (list[i - 1].LngName == name) {
            return static_cast<int>(i - 1);
        }
    }
    return -1;
}

std::string ReadLanguageText(const TIniFile& languageFile, std::string_view section,
                             std::string_view key, std::string_view defaultValue) {
    if (!languageFile.ValueExists(section, key)) {
        return std::string(defaultValue);
    }
    std::string value = languageFile.ReadString(section, key, defaultValue);
    std::size_t first = 0;
    std::size_t last = value.size();
    while (first < last && IsBlank(value[first])) {
        ++first;
    }
    while (last > first && IsBlank(value[last - 1])) {
        --last;
    }
    if (last - first >= 2 && value[first] == value[last - 1] &&
        (value[first] == '"' || value[first] == '\'')) {
        ++first;
        --last;
    }
    return value.substr(first, last - first);
}

std::string ReadLanguageName(const TIniFile& languageFile, std::string_view defaultName) {
    return ReadLanguageText(languageFile, LanguageMainSection, LanguageNameKey, defaultName);
}

std::string GetMessage(const TIniFile& languageFile, int code) {
    return ReadLanguageText(languageFile, LanguageMessagesSection, std::to_string(code),
                            FallbackMessage(code));
}

namespace {

// A parsed language file and what identified the file it came from.
struct TCachedLanguageFile {
    std::filesystem::file_time_type Time;
    std::uintmax_t Size = 0;
    std::shared_ptr<const TIniFile> Texts;
};

// Messages are asked for from several threads, several times a minute: the file is parsed
// once per change (its time or size), not once per message.
std::shared_ptr<const TIniFile> CachedLanguageFile(const std::filesystem::path& path) {
    static std::mutex lock;
    static std::map<std::filesystem::path, TCachedLanguageFile> cache;
    std::error_code error;
    const auto time = std::filesystem::last_write_time(path, error);
    const auto size = error ? 0 : std::filesystem::file_size(path, error);
    std::scoped_lock guard(lock);
    if (error) {
        cache.erase(path);
        return nullptr;
    }
    const auto found = cache.find(path);
    if (found != cache.end() && found->second.Time == time && found->second.Size == size) {
        return found->second.Texts;
    }
    auto ini = std::make_shared<TIniFile>();
    if (!LoadLanguageFile(path, *ini)) {
        cache.erase(path);
        return nullptr;
    }
    // An installation has two language files; a folder of many stray ones is not kept.
    if (cache.size() >= 16) {
        cache.clear();
    }
    cache[path] = {time, size, ini};
    return ini;
}

} // namespace

std::string GetMessage(const std::filesystem::path& languageFile, int code) {
    const auto texts = CachedLanguageFile(languageFile);
    if (!texts) {
        return FallbackMessage(code);
    }
    return GetMessage(*texts, code);
}

std::string WindowCaption(std::string_view lngName) {
    return lngName == RussianLanguageName ? "КОРВЕЛ - Vexa Server" : "Korvel - Vexa Server";
}

std::span<const std::string_view> RequiredInterfaceKeys() {
    return InterfaceKeys;
}

std::span<const int> UsedMessageNumbers() {
    return MessageNumbers;
}

TInterfaceTexts ReadInterfaceTexts(const TIniFile& languageFile) {
    TInterfaceTexts texts;
    texts.reserve(std::size(InterfaceKeys));
    for (const std::string_view key : InterfaceKeys) {
        texts.push_back(
            {std::string(key), ReadLanguageText(languageFile, LanguageInterfaceSection, key, "")});
    }
    return texts;
}

std::optional<TInterfaceTexts> ReadInterfaceTexts(const std::filesystem::path& languageFile) {
    TIniFile ini;
    if (!LoadLanguageFile(languageFile, ini)) {
        return std::nullopt;
    }
    return ReadInterfaceTexts(ini);
}

std::string InterfaceText(const TInterfaceTexts& texts, std::string_view key) {
    const auto found = std::find_if(texts.begin(), texts.end(),
                                    [key](const TInterfaceText& text) { return text.Key == key; });
    return found != texts.end() ? found->Text : std::string();
}

std::array<std::string, ColumnHeaderCount> ReadColumnHeaders(const TIniFile& languageFile) {
    std::array<std::string, ColumnHeaderCount> headers;
    for (std::size_t column = 0; column < ColumnHeaderCount; ++column) {
        // StrFormat rather than "S" + to_string: g++ 12 at -O3 warns falsely on the latter.
        headers[column] =
            ReadLanguageText(languageFile, LanguageInterfaceSection, StrFormat("S%zu", column), "");
    }
    return headers;
}

std::optional<std::array<std::string, ColumnHeaderCount>>
ReadColumnHeaders(const std::filesystem::path& languageFile) {
    TIniFile ini;
    if (!LoadLanguageFile(languageFile, ini)) {
        return std::nullopt;
    }
    return ReadColumnHeaders(ini);
}

std::string FormatMatchCount(std::string_view format, int match, int count) {
    std::string out;
    int used = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (format[i + 1] == 'd' && used < 2) {
                out += std::to_string(used == 0 ? match : count);
                ++used;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

} // namespace vexa
