/*
 * Loads Qt's own Dutch texts and registers them with the application for later lookups.
 */
#include "qttranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool installQtTranslations(QCoreApplication& application)
{
    // The application owns the translator; it stays installed until the end.
    auto* translator = new QTranslator(&application);
    // The file sought is qtbase_nl_NL.qm first, then the more general qtbase_nl.qm.
    if (!translator->load(QLocale(QLocale::Dutch, QLocale::Netherlands), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
