// SPDX-License-Identifier: MIT
// The window's settings across runs.
#include "WindowSettings.h"

#include <QSettings>
#include <QString>

namespace {

// Each call builds a new QSettings under the same organisation and application name, so every
// accessor below reads and writes the one store, and nothing is cached between calls.
QSettings settings() {
    return QSettings(QStringLiteral("Velmora"), QStringLiteral("Velmora"));
}

constexpr const char* includeIGD2Key = "search/includeIGD2";
// The router listed last, reached at once at the next start while the option is on.
constexpr const char* openLastRouterKey = "start/openLastRouter";
constexpr const char* lastRouterUdnKey = "lastRouter/udn";
constexpr const char* lastRouterLocationKey = "lastRouter/location";
constexpr const char* lastRouterNameKey = "lastRouter/friendlyName";

// A key never written gives an empty string, since an invalid QVariant converts to an empty
// QString.
std::string text(const QSettings& s, const char* key) {
    return s.value(QLatin1String(key)).toString().toStdString();
}

} // namespace

bool WindowSettings::includeIGD2() {
    return settings().value(QLatin1String(includeIGD2Key), false).toBool();
}

void WindowSettings::setIncludeIGD2(bool on) {
    settings().setValue(QLatin1String(includeIGD2Key), on);
}

bool WindowSettings::openLastRouter() {
    // Unlike includeIGD2, the default here is true, so the option is on until the user stores
    // false.
    return settings().value(QLatin1String(openLastRouterKey), true).toBool();
}

void WindowSettings::setOpenLastRouter(bool on) {
    settings().setValue(QLatin1String(openLastRouterKey), on);
}

std::optional<vel::SavedRouter> WindowSettings::lastRouter() {
    const QSettings s = settings();
    vel::SavedRouter last{text(s, lastRouterUdnKey), text(s, lastRouterNameKey), text(s, lastRouterLocationKey)};
    // A saved entry missing its UDN or its location counts as no router at all; only the friendly
    // name may be empty.
    if (last.udn.empty() || last.location.empty())
        return std::nullopt;
    return last;
}

void WindowSettings::setLastRouter(const vel::SavedRouter& router) {
    // The three keys are written through one QSettings object, which is also the one QSettings
    // flushes when it is destroyed.
    QSettings s = settings();
    s.setValue(QLatin1String(lastRouterUdnKey), QString::fromStdString(router.udn));
    s.setValue(QLatin1String(lastRouterLocationKey), QString::fromStdString(router.location));
    s.setValue(QLatin1String(lastRouterNameKey), QString::fromStdString(router.friendlyName));
}
