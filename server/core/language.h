// Language files: the list of "Language/*.lng", choosing one by name, numbered operator
// messages and the captions of the controls. Every read tolerates a missing or malformed
// file with a documented fallback; nothing here throws or caches a file's content.
#pragma once

#include "platform/ini_file.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

inline constexpr const char* LanguageFolderName = "Language";
inline constexpr const char* LanguageFileExtension = ".lng";
inline constexpr const char* LanguageMainSection = "Main";
inline constexpr const char* LanguageInterfaceSection = "Interface";
inline constexpr const char* LanguageMessagesSection = "Messages";
inline constexpr const char* LanguageNameKey = "Lng";
// The list's name for a file without "Lng"; a switch to such a file calls it Russian instead.
inline constexpr const char* UnknownLanguageName = "Unknown";
inline constexpr const char* RussianLanguageName = "Русский";
inline constexpr std::size_t ColumnHeaderCount = 22;

struct TLanguageSet {
    std::string FileName; // full path of the file
    std::string LngName;  // "Lng" of section "Main", "Unknown" when absent

    bool operator==(const TLanguageSet&) const = default;
};
using TLanguageList = std::vector<TLanguageSet>;

// Every regular file in the folder whose name ends in ".lng" (letter case ignored, as the
// Windows file search did). Windows returned them in folder-listing order, which on Linux is
// arbitrary; they are sorted by file name so that "the first language" is always the same
// file. A missing or unreadable folder gives an empty list.
TLanguageList BuildLanguageList(const std::filesystem::path& languageFolder);

// The first entry whose name equals `name` exactly. When none does, the first entry if
// firstWhenNone (start-up) and nothing otherwise (a settings reload keeps the current one).
std::optional<TLanguageSet> SelectLanguage(const TLanguageList& list, std::string_view name,
                                           bool firstWhenNone);

// The entry the settings dialog's language list selects: the LAST one whose name equals
// `name` (names may repeat), or -1 when none does.
int LanguageListIndex(const TLanguageList& list, std::string_view name);

// Reads one value of a language file as the Windows INI reader did: surrounding blanks are
// dropped, and one pair of matching quotes around the value is removed, which is how a
// text that must begin or end with a blank is written ("Шлюзов всего: ").
std::string ReadLanguageText(const TIniFile& languageFile, std::string_view section,
                             std::string_view key, std::string_view defaultValue);

// Loads a language file (or any small INI file) into ini; false when it is not a regular
// file, larger than a language file may be, or unreadable.
bool LoadLanguageFile(const std::filesystem::path& path, TIniFile& ini);

// "Lng" of section "Main", or defaultName when absent.
std::string ReadLanguageName(const TIniFile& languageFile, std::string_view defaultName);

// Message number `code`. The file is parsed again whenever its time or size changes (it may
// be edited while the server runs), not on every call. "Message " followed by the number
// when the key, the section or the file is missing or unreadable. Safe from any thread.
std::string GetMessage(const TIniFile& languageFile, int code);
std::string GetMessage(const std::filesystem::path& languageFile, int code);

// "КОРВЕЛ - Vexa Server" for "Русский", "Korvel - Vexa Server" for any other name.
std::string WindowCaption(std::string_view lngName);

// The control keys of section "Interface" in the order they are applied at a switch: main
// menu, grid context menu, tray menu, search panel, column headers "S0".."S21", settings
// dialog, terminal window, chart window, connection dialog.
std::span<const std::string_view> RequiredInterfaceKeys();

// The message numbers the server shows; each delivered language file has all of them.
std::span<const int> UsedMessageNumbers();

struct TInterfaceText {
    std::string Key;
    std::string Text; // empty when the file lacks the key: the caption becomes empty

    bool operator==(const TInterfaceText&) const = default;
};
using TInterfaceTexts = std::vector<TInterfaceText>;

// One entry per RequiredInterfaceKeys() key, in that order.
TInterfaceTexts ReadInterfaceTexts(const TIniFile& languageFile);
// Nothing when the file does not exist or cannot be read: the interface stays as it is.
std::optional<TInterfaceTexts> ReadInterfaceTexts(const std::filesystem::path& languageFile);
// The text of `key` in a list read above; empty when the key is not in it.
std::string InterfaceText(const TInterfaceTexts& texts, std::string_view key);

// The 22 grid column headers "S0".."S21"; an absent key leaves its header empty.
std::array<std::string, ColumnHeaderCount> ReadColumnHeaders(const TIniFile& languageFile);
std::optional<std::array<std::string, ColumnHeaderCount>>
ReadColumnHeaders(const std::filesystem::path& languageFile);

// The search panel's result text from the "AGS9" format. The format comes from a file, so
// it is never handed to printf: the first "%d" becomes `match`, the second `count`, "%%"
// becomes "%", and every other character (further "%d" and "%s" included) stays as written.
std::string FormatMatchCount(std::string_view format, int match, int count);

} // namespace vexa
