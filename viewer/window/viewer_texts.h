// The viewer's texts in the operator's language. The viewer lives in the server's folder and
// speaks the language the server's settings name ("Lng" of "confign.ini"), from the same
// language files ("Language/*.lng", the keys beginning with "V"); without a settings file,
// a language file or a key it keeps its built-in Russian texts.
#pragma once

#include "grid/widgets/search_bar.h"
#include "viewer/grid/grid_cells.h"

#include <QLocale>
#include <QString>
#include <array>
#include <filesystem>
#include <string>

namespace vexa {

class TIniFile;

struct TViewerTexts {
    QString File = QStringLiteral("Файл");
    QString Reload = QStringLiteral("Обновить список шлюзов");
    QString Settings = QStringLiteral("Настройки");
    QString Exit = QStringLiteral("Выход");
    QString View = QStringLiteral("Вид");
    QString Search = QStringLiteral("Панель поиска");
    QString Help = QStringLiteral("Помощь");
    QString About = QStringLiteral("О программе...");
    std::array<QString, ColumnCount> Headers = BuiltInHeaders();
    TPanelCaptions Panels;
    // "%1": the percent of the server's list held.
    std::string Loaded{LoadedCaptionFormat};
    QString PortLabel = QStringLiteral("Номер порта для подключения к Vexa-серверу:");
    QString Cancel = QStringLiteral("Отмена");
    QString ErrorTitle = QStringLiteral("Ошибка...");
    QString ErrorText =
        QStringLiteral("Не корректно указан номер порта подключения к Vexa-серверу");
    TSearchTexts SearchTexts;
    QLocale Locale = QLocale(QLocale::Russian, QLocale::Russia);

    static std::array<QString, ColumnCount> BuiltInHeaders();
};

// The texts of a language file (its name lngName); a key it lacks keeps the built-in text.
TViewerTexts ViewerTexts(const TIniFile& languageFile, const std::string& lngName);
// The texts of the language the settings in folder name, as the server chooses it.
TViewerTexts ViewerTexts(const std::filesystem::path& folder);

} // namespace vexa
