// SPDX-License-Identifier: MIT
#pragma once

#include <string>

struct sd_bus;

namespace vel::cli {

// Desktop notifications through the freedesktop notification service (org.freedesktop.Notifications)
// on the user's session bus, over sd-bus. Only where a session bus exists: a keeper that runs as
// a system service, or over SSH without one, has nobody to notify and says nothing.
class DesktopNotifier {
public:
    // The application name the notification service shows.
    static constexpr const char* appName = "Velmora";

    // `address`: the bus to use (a D-Bus address); empty: the session bus of this login
    // (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that socket exists).
    explicit DesktopNotifier(std::string address = {});
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Whether there is a session bus to notify over.
    bool available() const { return !address_.empty(); }
    // Shows one notification; false with `error` when there is no bus, it cannot be reached, or
    // no notification service takes it (waits at most two seconds).
    bool notify(const std::string& summary, const std::string& body, std::string& error);

private:
    bool connect(std::string& error);
    void disconnect();

    std::string address_;
    sd_bus* bus_ = nullptr;
};

} // namespace vel::cli
