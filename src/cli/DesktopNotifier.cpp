// SPDX-License-Identifier: MIT
#include "cli/DesktopNotifier.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

namespace vel::cli {

namespace {

// Upper bound for each Notify call, passed to sd_bus_call in microseconds: two seconds.
constexpr std::uint64_t callMicroseconds = 2'000'000;

// Picks the bus in order: a non-empty DBUS_SESSION_BUS_ADDRESS as given, then $XDG_RUNTIME_DIR/bus
// when that path is a socket, and otherwise an empty string, which leaves available() false and
// makes connect() fail with "no session bus".
std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return {};
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return {};
    return "unix:path=" + path;
}

} // namespace

// An empty argument is resolved here, once, so later changes to the environment are not seen by
// this notifier.
DesktopNotifier::DesktopNotifier(std::string address)
    : address_(address.empty() ? sessionBusAddress() : std::move(address)) {}

DesktopNotifier::~DesktopNotifier() {
    disconnect();
}

// Clearing bus_ after the close lets connect() open a fresh bus, and keeps the destructor from
// releasing the same one twice.
void DesktopNotifier::disconnect() {
    if (bus_)
        sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
}

// Opens the bus lazily and reuses it while bus_ is set. Each setup step runs only if the previous
// one returned a non-negative code, and sd-bus reports failures as negative errno values, so -r is
// what strerror needs.
bool DesktopNotifier::connect(std::string& error) {
    if (bus_)
        return true;
    if (address_.empty()) {
        error = "no session bus";
        return false;
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address_.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0) {
        error = "session bus " + address_ + ": " + std::strerror(-r);
        // bus is still null when sd_bus_new itself failed.
        if (bus)
            sd_bus_unref(bus);
        return false;
    }
    bus_ = bus;
    return true;
}

bool DesktopNotifier::notify(const std::string& summary, const std::string& body, std::string& error) {
    // A bus that went away (the session ended and a new one began) is opened again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connect(error))
            return false;
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error failure = SD_BUS_ERROR_NULL;
        int r = sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.Notifications",
                                               "/org/freedesktop/Notifications",
                                               "org.freedesktop.Notifications", "Notify");
        // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
        // service's default).
        if (r >= 0)
            r = sd_bus_message_append(call, "susssasa{sv}i", appName, 0u, "network-wired", summary.c_str(),
                                      body.c_str(), 0, 0, -1);
        if (r >= 0)
            r = sd_bus_call(bus_, call, callMicroseconds, &failure, &reply);
        if (r < 0)
            error = std::string("desktop notification: ") +
                    (sd_bus_error_is_set(&failure)
                         ? std::string(failure.name) + ": " + (failure.message ? failure.message : "")
                         : std::string(std::strerror(-r)));
        // A failure with no D-Bus error filled in is taken as the connection having gone: the bus
        // is closed and the loop reconnects for its second attempt. An error reply from the
        // service returns false at once.
        const bool busGone = r < 0 && !sd_bus_error_is_set(&failure);
        // Released on every attempt before returning or retrying, so the retry builds its call
        // from new messages.
        sd_bus_error_free(&failure);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        if (r >= 0)
            return true;
        if (!busGone)
            return false;
        disconnect();
    }
    return false;
}

} // namespace vel::cli
