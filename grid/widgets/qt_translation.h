// Qt's own texts (the buttons of message boxes, the file dialog, the context menu of a text
// field) in the operator's language. Qt's catalogue is taken from the installation folder,
// else from Qt's own folder; a language Qt needs none for (English) takes it out again.
// GUI thread only: the catalogue is installed into the application.
#pragma once

#include <QLocale>
#include <QString>
#include <filesystem>
#include <memory>
#include <string_view>

class QTranslator;

namespace vexa {

// The locale of a language: localeName ("ru_RU", the language file's "Locale") when it names
// one, else Russian for the name "Русский" and English for any other.
QLocale LanguageLocale(std::string_view localeName, std::string_view lngName);

class TQtTranslation {
  public:
    // folder: where an installation keeps Qt's catalogues ("translations" beside the program).
    explicit TQtTranslation(std::filesystem::path folder);
    ~TQtTranslation();
    TQtTranslation(const TQtTranslation&) = delete;
    TQtTranslation& operator=(const TQtTranslation&) = delete;

    // Qt's texts in locale's language from now on. False when no catalogue of it was found:
    // Qt's built-in English texts show then, as they do for English itself.
    bool Apply(const QLocale& locale);
    // The file the texts come from; empty while Qt's built-in texts show.
    QString LoadedFile() const { return Loaded; }

  private:
    std::filesystem::path Folder;
    std::unique_ptr<QTranslator> Translator;
    QString Loaded;
};

} // namespace vexa
