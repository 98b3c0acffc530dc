// SPDX-License-Identifier: MIT
// The user's language: the window's and Qt's own translations.
#include "Translations.h"

#include "base/Message.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>

QStringList Translations::folders(const QString& programDir) {
    const QDir dir(programDir);
    // The first folder sits beside the program; the second joins the build-time path to the
    // program's folder, and cleanPath removes its ".." parts.
    return {dir.filePath(QStringLiteral("translations")),
            QDir::cleanPath(dir.filePath(QStringLiteral(VELMORA_TRANSLATIONS_FROM_PROGRAM)))};
}

Translations::Translations(const QLocale& locale, const QStringList& folders) {
    // The first folder holding a translation for the locale wins; later folders are not tried.
    for (const QString& folder : folders) {
        if (own_.load(locale, QStringLiteral("velmora"), QStringLiteral("_"), folder)) {
            // ownFile_ is set only after a successful load, so the destructor removes only an
            // installed translator.
            ownFile_ = own_.filePath();
            QCoreApplication::installTranslator(&own_);
            break;
        }
    }
    // Qt's translations come from Qt's own installation, whether or not the window's own
    // translation loaded.
    qtLoaded_ = qt_.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (qtLoaded_)
        QCoreApplication::installTranslator(&qt_);
}

Translations::~Translations() {
    if (!ownFile_.isEmpty())
        QCoreApplication::removeTranslator(&own_);
    if (qtLoaded_)
        QCoreApplication::removeTranslator(&qt_);
}

QString translated(const vel::Message& message) {
    const QString text = QCoreApplication::translate(message.context(), message.text());
    const auto& args = message.args();
    // One pass over the translated text, so that an argument holding "%2" stays as it is.
    QString out;
    // e.g. "%1 of %2" with args "a" and "b" gives "a of b"; "%3" with two args, or "%0", stays as
    // written because its index falls outside the args.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const int index = c == QLatin1Char('%') && i + 1 < text.size() && text[i + 1] >= QLatin1Char('1') &&
                                  text[i + 1] <= QLatin1Char('9')
                              ? text[i + 1].unicode() - '1'
                              : -1;
        if (index < 0 || index >= static_cast<int>(args.size())) {
            out += c;
            continue;
        }
        const vel::Message::Arg& arg = args[static_cast<std::size_t>(index)];
        // Library texts are bytes; they cross into Qt one byte per character.
        out += arg.sentence ? QCoreApplication::translate(message.context(), arg.sentence)
                            : QString::fromLatin1(arg.text.c_str(), arg.text.length());
        // Skips the digit just consumed.
        ++i;
    }
    return out;
}
