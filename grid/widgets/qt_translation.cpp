// The catalogue is looked for beside the program first, so that an installation carries the
// texts it was tested with; Qt's own folder is the fallback for a build run in place.
#include "grid/widgets/qt_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace vexa {

QLocale LanguageLocale(std::string_view localeName, std::string_view lngName) {
    if (!localeName.empty()) {
        const QLocale named(
            QString::fromUtf8(localeName.data(), static_cast<qsizetype>(localeName.size())));
        // An unknown name gives the C locale, which is no language at all.
        if (named.language() != QLocale::C) {
            return named;
        }
    }
    return lngName == "Русский" ? QLocale(QLocale::Russian, QLocale::Russia)
                                : QLocale(QLocale::English, QLocale::UnitedStates);
}

TQtTranslation::TQtTranslation(std::filesystem::path folder) : Folder(std::move(folder)) {}

TQtTranslation::~TQtTranslation() {
    if (Translator && QCoreApplication::instance()) {
        QCoreApplication::removeTranslator(Translator.get());
    }
}

bool TQtTranslation::Apply(const QLocale& locale) {
    if (Translator) {
        QCoreApplication::removeTranslator(Translator.get());
        Translator.reset();
        Loaded.clear();
    }
    if (locale.language() == QLocale::English || locale.language() == QLocale::C) {
        return true;
    }
    auto translator = std::make_unique<QTranslator>();
    const QString own = QString::fromStdString(Folder.string());
    const QString system = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const QString& folder : {own, system}) {
        if (!folder.isEmpty() &&
            translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
            Loaded = translator->filePath();
            QCoreApplication::installTranslator(translator.get());
            Translator = std::move(translator);
            return true;
        }
    }
    return false;
}

} // namespace vexa
