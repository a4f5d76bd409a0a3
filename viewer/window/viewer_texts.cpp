// Reads the server's own choice of language: the viewer has no language setting of its own,
// so that both windows of one installation always speak alike.
#include "viewer/window/viewer_texts.h"

#include "grid/widgets/qt_translation.h"
#include "platform/ini_file.h"
#include "server/core/language.h"

namespace vexa {

// Titles come straight from ColumnTitle, converted from UTF-8; column 0 stays empty as that
// function gives it.
std::array<QString, ColumnCount> TViewerTexts::BuiltInHeaders() {
    std::array<QString, ColumnCount> headers;
    for (int column = 0; column < ColumnCount; ++column) {
        const std::string_view title = ColumnTitle(column);
        headers[static_cast<std::size_t>(column)] =
            QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
    }
    return headers;
}

TViewerTexts ViewerTexts(const TIniFile& languageFile, const std::string& lngName) {
    TViewerTexts texts;
    // Each key overrides its built-in text only when the language file gives a non-empty one, so a
    // missing or blank entry keeps the default.
    const auto text = [&](const std::string& key, QString& target) {
        const std::string found = ReadLanguageText(languageFile, LanguageInterfaceSection, key, "");
        if (!found.empty()) {
            target = QString::fromStdString(found);
        }
    };
    // The same rule for texts kept as UTF-8 strings, which PanelTexts and CaptionText take.
    const auto plain = [&](const std::string& key, std::string& target) {
        const std::string found = ReadLanguageText(languageFile, LanguageInterfaceSection, key, "");
        if (!found.empty()) {
            target = found;
        }
    };
    text("VFile", texts.File);
    text("VReload", texts.Reload);
    text("VSettings", texts.Settings);
    text("VExit", texts.Exit);
    text("VView", texts.View);
    text("VSearch", texts.Search);
    text("VHelp", texts.Help);
    text("VAbout", texts.About);
    // Keys VS1 to VS17: column 0, the line number, has no title to translate.
    for (int column = 1; column < ColumnCount; ++column) {
        text("VS" + std::to_string(column), texts.Headers[static_cast<std::size_t>(column)]);
    }
    // Keys VP0 to VP11 follow the panel order of TCounterPanel.
    for (int panel = 0; panel < PanelCount; ++panel) {
        plain("VP" + std::to_string(panel), texts.Panels.Total[static_cast<std::size_t>(panel)]);
    }
    plain("VOnline", texts.Panels.Online);
    plain("VLoaded", texts.Loaded);
    text("VPortLabel", texts.PortLabel);
    text("VCancel", texts.Cancel);
    text("VErrorTitle", texts.ErrorTitle);
    text("VError", texts.ErrorText);
    text("VAGS1", texts.SearchTexts.Next);
    text("VAGS2", texts.SearchTexts.Previous);
    text("VAGS3", texts.SearchTexts.Highlight);
    text("VAGS8", texts.SearchTexts.MatchCase);
    // The locale comes from the file's own Locale entry, with the language's name passed to
    // LanguageLocale along with it.
    texts.Locale = LanguageLocale(
        ReadLanguageText(languageFile, LanguageInterfaceSection, "Locale", ""), lngName);
    return texts;
}

TViewerTexts ViewerTexts(const std::filesystem::path& folder) {
    TIniFile settings;
    // The server's settings file names the language; without that file the Russian one is asked
    // for.
    const std::string name = LoadLanguageFile(folder / "confign.ini", settings)
                                 ? settings.ReadString("main", "Lng", RussianLanguageName)
                                 : std::string(RussianLanguageName);
    const auto chosen = SelectLanguage(BuildLanguageList(folder / LanguageFolderName), name, true);
    TIniFile language;
    // No matching language or an unreadable file gives the built-in texts of a default
    // TViewerTexts.
    if (!chosen || !LoadLanguageFile(chosen->FileName, language)) {
        return {};
    }
    return ViewerTexts(language, chosen->LngName);
}

} // namespace vexa
