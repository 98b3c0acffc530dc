// SPDX-License-Identifier: MIT
// The library's texts as the window shows them, and back.
#include "QtText.h"

#include "Translations.h"
#include "keep/PortMapping.h"
#include "upnp/UPnPRouter.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

QString QtText::fromLib(const vel::String& s) {
    // One character per byte; the length is passed, so the text needs no terminator.
    return QString::fromLatin1(s.c_str(), s.length());
}

vel::String QtText::toLib(const QString& s) {
    // Characters outside Latin-1 do not survive this conversion.
    QByteArray bytes = s.toLatin1();
    return vel::String(bytes.constData(), static_cast<int>(bytes.size()));
}

QString QtText::fromUtf8(const std::string& s) {
    return QString::fromStdString(s);
}

QString QtText::menuText(QString text) {
    // Removes each & not followed by another: "&File" becomes "File", and "A&&B" becomes "A&B".
    return text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
}

QString QtText::protocol(int protocol) {
    // Any value other than 0 reads as UDP.
    return protocol == 0 ? QStringLiteral("TCP") : QStringLiteral("UDP");
}

QString QtText::lease(int seconds) {
    // The command-line client shows the same parts, in English.
    QStringList parts;
    for (const vel::LeasePart& part : vel::leaseParts(seconds)) {
        // Each part is translated under "PortMapping"; a part with a positive count gets that
        // number through arg(), and one with count 0 is used as it stands.
        const QString text = QCoreApplication::translate("PortMapping", part.text);
        parts << (part.count > 0 ? text.arg(part.count) : text);
    }
    return parts.join(QLatin1Char(' '));
}

QString QtText::failure(const vel::UPnPFailure& failure) {
    return translated(failure.message());
}

QString QtText::note(const vel::UPnPRouter* router) {
    // No router, or no note, gives an empty string.
    if (!router || router->descriptionNote() == vel::UPnPRouter::DescriptionNote::none)
        return QString();
    return QCoreApplication::translate("UPnPRouter", vel::UPnPRouter::noteText(router->descriptionNote()));
}

QString QtText::finding(const vel::Finding& finding) {
    QString text = QCoreApplication::translate("Finding", vel::Finding::sentence(finding.kind));
    // Only {1} to {9} are replaced, from at most nine args; a placeholder without an arg stays in
    // the text.
    for (std::size_t i = 0; i < finding.args.size() && i < 9; ++i)
        text.replace(QStringLiteral("{%1}").arg(i + 1), QString::fromLatin1(finding.args[i].c_str()));
    return text;
}

QString QtText::findingLines(const std::vector<vel::Finding>& findings) {
    QStringList lines;
    for (const vel::Finding& f : findings)
        lines << finding(f);
    // One line per finding; no findings give an empty string.
    return lines.join(QLatin1Char('\n'));
}
