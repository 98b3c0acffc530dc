// SPDX-License-Identifier: MIT
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTranslator>

namespace vel {
class Message;
}

// The window's translation and Qt's own (its standard buttons and dialogs) for one locale,
// installed in the application while the object lives. A language without a translation
// keeps the English texts.
class Translations {
public:
    // Where velmora_<language>.qm is looked for, for a program that sits in `programDir`:
    // beside it (the build tree), then the data folder of the installation it belongs to.
    static QStringList folders(const QString& programDir);

    Translations(const QLocale& locale, const QStringList& folders);
    ~Translations();
    Translations(const Translations&) = delete;
    Translations& operator=(const Translations&) = delete;

    // The window's translation that was loaded; empty when the language has none.
    QString file() const { return ownFile_; }
    bool hasQtTranslation() const { return qtLoaded_; }

private:
    QTranslator own_;
    QTranslator qt_;
    QString ownFile_;
    bool qtLoaded_ = false;
};

// A library sentence in the language of the installed translation.
QString translated(const vel::Message& message);
