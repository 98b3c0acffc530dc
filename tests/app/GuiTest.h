// SPDX-License-Identifier: MIT
#pragma once

// Helpers for the GUI suites: the application object lives for the whole run (see
// GuiEnvironment.cpp); these wait on the event loop and answer message boxes.

#include "Translations.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace guitest {

// Clears the window's settings back to where the suite starts every window: reaching the router an
// earlier test listed at start is off (all test gateways share one UDN, and a port may come back);
// the suites that mean it turn it on.
inline void resetSettings() {
    QSettings settings(QStringLiteral("Velmora"), QStringLiteral("Velmora"));
    settings.clear();
    settings.setValue(QStringLiteral("start/openLastRouter"), false);
}

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
inline bool waitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return done();
        QTest::qWait(10);
    }
    return true;
}

// While alive, answers every message box that comes up with OK and keeps what it said.
class MessageBoxAnswerer {
public:
    struct Seen {
        QString text;
        QMessageBox::Icon icon;
        bool hadParent;
    };

    MessageBoxAnswerer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            seen_.push_back({box->text(), box->icon(), box->parentWidget() != nullptr});
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        });
        timer_.start(10);
    }

    const std::vector<Seen>& seen() const { return seen_; }
    void clear() { seen_.clear(); }

private:
    QTimer timer_;
    std::vector<Seen> seen_;
};

// The user's locale for a while: the default locale and the translations the program loads for
// it at start, from the build tree.
class Language {
public:
    explicit Language(const char* name) : previous_(QLocale()) {
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
        translations_.emplace(QLocale(), QStringList{buildTranslations()});
    }
    ~Language() {
        translations_.reset();
        QLocale::setDefault(previous_);
    }
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;

    static QString buildTranslations() { return QStringLiteral(VELMORA_BINARY_DIR "/src/app/translations"); }
    const Translations& translations() const { return *translations_; }

private:
    QLocale previous_;
    std::optional<Translations> translations_;
};

} // namespace guitest
