// SPDX-License-Identifier: MIT
// Starts the window in the user's language.
#include "Translations.h"
#include "Velmora.h"

#include "base/Exceptions.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
    // Qt 6 no longer ships this style: the call then returns null and the default style stays.
    QApplication::setStyle(QStringLiteral("plastique"));
    QApplication app(argc, argv);
    // The forms live in a static library, whose resource initialiser the linker would drop.
    Q_INIT_RESOURCE(velmora);
    // The user's language where a translation exists, English otherwise.
    Translations translations(QLocale(), Translations::folders(QCoreApplication::applicationDirPath()));

    try {
        Velmora window(nullptr, {});
        window.show();
        return app.exec();
    } catch (const vel::SocketException& e) {
        const QString text =
            QApplication::translate("main", "Velmora cannot start the network socket layer "
                                            "(%1). It cannot search for routers and will close.")
                .arg(QString::fromLocal8Bit(std::strerror(e.code())));
        std::fprintf(stderr, "velmora: %s\n", text.toLocal8Bit().constData());
        QMessageBox::critical(nullptr, QStringLiteral("Velmora"), text); // no tr: the program's name
        return 1;
    }
}
